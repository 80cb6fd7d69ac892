#include "ingest/kml_model.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <pugixml.hpp>
#include <utility>

#include "core/allocator.hpp"
#include "core/huge_pages.hpp"
#include "ingest/number_syntax.hpp"

namespace korv {

LatLonBox LatLonBox::empty() {
  constexpr double inf = std::numeric_limits<double>::infinity();
  return {inf, -inf, inf, -inf};
}

}  // namespace korv

namespace korv::kml {

// Every ring's points, in blocks that grow as the document does, so a ring
// costs no allocation of its own. A ring never straddles two blocks: its
// points stay one span, and spans stay valid while the store lives.
class PointStore {
 public:
  void begin_ring() { ring_start_ = next_; }

  void push(RingPoint point) {
    if (next_ == end_) grow();
    std::construct_at(next_++, point);
  }

  std::span<const RingPoint> end_ring() const { return {ring_start_, next_}; }

 private:
  // Small blocks are ordinary heap memory; whole huge pages are aligned to one.
  struct Release {
    bool huge = false;
    void operator()(RingPoint* block) const {
      if (huge) {
        ::operator delete(block, kHugeAlignment);
      } else {
        ::operator delete(block);
      }
    }
  };

  void grow() {
    const auto held = static_cast<std::size_t>(next_ - ring_start_);
    last_block_size_ = std::max({kFirstBlock, std::min(2 * last_block_size_, kLargestBlock), 2 * held});
    // Uninitialised: each point is written once, when it is read.
    const std::size_t bytes = last_block_size_ * sizeof(RingPoint);
    // Only a block that is its own mapping takes the large-page hint, so
    // only such a block is worth aligning for it.
    const bool huge = bytes >= kOwnMappingBytes;
    void* memory = huge ? ::operator new(bytes, kHugeAlignment) : ::operator new(bytes);
    auto* block = static_cast<RingPoint*>(memory);
    blocks_.emplace_back(block, Release{huge});
    if (huge) prefer_huge_pages(block, bytes);
    if (held > 0) std::uninitialized_copy(ring_start_, next_, block);
    ring_start_ = block;
    next_ = block + held;
    end_ = block + last_block_size_;
  }

  static constexpr std::size_t kFirstBlock = 256;
  static constexpr std::size_t kLargestBlock = kHugePageSize / sizeof(RingPoint);
  static constexpr std::align_val_t kHugeAlignment{kHugePageSize};

  std::vector<std::unique_ptr<RingPoint, Release>> blocks_;
  std::size_t last_block_size_ = 0;
  RingPoint* ring_start_ = nullptr;
  RingPoint* next_ = nullptr;
  RingPoint* end_ = nullptr;
};

namespace {

std::string_view local_name(const pugi::xml_node& node) {
  std::string_view name = node.name();
  auto colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

bool is_xml_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool is_trimmed_space(char c) { return is_xml_space(c) || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_trimmed_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_trimmed_space(text.back())) text.remove_suffix(1);
  return text;
}

// The element's text and CDATA pieces, joined. The parse embeds an
// element's first text piece as its own value when nothing precedes it.
std::string joined_text(const pugi::xml_node& node) {
  std::string text = node.value();
  for (const auto& child : node.children()) {
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) text += child.value();
  }
  return text;
}

pugi::xml_node first_child_named(const pugi::xml_node& node, std::string_view name) {
  for (const auto& child : node.children()) {
    if (child.type() == pugi::node_element && local_name(child) == name) return child;
  }
  return {};
}

std::size_t element_count(const pugi::xml_node& node) {
  std::size_t count = 0;
  for (const auto& child : node.children()) count += child.type() == pugi::node_element ? 1 : 0;
  return count;
}

// A number by the survey files' syntax; a NaN keeps the sign its text gives.
std::optional<double> parse_number(std::string_view part) {
  static const NumberSyntax kSyntax;
  std::optional<double> value = kSyntax.parse(part);
  if (value && std::isnan(*value) && part.starts_with('-')) value = -*value;
  return value;
}

bool ends_part(char c) { return c == ',' || is_xml_space(c); }

// Reads the tuple part that starts at `at`, moving `at` to the ',' or XML
// space after it (or the end); none when it is no number.
//
// The form survey tools write ("-7.123456": a sign, at most 15 digits, at
// most one point) is converted on the way: its digits and the power of ten
// are exact in a double, so one division rounds to the nearest double,
// which is the value the number syntax gives. Any other form goes to it.
std::optional<double> read_part(std::string_view text, std::size_t& at) {
  static constexpr double kPowersOfTen[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                            1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
  const std::size_t start = at;
  const bool negative = at < text.size() && text[at] == '-';
  if (negative) ++at;
  std::uint64_t mantissa = 0;
  auto take_digits = [&] {
    const std::size_t first = at;
    for (; at < text.size(); ++at) {
      const auto digit = static_cast<unsigned>(text[at] - '0');
      if (digit > 9) break;
      mantissa = mantissa * 10 + digit;
    }
    return at - first;
  };
  std::size_t digits = take_digits();
  std::size_t fraction_digits = 0;
  if (at < text.size() && text[at] == '.') {
    ++at;
    fraction_digits = take_digits();
    digits += fraction_digits;
  }
  if ((at == text.size() || ends_part(text[at])) && digits > 0 && digits <= 15) {
    const double value = static_cast<double>(mantissa) / kPowersOfTen[fraction_digits];
    return negative ? -value : value;
  }
  while (at < text.size() && !ends_part(text[at])) ++at;
  return parse_number(text.substr(start, at - start));
}

// The tuple that starts at `at` (not a space): longitude, latitude and an
// optional altitude, which is dropped; any further part must still be a
// number. `at` moves past the tuple. A tuple without a ',' is "Coordinate
// empty" whatever its text.
std::expected<RingPoint, std::string> read_tuple(std::string_view text, std::size_t& at) {
  RingPoint point;
  for (std::size_t part_idx = 0;; ++part_idx) {
    const std::size_t start = at;
    const std::optional<double> value = read_part(text, at);
    const bool more = at < text.size() && text[at] == ',';
    if (part_idx == 0 && !more) return std::unexpected(std::string("Coordinate empty"));
    if (!value) {
      return std::unexpected("Error parsing number from: " + std::string(text.substr(start, at - start)));
    }
    if (part_idx == 0) point.x = *value;
    if (part_idx == 1) point.y = *value;
    if (!more) return point;
    ++at;
  }
}

// Calls `take` with each tuple in order; stops at the first error.
template <class Take>
std::expected<void, std::string> for_each_tuple(std::string_view text, Take take) {
  std::size_t at = 0;
  while (at < text.size()) {
    if (is_xml_space(text[at])) {
      ++at;
      continue;
    }
    auto point = read_tuple(text, at);
    if (!point) return std::unexpected(std::move(point.error()));
    take(*point);
  }
  return {};
}

// Builds the elements from pugixml's tree, reading each ring on the way.
// The build, the walks over the elements and their destruction recurse once
// per level of containers and of multi-geometries, so a document nested
// deeper than any survey tool writes is refused before it can run the
// stack out; the elements it does not read may nest as deep as they like.
class TreeReader {
 public:
  static constexpr std::size_t kMaxDepth = 1000;

  explicit TreeReader(PointStore& points) : points_(points) {}

  std::size_t placemark_count() const { return placemark_count_; }

  std::expected<Element, std::string> element(const pugi::xml_node& node) {
    const Level level(depth_);
    if (!level.allowed()) return std::unexpected(too_deep());
    Element element;
    element.kind = element_kind(local_name(node));
    if (element.kind == ElementKind::Placemark) {
      ++placemark_count_;
      auto read = placemark(node);
      if (!read) return std::unexpected(std::move(read.error()));
      element.placemark = std::move(*read);
    } else if (element.kind != ElementKind::Other) {
      reserve_with_huge_pages(element.children, element_count(node));
      for (const auto& child : node.children()) {
        if (child.type() != pugi::node_element) continue;
        auto read = this->element(child);
        if (!read) return std::unexpected(std::move(read.error()));
        element.children.push_back(std::move(*read));
      }
    }
    return element;
  }

 private:
  // One level further down for as long as it lives.
  class Level {
   public:
    explicit Level(std::size_t& depth) : depth_(depth) { ++depth_; }
    ~Level() { --depth_; }
    Level(const Level&) = delete;
    Level& operator=(const Level&) = delete;
    bool allowed() const { return depth_ <= kMaxDepth; }

   private:
    std::size_t& depth_;
  };

  static std::string too_deep() { return "elements nested deeper than " + std::to_string(kMaxDepth); }

  static ElementKind element_kind(std::string_view name) {
    if (name == "kml") return ElementKind::Kml;
    if (name == "Document") return ElementKind::Document;
    if (name == "Folder") return ElementKind::Folder;
    if (name == "Placemark") return ElementKind::Placemark;
    return ElementKind::Other;
  }

  static std::optional<GeometryKind> geometry_kind(std::string_view name) {
    if (name == "Point") return GeometryKind::Point;
    if (name == "LineString") return GeometryKind::LineString;
    if (name == "LinearRing") return GeometryKind::LinearRing;
    if (name == "Polygon") return GeometryKind::Polygon;
    if (name == "MultiGeometry") return GeometryKind::MultiGeometry;
    if (name == "Model" || name == "Track" || name == "MultiTrack") return GeometryKind::Other;
    return std::nullopt;
  }

  // The usual case, one text piece, is read where it lies in the text.
  std::string_view coordinates_text(const pugi::xml_node& coordinates) {
    if (!coordinates.first_child()) return coordinates.value();
    joined_ = joined_text(coordinates);
    return joined_;
  }

  std::expected<Ring, std::string> ring(const pugi::xml_node& node, LatLonBox& box) {
    auto coordinates = first_child_named(node, "coordinates");
    std::string_view text = coordinates ? coordinates_text(coordinates) : std::string_view{};
    points_.begin_ring();
    auto read = for_each_tuple(text, [&](const RingPoint& point) {
      points_.push(point);
      box.include(point.y, point.x);
    });
    if (!read) return std::unexpected(std::move(read.error()));
    return Ring{points_.end_ring()};
  }

  std::expected<Polygon, std::string> polygon(const pugi::xml_node& node, LatLonBox& box) {
    auto outer = first_child_named(node, "outerBoundaryIs");
    auto outer_ring = outer ? first_child_named(outer, "LinearRing") : pugi::xml_node{};
    if (!outer_ring) {
      return std::unexpected(std::string("Geometry is invalid: Polygon must have an outer boundary"));
    }
    Polygon polygon;
    auto outer_read = ring(outer_ring, box);
    if (!outer_read) return std::unexpected(std::move(outer_read.error()));
    polygon.outer = *outer_read;
    for (const auto& inner : node.children()) {
      if (inner.type() != pugi::node_element || local_name(inner) != "innerBoundaryIs") continue;
      for (const auto& inner_ring : inner.children()) {
        if (inner_ring.type() != pugi::node_element || local_name(inner_ring) != "LinearRing") continue;
        auto read = ring(inner_ring, box);
        if (!read) return std::unexpected(std::move(read.error()));
        polygon.inner.push_back(*read);
      }
    }
    return polygon;
  }

  std::expected<Geometry, std::string> geometry(const pugi::xml_node& node, GeometryKind kind,
                                                LatLonBox& box) {
    const Level level(depth_);
    if (!level.allowed()) return std::unexpected(too_deep());
    Geometry geometry{kind, {}, {}};
    if (kind == GeometryKind::Polygon) {
      auto read = polygon(node, box);
      if (!read) return std::unexpected(std::move(read.error()));
      geometry.polygon = std::move(*read);
    } else if (kind == GeometryKind::MultiGeometry) {
      geometry.members.reserve(element_count(node));
      for (const auto& child : node.children()) {
        if (child.type() != pugi::node_element) continue;
        auto member_kind = geometry_kind(local_name(child));
        if (!member_kind) continue;
        auto member = this->geometry(child, *member_kind, box);
        if (!member) return std::unexpected(std::move(member.error()));
        geometry.members.push_back(std::move(*member));
      }
    }
    return geometry;
  }

  std::expected<Placemark, std::string> placemark(const pugi::xml_node& node) {
    Placemark placemark;
    if (auto name = first_child_named(node, "name")) placemark.name = std::string(trim(joined_text(name)));
    for (const auto& child : node.children()) {
      if (child.type() != pugi::node_element) continue;
      auto kind = geometry_kind(local_name(child));
      if (!kind) continue;
      auto read = geometry(child, *kind, placemark.box);
      if (!read) return std::unexpected(std::move(read.error()));
      placemark.geometry = std::move(*read);
      break;
    }
    return placemark;
  }

  PointStore& points_;
  std::string joined_;
  std::size_t placemark_count_ = 0;
  std::size_t depth_ = 0;
};

// No parse_doctype: a DOCTYPE is skipped whole, so entities stay literal.
// An element's lone text piece is kept in the element itself, which saves a
// tree node per name and per ring.
constexpr unsigned kParseOptions = pugi::parse_default | pugi::parse_fragment | pugi::parse_embed_pcdata;

}  // namespace

Document::Document(std::unique_ptr<PointStore> points) : points_(std::move(points)) {}
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Document::~Document() = default;

std::expected<Document, std::string> Document::parse(std::string text) {
  Document document(std::make_unique<PointStore>());
  pugi::xml_document tree;
  auto parsed = tree.load_buffer_inplace(text.data(), text.size(), kParseOptions, pugi::encoding_utf8);
  if (!parsed) {
    return std::unexpected("Encountered malformed XML: " + std::string(parsed.description()) +
                           " at offset " + std::to_string(parsed.offset));
  }
  TreeReader reader(*document.points_);
  reserve_with_huge_pages(document.elements_, element_count(tree));
  for (const auto& child : tree.children()) {
    if (child.type() != pugi::node_element) continue;
    auto element = reader.element(child);
    if (!element) return std::unexpected(std::move(element.error()));
    document.elements_.push_back(std::move(*element));
  }
  document.placemark_count_ = reader.placemark_count();
  return document;
}

}  // namespace korv::kml

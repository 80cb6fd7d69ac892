#include "ingest/kml_model.hpp"

#include <cmath>
#include <forward_list>
#include <pugixml.hpp>
#include <utility>

#include "ingest/number_syntax.hpp"

namespace korv::kml {

// The parsed text and the few texts joined from several pieces; the
// elements' views point into both.
struct Document::Texts {
  std::string text;
  std::forward_list<std::string> joined;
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

// The element's text and CDATA pieces, joined.
std::string joined_text(const pugi::xml_node& node) {
  std::string text;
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

// Longitude, latitude and an optional altitude; any further part must
// still be a number.
std::expected<KmlCoord, std::string> parse_tuple(std::string_view tuple) {
  if (tuple.find(',') == std::string_view::npos) return std::unexpected(std::string("Coordinate empty"));
  KmlCoord coord;
  std::size_t part_idx = 0;
  std::size_t start = 0;
  while (true) {
    auto comma = tuple.find(',', start);
    auto part = tuple.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    auto value = parse_number(part);
    if (!value) return std::unexpected("Error parsing number from: " + std::string(part));
    if (part_idx == 0) coord.lon = *value;
    if (part_idx == 1) coord.lat = *value;
    if (part_idx == 2) coord.alt = *value;
    ++part_idx;
    if (comma == std::string_view::npos) return coord;
    start = comma + 1;
  }
}

// Calls `take` with each tuple in order; stops at the first error.
template <class Take>
std::expected<void, std::string> for_each_tuple(std::string_view text, Take take) {
  std::size_t position = 0;
  while (position < text.size()) {
    if (is_xml_space(text[position])) {
      ++position;
      continue;
    }
    std::size_t end = position;
    while (end < text.size() && !is_xml_space(text[end])) ++end;
    auto coord = parse_tuple(text.substr(position, end - position));
    if (!coord) return std::unexpected(std::move(coord.error()));
    take(*coord);
    position = end;
  }
  return {};
}

std::size_t tuple_count(std::string_view text) {
  std::size_t count = 0;
  bool in_tuple = false;
  for (char c : text) {
    bool space = is_xml_space(c);
    if (!space && !in_tuple) ++count;
    in_tuple = !space;
  }
  return count;
}

// Builds the elements from pugixml's tree, checking each ring on the way.
class TreeReader {
 public:
  explicit TreeReader(std::forward_list<std::string>& joined) : joined_(joined) {}

  std::expected<Element, std::string> element(const pugi::xml_node& node) {
    Element element;
    element.kind = element_kind(local_name(node));
    if (element.kind == ElementKind::Placemark) {
      auto read = placemark(node);
      if (!read) return std::unexpected(std::move(read.error()));
      element.placemark = std::move(*read);
    } else if (element.kind != ElementKind::Other) {
      element.children.reserve(element_count(node));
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

  // The usual case, one text piece, stays where it lies in the text.
  std::string_view coordinates_text(const pugi::xml_node& coordinates) {
    auto piece = coordinates.first_child();
    if (!piece) return {};
    if (!piece.next_sibling() && piece.type() == pugi::node_pcdata) return piece.value();
    joined_.push_front(joined_text(coordinates));
    return joined_.front();
  }

  std::expected<Ring, std::string> ring(const pugi::xml_node& node) {
    auto coordinates = first_child_named(node, "coordinates");
    Ring ring{coordinates ? coordinates_text(coordinates) : std::string_view{}};
    auto checked = for_each_tuple(ring.coordinates, [](const KmlCoord&) {});
    if (!checked) return std::unexpected(std::move(checked.error()));
    return ring;
  }

  std::expected<Polygon, std::string> polygon(const pugi::xml_node& node) {
    auto outer = first_child_named(node, "outerBoundaryIs");
    auto outer_ring = outer ? first_child_named(outer, "LinearRing") : pugi::xml_node{};
    if (!outer_ring) {
      return std::unexpected(std::string("Geometry is invalid: Polygon must have an outer boundary"));
    }
    Polygon polygon;
    auto outer_read = ring(outer_ring);
    if (!outer_read) return std::unexpected(std::move(outer_read.error()));
    polygon.outer = *outer_read;
    for (const auto& inner : node.children()) {
      if (inner.type() != pugi::node_element || local_name(inner) != "innerBoundaryIs") continue;
      for (const auto& inner_ring : inner.children()) {
        if (inner_ring.type() != pugi::node_element || local_name(inner_ring) != "LinearRing") continue;
        auto read = ring(inner_ring);
        if (!read) return std::unexpected(std::move(read.error()));
        polygon.inner.push_back(*read);
      }
    }
    return polygon;
  }

  std::expected<Geometry, std::string> geometry(const pugi::xml_node& node, GeometryKind kind) {
    Geometry geometry{kind, {}, {}};
    if (kind == GeometryKind::Polygon) {
      auto read = polygon(node);
      if (!read) return std::unexpected(std::move(read.error()));
      geometry.polygon = std::move(*read);
    } else if (kind == GeometryKind::MultiGeometry) {
      for (const auto& child : node.children()) {
        if (child.type() != pugi::node_element) continue;
        auto member_kind = geometry_kind(local_name(child));
        if (!member_kind) continue;
        auto member = this->geometry(child, *member_kind);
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
      auto read = geometry(child, *kind);
      if (!read) return std::unexpected(std::move(read.error()));
      placemark.geometry = std::move(*read);
      break;
    }
    return placemark;
  }

  std::forward_list<std::string>& joined_;
};

// No parse_doctype: a DOCTYPE is skipped whole, so entities stay literal.
constexpr unsigned kParseOptions = pugi::parse_default | pugi::parse_fragment;

}  // namespace

Document::Document(std::unique_ptr<Texts> texts) : texts_(std::move(texts)) {}
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Document::~Document() = default;

std::expected<Document, std::string> Document::parse(std::string text) {
  Document document(std::make_unique<Texts>(Texts{std::move(text), {}}));
  std::string& buffer = document.texts_->text;
  pugi::xml_document tree;
  auto parsed = tree.load_buffer_inplace(buffer.data(), buffer.size(), kParseOptions, pugi::encoding_utf8);
  if (!parsed) {
    return std::unexpected("Encountered malformed XML: " + std::string(parsed.description()) +
                           " at offset " + std::to_string(parsed.offset));
  }
  TreeReader reader(document.texts_->joined);
  document.elements_.reserve(element_count(tree));
  for (const auto& child : tree.children()) {
    if (child.type() != pugi::node_element) continue;
    auto element = reader.element(child);
    if (!element) return std::unexpected(std::move(element.error()));
    document.elements_.push_back(std::move(*element));
  }
  return document;
}

void read_ring(const Ring& ring, std::vector<KmlCoord>& out) {
  out.clear();
  out.reserve(tuple_count(ring.coordinates));
  // Checked when the document was read, so this cannot fail.
  (void)for_each_tuple(ring.coordinates, [&out](const KmlCoord& coord) { out.push_back(coord); });
}

}  // namespace korv::kml

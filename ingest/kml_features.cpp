/*
 * Turns a KML or KMZ file into boundary features, each with its polygons as WKB and its bounding
 * box. The first bytes decide how the text is obtained; the text is parsed into a document, and a
 * depth-first walk takes each placemark through polygon collection to the WKB writer. Collected
 * polygons are pointers into the document, so it must outlive the walk. Placemarks with only other
 * geometry, or with an empty box, go to a second list instead of failing the file.
 */
#include "ingest/kml_features.hpp"

#include <array>
#include <bit>
#include <cstring>
#include <optional>
#include <span>

#include "core/huge_pages.hpp"
#include "ingest/input_file.hpp"
#include "ingest/utf8_text.hpp"
#include "ingest/wkb/wkb.hpp"

namespace korv {
namespace {

IngestError kml_parse_error(std::string_view message) {
  return {IngestError::Kml{"kml parse: " + std::string(message)}};
}

// The names are literals, so the view kept in an ignored entry stays valid.
std::string_view kind_text(kml::GeometryKind kind) {
  switch (kind) {
    case kml::GeometryKind::Point: return "Point";
    case kml::GeometryKind::LineString: return "LineString";
    case kml::GeometryKind::LinearRing: return "LinearRing";
    default: return "other";
  }
}

constexpr std::size_t kHeaderBytes = 9;  // byte order, type, count
constexpr std::size_t kPointBytes = 16;

// Must match what polygons_wkb writes byte for byte, since the writer checks no bounds. One
// polygon with a single ring of 4 points takes 9 + 4 + 64 = 77 bytes; two such polygons take 9 +
// 154 = 163.
std::size_t wkb_length(const std::vector<const kml::Polygon*>& polygons) {
  std::size_t length = polygons.size() > 1 ? kHeaderBytes : 0;
  for (const kml::Polygon* polygon : polygons) {
    length += kHeaderBytes + 4 + kPointBytes * polygon->outer.points.size();
    for (const auto& inner : polygon->inner) length += 4 + kPointBytes * inner.points.size();
  }
  return length;
}

// Little-endian WKB written in place into a buffer of its exact length.
class WkbWriter {
 public:
  explicit WkbWriter(std::size_t length) : bytes_(length) {}

  // The leading 1 declares little-endian order, which u32 and f64 keep on any host. The count is
  // of polygons or of rings, depending on the type.
  void header(std::uint32_t type, std::size_t count) {
    bytes_[at_++] = std::byte{1};
    u32(type);
    u32(static_cast<std::uint32_t>(count));
  }

  void ring(std::span<const RingPoint> points) {
    u32(static_cast<std::uint32_t>(points.size()));
    if constexpr (std::endian::native == std::endian::little) {
      // The block copy also relies on x being stored before y, which a size check cannot show.
      static_assert(sizeof(RingPoint) == kPointBytes);
      std::memcpy(bytes_.data() + at_, points.data(), points.size_bytes());
      at_ += points.size_bytes();
    } else {
      for (const auto& point : points) {
        f64(point.x);
        f64(point.y);
      }
    }
  }

  std::vector<std::byte> finish() && { return std::move(bytes_); }

 private:
  void u32(std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes_[at_++] = static_cast<std::byte>((value >> (8 * i)) & 0xffu);
  }
  void f64(double value) {
    auto bits = std::bit_cast<std::uint64_t>(value);
    for (int i = 0; i < 8; ++i) bytes_[at_++] = static_cast<std::byte>((bits >> (8 * i)) & 0xffu);
  }

  std::vector<std::byte> bytes_;
  std::size_t at_ = 0;
};

// One polygon alone, two or more as a MultiPolygon.
std::vector<std::byte> polygons_wkb(const std::vector<const kml::Polygon*>& polygons) {
  WkbWriter writer(wkb_length(polygons));
  if (polygons.size() > 1) writer.header(kWkbMultiPolygon, polygons.size());
  for (const kml::Polygon* polygon : polygons) {
    // The outer ring counts too: a polygon with two holes announces 3 rings.
    writer.header(kWkbPolygon, 1 + polygon->inner.size());
    writer.ring(polygon->outer.points);
    for (const auto& inner : polygon->inner) writer.ring(inner.points);
  }
  return std::move(writer).finish();
}

void collect_placemark(const kml::Placemark& placemark, std::vector<BoundaryFeature>& features,
                       std::vector<IgnoredGeometry>& ignored) {
  if (!placemark.geometry) return;
  // Kept between placemarks: an allocation for each would cost more than
  // the usual single polygon takes to write.
  thread_local std::vector<const kml::Polygon*> polygons;
  // Pointers left from the previous placemark may refer to a document that is gone.
  polygons.clear();
  std::optional<std::string_view> kind;
  collect_polygons(*placemark.geometry, polygons, kind);
  // A placemark with a polygon and a point keeps the polygon, and the point goes unreported. An
  // empty multi-geometry sets no kind, so it lands in neither list.
  if (polygons.empty()) {
    if (kind) ignored.push_back({placemark.name, *kind});
    return;
  }
  const LatLonBox& box = placemark.box;
  // A box without one finite coordinate would poison the spatial index.
  if (box.is_empty()) {
    ignored.push_back({placemark.name, "empty Polygon"});
    return;
  }
  // The bounds go by position, latitudes first. The parser widened the box over outer and inner
  // rings alike while reading them.
  features.push_back(BoundaryFeature{polygons_wkb(polygons), placemark.name, box.min_lat, box.max_lat,
                                     box.min_lon, box.max_lon});
}

// Fills `buffer` from the file; the count read, short only at the end.
std::expected<std::size_t, OsError> read_into(InputFile& file, std::span<char> buffer) {
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    auto count = file.read(buffer.subspan(filled));
    if (!count) return std::unexpected(count.error());
    if (*count == 0) break;
    filled += *count;
  }
  return filled;
}

std::expected<std::string, IngestError> read_whole_text(const std::filesystem::path& path) {
  auto file = InputFile::open(path);
  if (!file) return std::unexpected(std::move(file.error()));
  // Read straight into a text sized from the file, then on to the real end.
  std::error_code unknown_size;
  auto expected_size = std::filesystem::file_size(path, unknown_size);
  std::string text;
  std::optional<OsError> failure;
  // The callback can only answer the length to keep, so a read error leaves through `failure` and
  // is checked after the loop.
  text.resize_and_overwrite(unknown_size ? 0 : expected_size, [&](char* data, std::size_t size) {
    prefer_huge_pages(data, size);
    auto filled = read_into(*file, std::span<char>(data, size));
    if (!filled) failure = filled.error();
    return filled.value_or(0);
  });
  std::array<char, 64 * 1024> tail{};
  // When the size is unknown the first pass reads nothing and this loop takes the whole file in 64
  // KiB steps; otherwise it picks up whatever lies beyond the size reported.
  while (!failure) {
    auto count = read_into(*file, tail);
    if (!count) failure = count.error();
    if (!count || *count == 0) break;
    text.append(tail.data(), *count);
  }
  if (failure) return std::unexpected(IngestError::os(*failure));
  if (!is_valid_utf8_text(text)) return std::unexpected(IngestError::invalid_utf8());
  return text;
}

// Uses a descriptor of its own, so the later full read starts again at byte 0. A file under four
// bytes counts as text.
std::expected<bool, IngestError> starts_like_zip(const std::filesystem::path& path) {
  auto file = InputFile::open(path);
  if (!file) return std::unexpected(std::move(file.error()));
  std::array<char, 4> head{};
  auto count = file->read(head);
  if (!count) return std::unexpected(IngestError::os(count.error()));
  return *count == head.size() && head[0] == 'P' && head[1] == 'K';
}

std::expected<KmlFeatures, IngestError> features_of(std::expected<kml::Document, std::string> document) {
  if (!document) return std::unexpected(kml_parse_error(document.error()));
  auto& elements = document->elements();
  if (elements.empty()) return std::unexpected(kml_parse_error("No KML elements found"));
  KmlFeatures result;
  // At most one feature per placemark.
  reserve_with_huge_pages(result.features, document->placemark_count());
  // Several top-level elements are moved under a made-up root so that one walk covers them. Their
  // ring spans stay valid because the document still owns the points.
  if (elements.size() == 1) {
    collect_kml_features(elements.front(), result.features, result.ignored);
  } else {
    kml::Element root{kml::ElementKind::Kml, std::move(elements), {}};
    collect_kml_features(root, result.features, result.ignored);
  }
  return result;
}

}  // namespace

std::string ignored_warning(const IgnoredGeometry& ignored) {
  return "ignored " + std::string(ignored.kind) + " on '" + ignored.name.value_or("(unnamed)") + "'";
}

// Appends without clearing, and the pointers last only as long as the geometry does.
void collect_polygons(const kml::Geometry& geometry, std::vector<const kml::Polygon*>& polygons,
                      std::optional<std::string_view>& kind) {
  switch (geometry.kind) {
    case kml::GeometryKind::Polygon:
      polygons.push_back(&geometry.polygon);
      break;
    case kml::GeometryKind::MultiGeometry:
      for (const auto& member : geometry.members) collect_polygons(member, polygons, kind);
      break;
    default:
      kind = kind_text(geometry.kind);
  }
}

// Recursion depth is bounded by the nesting limit the parser enforces while building the elements.
void collect_kml_features(const kml::Element& element, std::vector<BoundaryFeature>& features,
                          std::vector<IgnoredGeometry>& ignored) {
  switch (element.kind) {
    case kml::ElementKind::Kml:
    case kml::ElementKind::Document:
    case kml::ElementKind::Folder:
      for (const auto& child : element.children) collect_kml_features(child, features, ignored);
      break;
    case kml::ElementKind::Placemark:
      collect_placemark(element.placemark, features, ignored);
      break;
    case kml::ElementKind::Other:
      break;
  }
}

std::expected<KmlFeatures, IngestError> kml_to_features(std::string text) {
  return features_of(kml::Document::parse(std::move(text)));
}

std::expected<KmlFeatures, IngestError> read_kml_features(const std::filesystem::path& path,
                                                          std::uint64_t kmz_member_cap) {
  auto is_zip = starts_like_zip(path);
  if (!is_zip) return std::unexpected(std::move(is_zip.error()));
  // The member cap applies to archives only; plain text is read without one.
  auto text = *is_zip ? read_kmz_kml_text(path, kmz_member_cap) : read_whole_text(path);
  if (!text) return std::unexpected(std::move(text.error()));
  return kml_to_features(std::move(*text));
}

}  // namespace korv

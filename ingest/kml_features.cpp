#include "ingest/kml_features.hpp"

#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <span>

#include "ingest/input_file.hpp"
#include "ingest/utf8_text.hpp"
#include "ingest/wkb/wkb.hpp"

namespace korv {
namespace {

IngestError kml_parse_error(std::string_view message) {
  return {IngestError::Kml{"kml parse: " + std::string(message)}};
}

std::string_view kind_text(kml::GeometryKind kind) {
  switch (kind) {
    case kml::GeometryKind::Point: return "Point";
    case kml::GeometryKind::LineString: return "LineString";
    case kml::GeometryKind::LinearRing: return "LinearRing";
    default: return "other";
  }
}

LatLonBox polygons_box(const std::vector<KmlPolygon>& polygons) {
  auto box = LatLonBox::empty();
  auto include_ring = [&box](const std::vector<KmlCoord>& ring) {
    for (const auto& coord : ring) box.include(coord.lat, coord.lon);
  };
  for (const auto& polygon : polygons) {
    include_ring(polygon.outer);
    for (const auto& inner : polygon.inner) include_ring(inner);
  }
  return box;
}

// The exact length, so the buffer is allocated once.
std::size_t wkb_length(const std::vector<KmlPolygon>& polygons) {
  std::size_t length = polygons.size() > 1 ? 9 : 0;
  for (const auto& polygon : polygons) {
    length += 9 + 4 + 16 * polygon.outer.size();
    for (const auto& inner : polygon.inner) length += 4 + 16 * inner.size();
  }
  return length;
}

std::vector<std::byte> polygons_wkb(const std::vector<KmlPolygon>& polygons) {
  std::vector<std::byte> wkb;
  wkb.reserve(wkb_length(polygons));
  if (polygons.size() > 1) append_wkb_multipolygon_header(wkb, static_cast<std::uint32_t>(polygons.size()));
  for (const auto& polygon : polygons) kml_polygon_to_wkb(wkb, polygon);
  return wkb;
}

// Coordinates are read one placemark at a time, so only the WKB of the
// whole file is ever held beside the text.
void read_polygons(const std::vector<const kml::Polygon*>& polygons, std::vector<KmlPolygon>& out) {
  out.resize(polygons.size());
  for (std::size_t polygon_idx = 0; polygon_idx < polygons.size(); ++polygon_idx) {
    const kml::Polygon& source = *polygons[polygon_idx];
    KmlPolygon& target = out[polygon_idx];
    kml::read_ring(source.outer, target.outer);
    target.inner.resize(source.inner.size());
    for (std::size_t ring_idx = 0; ring_idx < source.inner.size(); ++ring_idx) {
      kml::read_ring(source.inner[ring_idx], target.inner[ring_idx]);
    }
  }
}

void collect_placemark(const kml::Placemark& placemark, std::vector<BoundaryFeature>& features,
                       std::vector<IgnoredGeometry>& ignored) {
  if (!placemark.geometry) return;
  std::vector<const kml::Polygon*> polygons;
  std::optional<std::string_view> kind;
  collect_polygons(*placemark.geometry, polygons, kind);
  if (polygons.empty()) {
    if (kind) ignored.push_back({placemark.name, *kind});
    return;
  }
  std::vector<KmlPolygon> read;
  read_polygons(polygons, read);
  auto box = polygons_box(read);
  // A box without one finite coordinate would poison the spatial index.
  if (box.is_empty()) {
    ignored.push_back({placemark.name, "empty Polygon"});
    return;
  }
  features.push_back(BoundaryFeature{polygons_wkb(read), placemark.name, box.min_lat, box.max_lat,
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
  text.resize_and_overwrite(unknown_size ? 0 : expected_size, [&](char* data, std::size_t size) {
    auto filled = read_into(*file, std::span<char>(data, size));
    if (!filled) failure = filled.error();
    return filled.value_or(0);
  });
  std::array<char, 64 * 1024> tail{};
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
  if (elements.size() == 1) {
    collect_kml_features(elements.front(), result.features, result.ignored);
  } else {
    kml::Element root{kml::ElementKind::Kml, std::move(elements), {}};
    collect_kml_features(root, result.features, result.ignored);
  }
  return result;
}

}  // namespace

LatLonBox LatLonBox::empty() {
  constexpr double inf = std::numeric_limits<double>::infinity();
  return {inf, -inf, inf, -inf};
}

void LatLonBox::include(double lat, double lon) {
  // fmin/fmax return the other operand for NaN.
  min_lat = std::fmin(min_lat, lat);
  max_lat = std::fmax(max_lat, lat);
  min_lon = std::fmin(min_lon, lon);
  max_lon = std::fmax(max_lon, lon);
}

bool LatLonBox::is_empty() const { return !(min_lat <= max_lat) || !(min_lon <= max_lon); }

std::string ignored_warning(const IgnoredGeometry& ignored) {
  return "ignored " + std::string(ignored.kind) + " on '" + ignored.name.value_or("(unnamed)") + "'";
}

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
  auto text = *is_zip ? read_kmz_kml_text(path, kmz_member_cap) : read_whole_text(path);
  if (!text) return std::unexpected(std::move(text.error()));
  return kml_to_features(std::move(*text));
}

}  // namespace korv

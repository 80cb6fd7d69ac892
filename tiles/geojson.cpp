/*
 * Turns stored records into GeoJSON text by appending to a single string owned by
 * CollectionWriter. For each record a writer function calls begin_feature, appends the geometry,
 * opens the properties with or without an id, appends the members and calls end_feature; finish
 * then closes the collection. The references handed out all name that same string, so the calls
 * must follow this order for the brackets to match. Shapes are decoded from WKB before their
 * feature is begun, and the first one that fails to decode ends the call with an error.
 */
#include "tiles/geojson.hpp"

#include <charconv>
#include <optional>
#include <string_view>

#include "core/json_write.hpp"
#include "ingest/wkb/wkb.hpp"

namespace korv {
namespace {

// The longest value, -9223372036854775808, has 20 characters, so 24 bytes always suffice and the
// conversion cannot fail. to_chars writes no terminator, hence the append by range.
void append_integer(std::string& out, std::int64_t value) {
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

void append_optional_number(std::string& out, const std::optional<double>& value) {
  if (value) {
    json::append_f64(out, *value);
  } else {
    out += "null";
  }
}

void append_optional_string(std::string& out, const std::optional<std::string>& text) {
  if (text) {
    json::append_string(out, *text);
  } else {
    out += "null";
  }
}

void append_position(std::string& out, double x, double y) {
  out += '[';
  json::append_f64(out, x);
  out += ',';
  json::append_f64(out, y);
  out += ']';
}

// Serves polygon rings and the line strings of flux planes alike; an empty one becomes [].
void append_positions(std::string& out, const Ring& ring) {
  out += '[';
  for (std::size_t i = 0; i < ring.size(); ++i) {
    if (i != 0) out += ',';
    append_position(out, ring[i].x, ring[i].y);
  }
  out += ']';
}

// Rings keep their stored order, which matters because GeoJSON takes the first as the outline and
// the rest as holes.
void append_polygon_coordinates(std::string& out, const PolygonRings& rings) {
  out += '[';
  for (std::size_t i = 0; i < rings.size(); ++i) {
    if (i != 0) out += ',';
    append_positions(out, rings[i]);
  }
  out += ']';
}

// One stored polygon is a "Polygon"; none or several a "MultiPolygon".
void append_polygon_geometry(std::string& out, const std::vector<PolygonRings>& polygons) {
  // "coordinates" sorts before "type", so the type is written last though it is decided first. One
  // polygon gives [ring, ...], two give [[ring, ...],[ring, ...]], and none gives an empty array
  // with type "MultiPolygon".
  out += R"({"coordinates":)";
  if (polygons.size() == 1) {
    append_polygon_coordinates(out, polygons.front());
    out += R"(,"type":"Polygon"})";
    return;
  }
  out += '[';
  for (std::size_t i = 0; i < polygons.size(); ++i) {
    if (i != 0) out += ',';
    append_polygon_coordinates(out, polygons[i]);
  }
  out += R"(],"type":"MultiPolygon"})";
}

void append_point_geometry(std::string& out, double lon, double lat) {
  out += R"({"coordinates":)";
  append_position(out, lon, lat);
  out += R"(,"type":"Point"})";
}

// Writes the collection around the features; each feature is written as
// geometry, optional id, then properties, in that key order.
class CollectionWriter {
 public:
  // The reserve is only a starting capacity; a text that outgrows it is still written in full.
  explicit CollectionWriter(std::size_t reserve_bytes) {
    out_.reserve(reserve_bytes);
    out_ += R"({"features":[)";
  }

  // Returns the buffer with `{"geometry":` written; the caller writes the geometry.
  std::string& begin_feature() {
    // The comma goes before every feature but the first, so none trails the last one and an empty
    // collection stays valid JSON.
    if (features_++ != 0) out_ += ',';
    out_ += R"({"geometry":)";
    return out_;
  }
  // Call once the geometry object is closed. It leaves the properties object open, and the
  // caller's first member must come without a leading comma.
  std::string& id_then_properties(std::int64_t id) {
    out_ += R"(,"id":)";
    append_integer(out_, id);
    out_ += R"(,"properties":{)";
    return out_;
  }
  std::string& properties() {
    out_ += R"(,"properties":{)";
    return out_;
  }
  // The first brace closes the properties, the last one the feature.
  void end_feature() { out_ += R"(},"type":"Feature"})"; }

  // Callable only on an rvalue, because it moves the buffer out and leaves the writer spent.
  std::string finish() && {
    out_ += R"(],"type":"FeatureCollection"})";
    return std::move(out_);
  }

 private:
  std::string out_;
  std::size_t features_ = 0;
};

// Builds the reason text, such as "feature 3: " followed by the decoder's message. Flux planes use
// the same error kind with "plane" as the word.
std::unexpected<TileError> geometry_error(std::string_view what, std::size_t number,
                                          const std::string& reason) {
  std::string message(what);
  message += ' ';
  message += std::to_string(number);
  message += ": ";
  message += reason;
  return std::unexpected(TileError{TileError::InvalidBoundaryGeometry{std::move(message)}});
}

// Appends bare members; the braces around them come from CollectionWriter. The order is fixed by
// hand to keep keys ascending, so a new key must go in its sorted place: "flowRate" precedes
// "flowRateMax" because a prefix sorts first.
void append_plume_properties(std::string& out, const PlumeRecord& plume) {
  const PlumeRow& row = plume.row;
  out += R"("flowRate":)";
  append_optional_number(out, row.flow_rate_kg_per_hour);
  out += R"(,"flowRateMax":)";
  append_optional_number(out, row.flow_rate_max_kg_per_hour);
  out += R"(,"flowRateMean":)";
  append_optional_number(out, row.flow_rate_mean_kg_per_hour);
  out += R"(,"flowRateMin":)";
  append_optional_number(out, row.flow_rate_min_kg_per_hour);
  out += R"(,"flowRateSpreadPct":)";
  append_optional_number(out, row.flow_rate_spread_pct);
  out += R"(,"idx":)";
  append_integer(out, plume.idx);
  out += R"(,"name":)";
  append_optional_string(out, row.name);
}

void append_wind_properties(std::string& out, const WindSampleRecord& sample) {
  out += R"("direction_deg":)";
  json::append_f64(out, sample.direction_deg);
  out += R"(,"height_m":)";
  append_optional_number(out, sample.height_m);
  out += R"(,"rose":)";
  if (sample.rose) {
    // The rose goes in as a JSON string, not a nested object, so a reader has to parse it a second
    // time.
    json::append_string(out, rose_to_json(*sample.rose));
  } else {
    out += "null";
  }
  out += R"(,"speed_ms":)";
  json::append_f64(out, sample.speed_ms);
  out += R"(,"ts_ms":)";
  if (sample.ts_ms) {
    append_integer(out, *sample.ts_ms);
  } else {
    out += "null";
  }
}

// Bytes reserved per feature: a point with full-precision numbers takes
// about 190. Reserving more than is written costs address space, not memory,
// while growing the buffer copies the whole text.
constexpr std::size_t kPointFeatureBytes = 200;
// An allowance per sample; a long rose can exceed it, and the buffer then grows.
constexpr std::size_t kWindFeatureBytes = 256;
// Covers a shape's text apart from its coordinates, which are estimated from the WKB size.
constexpr std::size_t kShapeFeatureBytes = 160;
// A WKB vertex (16 bytes) becomes "[x,y]," of up to 40 characters.
constexpr std::size_t kTextBytesPerWkbByte = 3;

// Estimates the buffer for shapes without decoding them. The factor is 40 / 16 = 2.5 characters
// per byte, rounded up to 3. Two shapes of 100 and 200 bytes reserve 64 + 2 * 160 + 3 * 300 = 1284
// bytes. The callers' lambdas return references, so measuring copies no geometry.
template <class Record, class Wkb>
std::size_t shape_reserve(std::span<const Record> records, Wkb wkb_of) {
  std::size_t bytes = 64;
  for (const auto& record : records) bytes += kShapeFeatureBytes + kTextBytesPerWkbByte * wkb_of(record).size();
  return bytes;
}

}  // namespace

std::string wind_geojson(std::span<const WindSampleRecord> samples) {
  CollectionWriter writer(64 + samples.size() * kWindFeatureBytes);
  for (const auto& sample : samples) {
    auto& out = writer.begin_feature();
    append_point_geometry(out, sample.lon, sample.lat);
    // properties() returns the same string as `out`, which already ends with the finished point.
    append_wind_properties(writer.properties(), sample);
    writer.end_feature();
  }
  return std::move(writer).finish();
}

std::expected<std::string, TileError> plumes_geojson(std::span<const PlumeRecord> plumes) {
  CollectionWriter writer(
      shape_reserve(plumes, [](const PlumeRecord& p) -> const auto& { return p.row.geom_wkb; }));
  for (const auto& plume : plumes) {
    auto polygons = decode_wkb_polygon(plume.row.geom_wkb);
    // Returning here discards the features written so far, so a caller gets the whole collection
    // or an error.
    if (!polygons) return geometry_error("feature", plume.idx, polygons.error());
    append_polygon_geometry(writer.begin_feature(), *polygons);
    append_plume_properties(writer.id_then_properties(plume.idx), plume);
    writer.end_feature();
  }
  return std::move(writer).finish();
}

std::expected<std::string, TileError> flux_planes_geojson(
    std::span<const PlumePlaneRecord> planes) {
  CollectionWriter writer(
      shape_reserve(planes, [](const PlumePlaneRecord& p) -> const auto& { return p.geom_wkb; }));
  for (std::size_t position = 0; position < planes.size(); ++position) {
    const auto& plane = planes[position];
    auto line = decode_wkb_line_string(plane.geom_wkb);
    // The number reported is the zero-based position in the span, not the plume_idx that goes into
    // the properties.
    if (!line) return geometry_error("plane", position, line.error());
    auto& out = writer.begin_feature();
    out += R"({"coordinates":)";
    append_positions(out, *line);
    out += R"(,"type":"LineString"})";
    auto& props = writer.properties();
    props += R"("plumeIdx":)";
    append_integer(props, plane.plume_idx);
    props += R"(,"value":)";
    json::append_f64(props, plane.q_kg_per_hour);
    props += plane.with_signal ? R"(,"withSignal":true)" : R"(,"withSignal":false)";
    writer.end_feature();
  }
  return std::move(writer).finish();
}

std::expected<std::string, TileError> boundaries_geojson(
    std::span<const BoundaryRecord> boundaries) {
  CollectionWriter writer(shape_reserve(
      boundaries, [](const BoundaryRecord& b) -> const auto& { return b.feature.geom_wkb; }));
  for (const auto& boundary : boundaries) {
    auto polygons = decode_wkb_polygon(boundary.feature.geom_wkb);
    if (!polygons) return geometry_error("feature", boundary.idx, polygons.error());
    append_polygon_geometry(writer.begin_feature(), *polygons);
    auto& props = writer.id_then_properties(boundary.idx);
    props += R"("name":)";
    append_optional_string(props, boundary.feature.name);
    writer.end_feature();
  }
  return std::move(writer).finish();
}

std::string sensor_points_geojson(const SensorColumns& columns, ColorAttribute attr) {
  // The chosen column is read by the same row number as lon and lat, so all three must have equal
  // length.
  const auto& chosen = columns.attribute_column(attr);
  CollectionWriter writer(64 + columns.size() * kPointFeatureBytes);
  // Each coordinate appears twice (geometry and properties): formatted once.
  std::string lon_text;
  std::string lat_text;
  for (std::size_t row = 0; row < columns.size(); ++row) {
    // Clearing the strings declared outside the loop lets their storage be reused from row to row.
    lon_text.clear();
    lat_text.clear();
    json::append_f64(lon_text, columns.lon[row]);
    json::append_f64(lat_text, columns.lat[row]);
    auto& out = writer.begin_feature();
    out += R"({"coordinates":[)";
    out += lon_text;
    out += ',';
    out += lat_text;
    out += R"(],"type":"Point"})";
    auto& props = writer.properties();
    props += R"("lat":)";
    props += lat_text;
    props += R"(,"lon":)";
    props += lon_text;
    props += R"(,"value":)";
    // Widening is exact but shows the 32-bit rounding: a stored 0.1 becomes the double
    // 0.10000000149011612.
    json::append_f64(props, static_cast<double>(chosen[row]));
    writer.end_feature();
  }
  return std::move(writer).finish();
}

}  // namespace korv

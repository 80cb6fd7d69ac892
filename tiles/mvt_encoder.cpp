/*
 * Encodes sensor points or grid cells as a vector tile with one layer, built straight into a
 * string by nested protobuf writers. Both encoders hand a callback to a shared frame, which writes
 * the layer header, runs the callback and then appends the key and value tables. The callback
 * projects an item, drops it if it has no place in the tile, and writes a feature whose tags are
 * indices into those tables. The tables are filled along the way, so they can only be written
 * after the last feature.
 */
#include "tiles/mvt_encoder.hpp"

#include <protozero/pbf_writer.hpp>

#include <algorithm>
#include <cmath>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace korv {

namespace {

// Field numbers of the vector-tile schema.
namespace field {
constexpr protozero::pbf_tag_type kTileLayers = 3;
constexpr protozero::pbf_tag_type kLayerName = 1;
constexpr protozero::pbf_tag_type kLayerFeatures = 2;
constexpr protozero::pbf_tag_type kLayerKeys = 3;
constexpr protozero::pbf_tag_type kLayerValues = 4;
constexpr protozero::pbf_tag_type kLayerExtent = 5;
constexpr protozero::pbf_tag_type kLayerVersion = 15;
constexpr protozero::pbf_tag_type kFeatureTags = 2;
constexpr protozero::pbf_tag_type kFeatureType = 3;
constexpr protozero::pbf_tag_type kFeatureGeometry = 4;
constexpr protozero::pbf_tag_type kValueDouble = 3;
constexpr protozero::pbf_tag_type kValueUint = 5;
}  // namespace field

constexpr std::uint32_t kLayerVersion = 2;
constexpr std::int32_t kPointType = 1;
// The command id 1 sits in the low three bits and the count above them: 1 | (1 << 3) = 9.
constexpr std::uint32_t kMoveToOne = 9;  // command MoveTo, count 1

// Keys and values in order of first use; a value is shared only by the same
// type and an equal value.
class LayerTables {
 public:
  // A linear search is enough here, as a layer uses at most three different names.
  std::uint32_t key(std::string_view name) {
    for (std::size_t i = 0; i < keys_.size(); ++i) {
      if (keys_[i] == name) return static_cast<std::uint32_t>(i);
    }
    keys_.emplace_back(name);
    return static_cast<std::uint32_t>(keys_.size() - 1);
  }
  // The integer 5 and the double 5.0 go through separate maps and get separate entries, though
  // both are numbered in the one values_ list.
  std::uint32_t uint_value(std::uint64_t value) { return intern(uints_, value, Value{true, value, 0.0}); }
  std::uint32_t double_value(double value) { return intern(doubles_, value, Value{false, 0, value}); }

  // Entries go out in index order, because features refer to them by position.
  void write(protozero::pbf_writer& layer) const {
    for (const std::string& name : keys_) layer.add_string(field::kLayerKeys, name);
    for (const Value& value : values_) {
      protozero::pbf_writer entry(layer, field::kLayerValues);
      if (value.is_uint) {
        entry.add_uint64(field::kValueUint, value.uint_value);
      } else {
        entry.add_double(field::kValueDouble, value.double_value);
      }
    }
  }

 private:
  struct Value {
    bool is_uint;
    std::uint64_t uint_value;
    double double_value;
  };

  template <class Map, class T>
  std::uint32_t intern(Map& map, T value, Value entry) {
    // The size before the push is the index the new entry will have; a known value keeps its first
    // index. NaN never equals itself, so each NaN gets its own entry, while 0.0 and -0.0 share
    // one.
    auto [found, inserted] = map.try_emplace(value, static_cast<std::uint32_t>(values_.size()));
    if (inserted) values_.push_back(entry);
    return found->second;
  }

  std::vector<std::string> keys_;
  std::vector<Value> values_;
  std::unordered_map<std::uint64_t, std::uint32_t> uints_;
  std::unordered_map<double, std::uint32_t> doubles_;
};

// Folds the sign into the lowest bit so that small negative numbers stay short as varints: 3
// becomes 6 and -3 becomes 5. Only the low 32 bits are kept.
std::uint32_t zigzag(std::int64_t value) {
  return static_cast<std::uint32_t>((static_cast<std::uint64_t>(value) << 1) ^
                                    static_cast<std::uint64_t>(value >> 63));
}

struct Tag {
  std::uint32_t key;
  std::uint32_t value;
};

void write_point_feature(protozero::pbf_writer& layer, const TileCoord& at,
                         std::span<const Tag> tags) {
  protozero::pbf_writer feature(layer, field::kLayerFeatures);
  {
    // The inner scope ends this packed field before the feature gets its next one, since a parent
    // writer must not be used while its child is open.
    protozero::packed_field_uint32 packed(feature, field::kFeatureTags);
    for (const Tag& tag : tags) {
      packed.add_element(tag.key);
      packed.add_element(tag.value);
    }
  }
  feature.add_enum(field::kFeatureType, kPointType);
  protozero::packed_field_uint32 geometry(feature, field::kFeatureGeometry);
  geometry.add_element(kMoveToOne);
  // The cursor starts at the tile origin for each feature, so the offset is the position itself: x
  // = 100.5 rounds to 101 and is stored as 202.
  geometry.add_element(zigzag(std::llround(at.x)));
  geometry.add_element(zigzag(std::llround(at.y)));
}

// Appends value and alt tags, which both encoders write alike.
std::size_t add_measure_tags(LayerTables& tables, Tag* tags, std::size_t used,
                             const std::optional<double>& value,
                             const std::optional<double>& altitude) {
  // The array needs room for two more entries after `used`. A present value is written even when
  // it is not finite, unlike the altitude.
  if (value) tags[used++] = {tables.key("value"), tables.double_value(*value)};
  if (altitude && std::isfinite(*altitude)) {
    tags[used++] = {tables.key("alt"), tables.double_value(*altitude)};
  }
  return used;
}

// Writes the layer around `features`, which adds the features and counts them.
template <class WriteFeatures>
std::expected<EncodedTile, TileError> encode_sensor_layer(std::uint32_t extent,
                                                          WriteFeatures write_features) {
  try {
    std::string buffer;
    std::uint32_t count = 0;
    {
      // Leaving this scope closes the layer and then the tile, which settles their lengths; the
      // buffer is complete only after that.
      protozero::pbf_writer tile(buffer);
      protozero::pbf_writer layer(tile, field::kTileLayers);
      layer.add_uint32(field::kLayerVersion, kLayerVersion);
      layer.add_string(field::kLayerName, kSensorLayerName.data(), kSensorLayerName.size());
      layer.add_uint32(field::kLayerExtent, extent);
      LayerTables tables;
      count = write_features(layer, tables);
      tables.write(layer);
    }
    EncodedTile encoded;
    encoded.bytes.assign(buffer.begin(), buffer.end());
    encoded.feature_count = count;
    return encoded;
  } catch (const std::exception& failure) {
    // An exception thrown while encoding, a failed allocation included, becomes an error value.
    return std::unexpected(TileError(TileError::EncodingFailed{failure.what()}));
  }
}

}  // namespace

std::expected<EncodedTile, TileError> encode_raw_sensor_layer(const TileAddress& tile,
                                                              std::span<const TilePoint> points,
                                                              std::uint32_t extent) {
  return encode_sensor_layer(extent, [&](protozero::pbf_writer& layer, LayerTables& tables) {
    std::uint32_t count = 0;
    for (const auto& [point, file_idx] : points) {
      const auto at = project_to_tile(point.lat, point.lon, tile, extent);
      // Skipped before any tag is interned, so a dropped point leaves no unused table entry and is
      // not counted.
      if (!at) continue;
      Tag tags[3];
      tags[0] = {tables.key("file_idx"), tables.uint_value(file_idx)};
      const std::size_t used = add_measure_tags(tables, tags, 1, point.value, point.altitude);
      write_point_feature(layer, *at, std::span<const Tag>(tags, used));
      ++count;
    }
    return count;
  });
}

std::expected<EncodedTile, TileError> encode_aggregated_sensor_layer(const TileAddress& tile,
                                                                     std::span<const GridCell> cells,
                                                                     std::uint32_t extent) {
  // Sorting makes the output independent of the order in which distinct cells arrive: (1,5),
  // (0,9), (0,2) are written as (0,2), (0,9), (1,5).
  std::vector<GridCell> sorted(cells.begin(), cells.end());
  std::sort(sorted.begin(), sorted.end(), [](const GridCell& a, const GridCell& b) {
    return a.cx != b.cx ? a.cx < b.cx : a.cy < b.cy;
  });
  return encode_sensor_layer(extent, [&](protozero::pbf_writer& layer, LayerTables& tables) {
    std::uint32_t count = 0;
    for (const GridCell& cell : sorted) {
      const auto at = project_to_tile(cell.mean_lat, cell.mean_lon, tile, extent);
      if (!at) continue;
      Tag tags[3];
      tags[0] = {tables.key("count"), tables.uint_value(static_cast<std::uint64_t>(cell.count))};
      // The key "value" carries the cell's maximum, although the feature is placed at the cell's
      // mean position.
      const std::size_t used = add_measure_tags(tables, tags, 1, cell.max_value, cell.alt);
      write_point_feature(layer, *at, std::span<const Tag>(tags, used));
      ++count;
    }
    return count;
  });
}

}  // namespace korv

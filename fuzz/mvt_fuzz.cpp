// The vector-tile encoders on points and grid cells made from the input, each
// tile read back by the tests' independent wire-format reader: one "sensor"
// layer whose features are exactly the ones counted, each a single MoveTo
// point inside the tile's buffer, with tags that index its tables.

#include <cstdint>
#include <exception>
#include <vector>

#include "fuzz/fuzz_input.hpp"
#include "tiles/mvt_encoder.hpp"
#include "tiles/tests/mvt_reader.hpp"

namespace {

using korv::fuzz::check;

constexpr std::uint32_t kExtents[] = {256, 512, 4096, 8192};

// Takes nine bytes: one for the zoom and four for each coordinate.
korv::TileAddress tile_from(korv::fuzz::ByteSource& input) {
  korv::TileAddress tile;
  tile.z = static_cast<std::uint8_t>(input.byte() % 26);  // one past the deepest zoom too
  // The mask keeps x and y inside the zoom's grid of 2^z tiles a side: zoom 3 gives mask 7, so 0
  // to 7, and zoom 0 leaves only tile 0.
  const std::uint64_t mask = tile.z >= 32 ? ~0ull : (std::uint64_t{1} << tile.z) - 1;
  tile.x = static_cast<std::uint32_t>(input.value<std::uint32_t>() & mask);
  tile.y = static_cast<std::uint32_t>(input.value<std::uint32_t>() & mask);
  return tile;
}

// The eight bytes are taken even when the value is absent, so a flag never shifts the fields after
// it. With flags 2, bit 0 gives nothing and bit 1 gives the value.
std::optional<double> maybe(korv::fuzz::ByteSource& input, std::uint8_t flags, int bit) {
  const double value = input.value<double>();
  if ((flags >> bit & 1) == 0) return std::nullopt;
  return value;
}

void check_tile(const korv::EncodedTile& encoded, std::uint32_t extent) {
  korv::testing::MvtLayer layer;
  // The reader throws on a tile it cannot read; that is turned into a failed check, so its message
  // is printed before the abort.
  try {
    layer = korv::testing::only_layer(encoded.bytes);
  } catch (const std::exception& e) {
    korv::fuzz::fail(e.what());
  }
  check(layer.name == korv::kSensorLayerName, "the layer is named sensor");
  check(layer.extent == extent, "the layer keeps the extent");
  check(layer.features.size() == encoded.feature_count, "every counted feature is written");
  for (const auto& feature : layer.features) {
    check(feature.type == 1, "features are points");
    // A command integer holds the command in its low three bits and the repeat count above them:
    // MoveTo is 1, once, so 1 << 3 | 1 = 9. The two other integers are the point's x and y.
    check(feature.geometry.size() == 3 && feature.geometry[0] == 9, "one MoveTo per feature");
    // Must hold before the loop, which reads tags two at a time as key index and value index.
    check(feature.tags.size() % 2 == 0, "tags come in pairs");
    for (std::size_t i = 0; i < feature.tags.size(); i += 2) {
      check(feature.tags[i] < layer.keys.size(), "tag keys index the key table");
      check(feature.tags[i + 1] < layer.values.size(), "tag values index the value table");
    }
  }
}

}  // namespace

// Eleven bytes choose the tile, extent and encoder; the rest becomes cells or points.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  korv::fuzz::ByteSource input(data, size);
  const korv::TileAddress tile = tile_from(input);
  const std::uint32_t extent = kExtents[input.byte() % 4];
  const bool aggregated = input.byte() & 1;
  if (aggregated) {
    std::vector<korv::GridCell> cells;
    // Each pass takes at least the flag byte, so the loop ends; a last cell cut short is filled
    // with zeros.
    while (input.remaining() > 0) {
      korv::GridCell cell;
      const std::uint8_t flags = input.byte();
      cell.cx = input.value<std::int64_t>();
      cell.cy = input.value<std::int64_t>();
      cell.mean_lon = input.value<double>();
      cell.mean_lat = input.value<double>();
      cell.max_value = maybe(input, flags, 0);
      cell.count = input.value<std::int64_t>();
      cell.alt = maybe(input, flags, 1);
      cells.push_back(cell);
    }
    auto encoded = korv::encode_aggregated_sensor_layer(tile, cells, extent);
    // The encoder may refuse the input; only a tile it returns is checked.
    if (encoded) check_tile(*encoded, extent);
    return 0;
  }
  std::vector<korv::TilePoint> points;
  while (input.remaining() > 0) {
    korv::SensorPointRecord point;
    const std::uint8_t flags = input.byte();
    point.lat = input.value<double>();
    point.lon = input.value<double>();
    point.value = maybe(input, flags, 0);
    point.altitude = maybe(input, flags, 1);
    points.emplace_back(point, input.value<std::uint32_t>());
  }
  auto encoded = korv::encode_raw_sensor_layer(tile, points, extent);
  if (encoded) check_tile(*encoded, extent);
  return 0;
}

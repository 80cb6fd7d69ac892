/*
 * Builds a project whose rows cover the edge cases of each layer kind, then exports them through
 * the layer_export command. A test calls make_export_layers once, picks a layer id from the
 * result, passes it to export_layer with a path, usually under out_dir, and compares the written
 * file with a golden one. Changing a value in the fixture rows changes what the golden files must
 * contain.
 */
#pragma once

// A project holding one layer of every exportable kind, written through the
// store, and the helpers the export tests share: a folder's listing, the
// command's reply and the golden files of tests/data/export.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/tests/tile_testing.hpp"
#include "core/json_write.hpp"
#include "ingest/wkb/wkb.hpp"
#include "storage/ingest_sink.hpp"
#include "storage/layer_row.hpp"
#include "storage/plumes.hpp"

namespace korv::testing {

// Every layer of the fixture project.
struct ExportLayers {
  LayerId sensor, sensor_empty, sensor_blank_extras, wind, plumes, boundaries, boundaries_empty,
      leaks, leaks_first_removed;
};

// The ring is closed by repeating its first point and has three distinct corners: for (0, 0) and
// size 1 it runs (0,0), (1,0), (1,1), (0,0).
inline Ring square_ring(double x0, double y0, double size) {
  return {{x0, y0}, {x0 + size, y0}, {x0 + size, y0 + size}, {x0, y0}};
}

// A file's bytes for each entry of a folder.
inline std::map<std::string, std::string> folder_listing(const std::filesystem::path& folder) {
  // Directory order is unspecified, but the map sorts by name, so two listings can be compared
  // with ==. A leftover temporary or a changed byte makes them differ.
  std::map<std::string, std::string> entries;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    entries[entry.path().filename().string()] =
        entry.is_regular_file() ? read_file(entry.path()) : "<not a file>";
  }
  return entries;
}

inline std::string export_golden(std::string_view name) {
  return read_file(fixture_path("export") / name);
}

class ExportProjectTest : public TileProjectTest {
 protected:
  // The four bounds are constants and do not follow the geometry passed in.
  static BoundaryFeature boundary(std::vector<std::byte> wkb, std::optional<std::string> name) {
    return BoundaryFeature{std::move(wkb), std::move(name), 0.0, 1.0, 0.0, 1.0};
  }

  // Only the latitude bounds vary, from min_lat to min_lat + 0.01; the longitude bounds stay the
  // same for every shape.
  static PlumeRow plume(std::vector<std::byte> wkb, std::optional<std::string> name,
                        double min_lat) {
    PlumeRow row;
    row.name = std::move(name);
    row.geom_wkb = std::move(wkb);
    row.min_lat = min_lat;
    row.max_lat = min_lat + 0.01;
    row.min_lon = 8.5;
    row.max_lon = 8.51;
    return row;
  }

  ExportLayers make_export_layers() {
    ExportLayers layers{};
    layers.sensor = layer("Sensor", LayerKind::Sensor);
    // This row sets the optional flight fields and leaves extras alone. Its time ends in 042
    // milliseconds, so a lost leading zero would show in the output.
    SensorPointRecord full = sensor_point(47.25, 8.5, 1e-7, 500.5);
    full.ts_ms = 1709211909042;
    full.pitch = 1.5;
    full.roll = -0.25;
    full.heading = 359.9;
    full.ground_speed = 12.0;
    SensorPointRecord with_extras = sensor_point(47.2500001, 8.5000002, 2.5);
    with_extras.extras = R"({"a":1,"b":"x"})";
    // An empty extras string is not the same as extras that were not set. The time of -1 lies one
    // millisecond before the epoch, and longitude 180 is the end of its range.
    SensorPointRecord blank_extras = sensor_point(0.0, 180.0, 1e21);
    blank_extras.ts_ms = -1;
    blank_extras.alt_ttf = 0.1;
    blank_extras.extras = "";
    write_rows(layers.sensor, LayerKind::Sensor, {full, with_extras, blank_extras});

    // No rows are written to this layer, so its export has to cope with an empty read.
    layers.sensor_empty = layer("Empty", LayerKind::Sensor);
    layers.sensor_blank_extras = layer("Blank extras", LayerKind::Sensor);
    write_rows(layers.sensor_blank_extras, LayerKind::Sensor, {blank_extras});

    layers.wind = layer("Wind", LayerKind::Wind);
    // The records are filled by position, so reordering their fields would shift these values.
    // This sample has no time, and the next has the time 1.
    WindSampleRecord untimed{47.25, 8.5, std::nullopt, 3.5, 270.0, std::nullopt, std::nullopt};
    WindSampleRecord one_ms{47.26, 8.51, 1, 0.5, 0.0, 10.0,
                            WindRose{2, {0.0, 5.0}, {{1}, {2}}, {33.3, 66.7}, 3}};
    write_rows(layers.wind, LayerKind::Wind, {untimed, one_ms});

    layers.plumes = layer("Plumes", LayerKind::Plumes);
    const Ring south = square_ring(8.5, 47.1, 0.01);
    write_rows(layers.plumes, LayerKind::Plumes,
               {plume(encode_wkb_polygon(std::vector<Ring>{south}), std::nullopt, 47.1),
                plume(encode_wkb_polygon(std::vector<Ring>{square_ring(8.6, 47.2, 0.01)}),
                      R"(a,"b)", 47.2),
                plume(encode_wkb_polygon(std::vector<Ring>{square_ring(8.7, 47.3, 0.01)}),
                      R"(& < > " ')", 47.3)});
    // Rates can be set only once the plumes are stored. Plumes 0 and 2 get one, and plume 1 stays
    // without. An ASSERT in here leaves only the lambda, and the rest of the layers are still
    // built.
    with_store([&](ProjectStore& store) {
      ASSERT_TRUE(store.set_plume_flow_rate(layers.plumes, 0, PlumeFlowRate{12.0, 0.5, 3.1, 20.0, 35.4}));
      ASSERT_TRUE(store.set_plume_flow_rate(layers.plumes, 2, PlumeFlowRate{12.3456, 13.0, 3.1, 20.0, 35.5}));
    });

    layers.boundaries = layer("Areas", LayerKind::Boundaries);
    const std::vector<PolygonRings> two = {{square_ring(0, 0, 1)}, {square_ring(2, 0, 1)}};
    // In order: a single ring without a name, three rings in one polygon with a blank name, two
    // polygons in one feature with characters that XML must escape, and two geometries that are
    // valid but empty, one with no polygons and one with no rings.
    write_rows(layers.boundaries, LayerKind::Boundaries,
               {boundary(encode_wkb_polygon(std::vector<Ring>{square_ring(0, 0, 1)}), std::nullopt),
                boundary(encode_wkb_polygon(std::vector<Ring>{square_ring(0, 0, 10), square_ring(1, 1, 1),
                                                              square_ring(5, 5, 1)}),
                         ""),
                boundary(encode_wkb_multipolygon(two), R"(& < > " ')"),
                boundary(encode_wkb_multipolygon({}), "none"),
                boundary(encode_wkb_polygon({}), "no rings")});
    layers.boundaries_empty = layer("No areas", LayerKind::Boundaries);

    layers.leaks = layer("Leaks", LayerKind::Leaks);
    write_rows(layers.leaks, LayerKind::Leaks,
               {sensor_point(47.25, 8.5, 523.5), sensor_point(47.5, 8.25)});
    layers.leaks_first_removed = layer("Leaks later", LayerKind::Leaks);
    write_rows(layers.leaks_first_removed, LayerKind::Leaks,
               {sensor_point(47.25, 8.5, 1.0), sensor_point(47.5, 8.25, 2.0)});
    // Both leaks are written first and row 0 is then deleted, which leaves only the point at 47.5,
    // 8.25 with value 2.0.
    with_store([&](ProjectStore& store) {
      ASSERT_TRUE(store.delete_sensor_point(layers.leaks_first_removed, 0));
    });
    return layers;
  }

  std::string export_layer(LayerId layer, std::string_view format,
                           const std::filesystem::path& path) {
    // The JSON is put together by hand, with append_string quoting and escaping the texts. Layer 3
    // as csv gives {"layerId":3,"format":"csv","outputPath":"..."}, and the last brace is added in
    // the call to invoke. The format is passed on unchecked, so a test can also send an unknown
    // one.
    std::string args = R"({"layerId":)" + std::to_string(layer.value) + R"(,"format":)";
    json::append_string(args, format);
    args += R"(,"outputPath":)";
    json::append_string(args, path.string());
    return invoke("layer_export", args + "}");
  }

  // The test framework builds a new fixture object for each test, so no test sees another's
  // exports.
  TempDir out_dir;
};

}  // namespace korv::testing

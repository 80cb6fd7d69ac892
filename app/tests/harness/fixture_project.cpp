// korvel-fixture-project DIR: a small project for the client tests, written
// through the store: layer 1 "S" (sensor, three points with extras), layer 2
// "W" (wind, two samples), layer 3 "Survey" (sensor, the survey every
// analysis run works on) and layer 4 "Plumes" (its two plume shapes).

#include <iostream>
#include <string>
#include <vector>

#include "app/tests/run_survey.hpp"
#include "storage/ingest_sink.hpp"
#include "storage/layer_row.hpp"
#include "storage/project_store.hpp"
#include "storage/wind_samples.hpp"

namespace {

// Creates the layer, then pushes the rows through one source file write. Any failure is printed
// with the step it came from and returns false before commit is reached.
bool write_layer(const korv::ProjectStore& store, std::string_view name, korv::LayerKind kind,
                 const std::vector<korv::LayerRow>& rows) {
  auto layer = store.create_layer(name, kind);
  if (!layer) {
    std::cerr << "create layer: " << layer.error().display() << "\n";
    return false;
  }
  auto write = korv::SourceFileWrite::begin(store, korv::NewSourceFile{"fixture.csv", "fixture.csv", *layer, {}, {}},
                                            kind);
  if (!write) {
    std::cerr << "begin: " << write.error().display() << "\n";
    return false;
  }
  for (const korv::LayerRow& row : rows) {
    if (auto pushed = write->sink().push_row(row); !pushed) {
      std::cerr << "push: " << pushed.error().display() << "\n";
      return false;
    }
  }
  // Commit consumes the write, so no row can be pushed after it.
  if (auto done = std::move(*write).commit(); !done) {
    std::cerr << "commit: " << done.error().display() << "\n";
    return false;
  }
  return true;
}

// All points share one fixed time, which keeps the project the same from run to run.
korv::SensorPointRecord point(double lat, double lon, double value, std::string extras) {
  korv::SensorPointRecord record;
  record.lat = lat;
  record.lon = lon;
  record.ts_ms = 1700000000000;
  record.value = value;
  record.extras = std::move(extras);
  return record;
}

// Only the position, speed and direction are set; the other fields keep their defaults, so unlike
// point it assigns no time.
korv::WindSampleRecord sample(double lat, double lon, double speed, double direction) {
  korv::WindSampleRecord record;
  record.lat = lat;
  record.lon = lon;
  record.speed_ms = speed;
  record.direction_deg = direction;
  return record;
}

// Plumes are added one by one as drawn shapes and not through a source file write, so shapes added
// before a failure are not undone here.
bool write_plumes(const korv::ProjectStore& store, std::string_view name) {
  auto layer = store.create_layer(name, korv::LayerKind::Plumes);
  if (!layer) {
    std::cerr << "create layer: " << layer.error().display() << "\n";
    return false;
  }
  for (const korv::PlumeRow& shape : korv::testing::run_survey_shapes()) {
    if (auto added = store.add_drawn_plume(*layer, shape); !added) {
      std::cerr << "plume shape: " << added.error().display() << "\n";
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // Wrong usage exits with 2, while a store that fails to open or a failed write exits with 1, so
  // a calling script can tell them apart.
  if (argc != 2) {
    std::cerr << "usage: korvel-fixture-project DIR\n";
    return 2;
  }
  auto store = korv::ProjectStore::open(argv[1]);
  if (!store) {
    std::cerr << "open: " << store.error().display() << "\n";
    return 1;
  }
  const std::vector<korv::SensorPointRecord> survey = korv::testing::run_survey_rows();
  // The order of these calls gives the layers their ids, so a new layer belongs at the end. The &&
  // stops at the first failure, and layers written before it stay in the folder. The survey
  // records are copied into a vector of LayerRow because write_layer takes rows of every kind.
  const bool written =
      write_layer(*store, "S", korv::LayerKind::Sensor,
                  {point(47.0, 8.0, 1.5, R"({"gas":"ch4"})"), point(47.001, 8.001, 2.5, R"({"gas":"ch4","q":1})"),
                   point(47.002, 8.002, 3.5, R"({"note":"x"})")}) &&
      write_layer(*store, "W", korv::LayerKind::Wind, {sample(47.0, 8.0, 3.0, 90.0), sample(47.01, 8.01, 4.0, 180.0)}) &&
      write_layer(*store, "Survey", korv::LayerKind::Sensor, std::vector<korv::LayerRow>(survey.begin(), survey.end())) &&
      write_plumes(*store, "Plumes");
  return written ? 0 : 1;
}

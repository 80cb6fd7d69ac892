// The layer export against plain references measured in the same run:
// - CSV of a sensor layer of KORV_BENCH_ROWS points (default 1 M: serpentine
//   lines, float-widened measurements, 10 % of rows with about 100 bytes of
//   extras) through layer_export_job (read, format, write, rename), against
//   writing the same bytes, read into memory first, with stdio and a 64 KiB
//   buffer into the same folder (target: at least 0.1x its speed);
// - peak memory of that export against one of a tenth of the rows, each in a
//   fresh process (target: at most 16 MiB more);
// - KML of 10 k polygons of 200 vertices (some with holes, some
//   MultiPolygons) against ogr2ogr -f KML of the same polygons from a
//   GeoPackage made beforehand (target: at most 1.0x its wall time).

#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/commands/export/layer_export.hpp"
#include "app/state.hpp"
#include "bench/bench_folder.hpp"
#include "bench/bench_project.hpp"
#include "bench/rings.hpp"
#include "core/json_write.hpp"
#include "storage/ingest_sink.hpp"

namespace {

using namespace korv;
namespace fs = std::filesystem;
using bench::env_count;
using bench::open_or_die;
using bench::seconds;

// Rounds to 32 bits and widens again, as a float reading looks once held in a double: 1.9 becomes
// 1.899999976..., so the export has long decimals to format rather than short ones.
double widened(double value) { return static_cast<double>(static_cast<float>(value)); }

// Serpentine survey lines over about 0.05° square.
SensorPointRecord survey_point(std::size_t i, std::size_t count) {
  // At least one point a line, so that counts under 250 do not divide by zero. A million points
  // give 250 lines of 4000, and a tenth of that 250 lines of 400 over the same area.
  const std::size_t per_line = std::max<std::size_t>(count / 250, 1);
  const std::size_t line = i / per_line;
  const std::size_t along = line % 2 == 0 ? i % per_line : per_line - 1 - i % per_line;
  SensorPointRecord point;
  point.lat = 51.0 + static_cast<double>(line) * 2e-4;
  point.lon = 7.0 + static_cast<double>(along) * (0.05 / static_cast<double>(per_line));
  point.ts_ms = 1'700'000'000'000 + static_cast<std::int64_t>(i) * 100;
  point.value = widened(1.9 + static_cast<double>(i % 97) * 0.0137);
  point.altitude = widened(30.0 + static_cast<double>(i % 13) * 0.31);
  point.heading = widened(static_cast<double>(i % 360) + 0.25);
  point.ground_speed = widened(12.0 + static_cast<double>(i % 7) * 0.11);
  if (i % 10 == 0) {
    point.extras = R"({"sensor_status":"OK","laser_power_mw":)" + std::to_string(i % 50) +
                   R"(,"reflectance":0.734,"note":"survey line )" + std::to_string(line) + R"("})";
  }
  return point;
}

// Creates the layer, streams its points through one source file write and commits at the end. A
// failure to begin, push or commit throws, so a benchmark does not go on with a partly filled
// layer.
LayerId write_sensor_layer(ProjectStore& store, const std::string& name, std::size_t rows) {
  const LayerId layer = *store.create_layer(name, LayerKind::Sensor);
  auto write = SourceFileWrite::begin(store, NewSourceFile{"/bench/s.csv", "s.csv", layer, {}, {}},
                                      LayerKind::Sensor);
  if (!write) throw std::runtime_error(write.error().display());
  for (std::size_t i = 0; i < rows; ++i) {
    if (auto pushed = write->sink().push_row(survey_point(i, rows)); !pushed) {
      throw std::runtime_error(pushed.error().display());
    }
  }
  // commit is called on an rvalue: `write` is given up here and must not be used afterwards.
  if (auto done = std::move(*write).commit(); !done) throw std::runtime_error(done.error().display());
  return layer;
}

// 10 k polygons: every fifth with a hole, every seventh a MultiPolygon of two.
LayerId write_boundary_layer(ProjectStore& store, std::size_t count, std::string& geojson) {
  // Besides filling the layer, the loop below spells the same polygons as GeoJSON into `geojson`,
  // from which main has ogr2ogr make its input. A change of shape must reach both outputs or the
  // two KML timings no longer compare.
  const LayerId layer = *store.create_layer("areas", LayerKind::Boundaries);
  auto write = SourceFileWrite::begin(store, NewSourceFile{"/bench/a.kml", "a.kml", layer, {}, {}},
                                      LayerKind::Boundaries);
  if (!write) throw std::runtime_error(write.error().display());
  geojson = R"({"type":"FeatureCollection","features":[)";
  for (std::size_t i = 0; i < count; ++i) {
    // A grid 100 wide with 0.01 degree steps: feature 205 is centred on 7.05, 51.02. An outline
    // reaches 0.004 from its centre, so neighbours stay apart.
    const double cx = 7.0 + static_cast<double>(i % 100) * 0.01;
    const double cy = 51.0 + static_cast<double>(i / 100) * 0.01;
    std::vector<PolygonRings> polygons = {{bench::circle(cx, cy, 0.004, 199)}};
    // The hole is a further ring of the first polygon, while the second polygon below is an entry
    // of its own. Features divisible by 35, 0 included, have both.
    if (i % 5 == 0) polygons[0].push_back(bench::circle(cx, cy, 0.001, 199));
    if (i % 7 == 0) polygons.push_back({bench::circle(cx + 0.005, cy, 0.0005, 199)});
    BoundaryFeature feature;
    // The layer gets a plain Polygon where there is one and a MultiPolygon where there are two;
    // the GeoJSON below writes MultiPolygon for both cases.
    feature.geom_wkb = polygons.size() == 1 ? encode_wkb_polygon(polygons[0])
                                            : encode_wkb_multipolygon(polygons);
    feature.name = "area " + std::to_string(i);
    feature.min_lat = cy - 0.004;
    feature.max_lat = cy + 0.004;
    feature.min_lon = cx - 0.004;
    // The eastern edge covers the second polygon, centred 0.005 east with a radius of 0.0005. The
    // same box is used for features without one.
    feature.max_lon = cx + 0.0055;
    if (auto pushed = write->sink().push_row(feature); !pushed) {
      throw std::runtime_error(pushed.error().display());
    }
    geojson += i == 0 ? "" : ",";
    geojson += R"({"type":"Feature","properties":{"name":")" + *feature.name +
               R"("},"geometry":{"type":"MultiPolygon","coordinates":[)";
    // Three nested levels: polygons, their rings, the vertices of a ring. A comma goes before all
    // but the first item of a level, and x, the longitude, comes first as GeoJSON has it.
    for (std::size_t p = 0; p < polygons.size(); ++p) {
      geojson += p == 0 ? "[" : ",[";
      for (std::size_t r = 0; r < polygons[p].size(); ++r) {
        geojson += r == 0 ? "[" : ",[";
        for (std::size_t v = 0; v < polygons[p][r].size(); ++v) {
          if (v > 0) geojson += ',';
          geojson += '[' + json::plain_number(polygons[p][r][v].x) + ',' +
                     json::plain_number(polygons[p][r][v].y) + ']';
        }
        geojson += ']';
      }
      geojson += ']';
    }
    // Closes the coordinates, the geometry and the feature, in that order.
    geojson += "]}}";
  }
  geojson += "]}";
  if (auto done = std::move(*write).commit(); !done) throw std::runtime_error(done.error().display());
  return layer;
}

// Throws on failure, so that an export which stopped early is not taken for a fast one. Returns
// the job's row count.
std::uint64_t export_layer(AppState& state, LayerId layer, const char* format, const fs::path& out) {
  auto rows = layer_export_job(state, layer, format, out.string());
  if (!rows) throw std::runtime_error(rows.error().display());
  return *rows;
}

// The same bytes through stdio with a 64 KiB buffer, a line at a time.
void stdio_write(const std::string& bytes, const fs::path& out) {
  std::FILE* file = std::fopen(out.c_str(), "w");
  std::vector<char> buffer(65536);
  // setvbuf has to come before the first write, and the buffer must outlive fclose, which still
  // flushes from it; the vector lives to the end of the function.
  std::setvbuf(file, buffer.data(), _IOFBF, buffer.size());
  std::size_t start = 0;
  while (start < bytes.size()) {
    std::size_t end = bytes.find('\n', start);
    // The newline belongs to its line, and a last line without one runs to the end: "ab\nc" is
    // written as 3 bytes and then 1.
    end = end == std::string::npos ? bytes.size() : end + 1;
    std::fwrite(bytes.data() + start, 1, end - start, file);
    start = end;
  }
  std::fclose(file);
}

// Linux keeps the peak resident size in the VmHWM line, in KiB. Skipping the six characters of the
// label leaves strtol the blanks and the number; it stops at the unit. Without such a line the
// result is 0.
long peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

// A fresh process of this program exports one layer and prints its peak.
long export_peak_in_child(const char* self, const fs::path& project, LayerId layer, const fs::path& out) {
  // Matches what main tests for: with the program name these make five arguments, --peak second,
  // then project, layer id and output file.
  const std::string command = std::string(self) + " --peak '" + project.string() + "' " +
                              std::to_string(layer.value) + " '" + out.string() + "'";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  long kib = 0;
  // A child that could not be started or printed no number gives -1. pclose then waits for it to
  // end, so two measured exports do not overlap.
  if (pipe == nullptr || std::fscanf(pipe, "%ld", &kib) != 1) kib = -1;
  if (pipe != nullptr) ::pclose(pipe);
  return kib;
}

// The child's side of export_peak_in_child: opens the project itself, exports one layer as CSV and
// prints its peak. The parent scans the first thing on standard output as a number, so nothing may
// be printed before it.
int peak_main(const char* project, const char* layer, const char* out) {
  auto state = new_app_state(fs::temp_directory_path());
  if (!set_active_project(*state, ActiveProject{project, open_or_die(project)})) return 1;
  export_layer(*state, LayerId{std::strtoll(layer, nullptr, 10)}, "csv", out);
  std::printf("%ld\n", peak_rss_kib());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Must come before the setup below: a child that went on would build its own folder and layers,
  // and its peak would include making them.
  if (argc == 5 && std::string(argv[1]) == "--peak") return peak_main(argv[2], argv[3], argv[4]);
  const std::size_t rows = env_count("KORV_BENCH_ROWS", 1'000'000);
  bench::BenchFolder folder("export-bench");
  const fs::path project = folder.path() / "project";
  LayerId large{}, small{}, areas{};
  std::string geojson;
  {
    // The store lives in this block alone and is gone before the project is opened again as the
    // state's open one.
    ProjectStore store = open_or_die(project);
    large = write_sensor_layer(store, "large", rows);
    small = write_sensor_layer(store, "small", rows / 10);
    areas = write_boundary_layer(store, 10'000, geojson);
  }
  auto state = new_app_state(folder.path());
  if (!set_active_project(*state, ActiveProject{project, open_or_die(project)})) return 1;

  const fs::path csv = folder.path() / "large.csv";
  export_layer(*state, large, "csv", csv);  // warms the page cache
  // Writes to the same path as the warm-up, so the timed run replaces an existing file.
  const double export_s = seconds([&] { export_layer(*state, large, "csv", csv); });
  std::string bytes;
  {
    std::ifstream in(csv, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    bytes = all.str();
  }
  const double stdio_s = seconds([&] { stdio_write(bytes, folder.path() / "plain.csv"); });
  const double mb = static_cast<double>(bytes.size()) / 1e6;
  // With equal bytes on both sides the speed ratio is stdio time over export time: 0.2 s against 1
  // s prints 0.20.
  std::printf("csv: %zu rows, %.1f MB; export %.3f s (%.1f MB/s, %.0f rows/s, lock held %.3f s); "
              "stdio %.3f s (%.1f MB/s); speed ratio %.2f (target >= 0.10)\n",
              rows, mb, export_s, mb / export_s, static_cast<double>(rows) / export_s, export_s,
              stdio_s, mb / stdio_s, stdio_s / export_s);

  // Both children carry the same fixed cost of program and store, which the subtraction takes out:
  // 50000 and 60000 KiB print a growth of 9.8 MiB.
  const long small_kib = export_peak_in_child(argv[0], project, small, folder.path() / "s.csv");
  const long large_kib = export_peak_in_child(argv[0], project, large, folder.path() / "l.csv");
  std::printf("memory: peak %ld KiB for %zu rows, %ld KiB for %zu rows; growth %.1f MiB (target <= 16)\n",
              small_kib, rows / 10, large_kib, rows, static_cast<double>(large_kib - small_kib) / 1024.0);

  const fs::path gpkg = folder.path() / "areas.gpkg";
  {
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before ogr2ogr reads it.
    std::ofstream(folder.path() / "areas.geojson") << geojson;
  }
  const std::string make_gpkg = "ogr2ogr -f GPKG '" + gpkg.string() + "' '" +
                                (folder.path() / "areas.geojson").string() + "' 2>/dev/null";
  if (std::system(make_gpkg.c_str()) != 0) {
    std::printf("kml: ogr2ogr not available, no reference\n");
  }
  const double kml_s = seconds([&] { export_layer(*state, areas, "kml", folder.path() / "areas.kml"); });
  const std::string ogr = "ogr2ogr -f KML '" + (folder.path() / "ogr.kml").string() + "' '" +
                          gpkg.string() + "' 2>/dev/null";
  // Wall time of the whole command, the start of the shell and of ogr2ogr included, while the
  // export above runs inside this process.
  const double ogr_s = seconds([&] { (void)std::system(ogr.c_str()); });
  std::printf("kml: 10000 polygons; export %.3f s, ogr2ogr %.3f s; time ratio %.2f (target <= 1.0)\n",
              kml_s, ogr_s, kml_s / ogr_s);
  return 0;
}

// The layer list against its bare statements through the sqlite3 C API
// (limit 1.15x), and the peak of live heap bytes while the point view of a
// cached layer is answered through the command bus, against the reply's size
// (limit 2.5x). KORV_BENCH_POINTS sets the points of each of the 20 sensor
// layers (default 50,000; the full run uses 1,000,000), KORV_BENCH_SHAPES the
// boundary features (default 2,000; full run 10,000).

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/bus.hpp"
#include "app/commands/layers/layer_commands.hpp"
#include "app/commands/layers/layer_info.hpp"
#include "bench/bench_app.hpp"
#include "bench/heap_counter.hpp"
#include "bench/ratio_reporter.hpp"
#include "bench/rings.hpp"
#include "bench/silent_shell.hpp"
#include "ingest/wkb/wkb.hpp"
#include "storage/ingest_sink.hpp"
#include "storage/layer_row.hpp"
#include "storage/project_store.hpp"

namespace {

using namespace korv;

// Times layer_list beside hand-written SQL that reads the same kind of data, then measures the
// heap used for one large reply. Both benchmarks share one generated project, built by the first
// call to project() and removed at exit; the SQL side opens its database file a second time, read
// only. The heap figure follows the benchmarks: the layer record is loaded first, a request goes
// through a command bus over the same state, and a promise hands back the reply's size.
std::size_t env_count(const char* name, std::size_t fallback) {
  const char* text = std::getenv(name);
  // An unset variable gives the fallback; text that does not start with a number gives 0.
  return text != nullptr ? std::strtoull(text, nullptr, 10) : fallback;
}

constexpr int kSensorLayers = 20;

using bench::circle;

// Row and kind are chosen separately by the caller and must agree: SensorPointRecord with Sensor,
// BoundaryFeature with Boundaries. An error throws, so a half-filled project never reaches the
// benchmarks.
template <class Row>
void write_file(const ProjectStore& store, LayerId layer, LayerKind kind,
                const std::vector<Row>& rows) {
  NewSourceFile file{"/bench/survey.csv", "survey.csv", layer, std::string_view("falcon-plus"),
                     std::nullopt};
  auto write = SourceFileWrite::begin(store, file, kind);
  if (!write) throw std::runtime_error(write.error().display());
  for (const Row& row : rows) {
    if (!write->sink().push_row(row)) throw std::runtime_error("push");
  }
  // The commit is called on an rvalue, so write is spent afterwards. A throw while pushing rows
  // leaves the function without reaching it.
  if (!std::move(*write).commit()) throw std::runtime_error("commit");
}

// 20 sensor layers, a boundaries layer whose names are blank but the last.
struct Project {
  std::filesystem::path dir;
  std::shared_ptr<AppState> state;

  Project() {
    dir =
        std::filesystem::temp_directory_path() / ("korv-layer-bench-" + std::to_string(::getpid()));
    // Clears what an earlier process with the same id may have left, so the project starts empty.
    std::filesystem::remove_all(dir);
    state = new_app_state(dir / "app-data");
    auto store = ProjectStore::open(dir / "project");
    if (!store) throw std::runtime_error(store.error().display());
    const std::size_t points = env_count("KORV_BENCH_POINTS", 50'000);
    for (int layer_number = 0; layer_number < kSensorLayers; ++layer_number) {
      const LayerId layer =
          *store->create_layer("survey " + std::to_string(layer_number), LayerKind::Sensor);
      std::vector<SensorPointRecord> rows(points);
      for (std::size_t i = 0; i < points; ++i) {
        rows[i].lat = 48.0 + std::sin(i * 1e-3) * 0.013 + i * 1.7e-9;
        rows[i].lon = 11.0 + std::cos(i * 7e-4) * 0.019;
        // Rows 0, 50, 100 and so on stay without a value. The others run from 1.8 to just under
        // 4.8: row 10 has 3.7 mod 3 = 0.7, giving 2.5.
        if (i % 50 != 0) rows[i].value = 1.8 + std::fmod(i * 0.37, 3.0);
      }
      write_file(*store, layer, LayerKind::Sensor, rows);
    }
    const LayerId boundaries = *store->create_layer("fields", LayerKind::Boundaries);
    const std::size_t shapes = env_count("KORV_BENCH_SHAPES", 2'000);
    std::vector<BoundaryFeature> features(shapes);
    for (std::size_t i = 0; i < shapes; ++i) {
      features[i].geom_wkb =
          encode_wkb_polygon(std::vector<Ring>{circle(11.0 + i * 1e-4, 48.0, 0.01, 199)});
      features[i].name =
          i + 1 == shapes ? std::optional<std::string>("Field") : std::optional<std::string>("  ");
      // The box is written out by hand to fit the circle above, centre plus and minus 0.01:
      // feature 100 has its centre at longitude 11.01 and a box from 11.00 to 11.02. Changing the
      // circle's centre or radius means changing these four lines too.
      features[i].min_lat = 47.99;
      features[i].max_lat = 48.01;
      features[i].min_lon = 10.99 + i * 1e-4;
      features[i].max_lon = 11.01 + i * 1e-4;
    }
    write_file(*store, boundaries, LayerKind::Boundaries, features);
    // Comes last because the store is moved away here, and the layers above are created and filled
    // through it.
    bench::activate_or_die(*state, dir / "project", std::move(*store));
  }
  ~Project() { std::filesystem::remove_all(dir); }
};

Project& project() {
  static Project made;
  return made;
}

void BM_LayerList(benchmark::State& state) {
  // Fetched before the loop, so building the project is not part of the measured time.
  Project& p = project();
  for (auto _ : state) {
    auto listed = layer_list(*p.state);
    if (!listed) state.SkipWithError("layer_list failed");
    benchmark::DoNotOptimize(listed);
  }
}
BENCHMARK(BM_LayerList)->Unit(benchmark::kMillisecond);

struct Bare {
  sqlite3* db = nullptr;
  sqlite3_stmt* layers = nullptr;
  sqlite3_stmt* count = nullptr;
  sqlite3_stmt* count_features = nullptr;
  sqlite3_stmt* files = nullptr;
  sqlite3_stmt* names = nullptr;
};

void BM_LayerListBareStatements(benchmark::State& state) {
  Project& p = project();
  // The statements are prepared once and reused, so the loop pays for binding, stepping and
  // resetting but not for compiling SQL.
  Bare bare;
  sqlite3_open_v2((p.dir / "project" / "project.db").c_str(), &bare.db, SQLITE_OPEN_READONLY,
                  nullptr);
  // The loop reads columns 0 and 2 by position, so id and kind must keep their places in this
  // list.
  sqlite3_prepare_v2(bare.db, "SELECT id, name, kind, visible, style_json FROM layer ORDER BY id",
                     -1, &bare.layers, nullptr);
  sqlite3_prepare_v2(bare.db, "SELECT COUNT(*) FROM sensor_point WHERE layer_id = ?", -1,
                     &bare.count, nullptr);
  sqlite3_prepare_v2(bare.db, "SELECT COUNT(*) FROM boundary_feature WHERE layer_id = ?", -1,
                     &bare.count_features, nullptr);
  sqlite3_prepare_v2(bare.db,
                     "SELECT template_id FROM source_file WHERE layer_id = ? ORDER BY file_idx", -1,
                     &bare.files, nullptr);
  sqlite3_prepare_v2(bare.db, "SELECT name FROM boundary_feature WHERE layer_id = ? ORDER BY idx",
                     -1, &bare.names, nullptr);
  for (auto _ : state) {
    std::size_t seen = 0;
    while (sqlite3_step(bare.layers) == SQLITE_ROW) {
      const std::int64_t id = sqlite3_column_int64(bare.layers, 0);
      // Copied into a string so that the comparisons below compare text and not pointers.
      const std::string kind = reinterpret_cast<const char*>(sqlite3_column_text(bare.layers, 2));
      // The kind picks both inner statements: boundary layers count features and read names, the
      // others count points and read the files' template ids.
      sqlite3_stmt* count = kind == "boundaries" ? bare.count_features : bare.count;
      sqlite3_bind_int64(count, 1, id);
      // COUNT without grouping gives exactly one row, also for an empty layer, so one step is
      // enough.
      sqlite3_step(count);
      seen += static_cast<std::size_t>(sqlite3_column_int64(count, 0));
      // A statement that has been stepped must be reset before it can be bound again; without this
      // the next layer's id would be refused.
      sqlite3_reset(count);
      sqlite3_stmt* detail = kind == "boundaries" ? bare.names : bare.files;
      sqlite3_bind_int64(detail, 1, id);
      while (sqlite3_step(detail) == SQLITE_ROW) seen += sqlite3_column_bytes(detail, 0);
      // Summing the byte lengths above makes each row count towards the result: a name of two
      // spaces adds 2 and NULL adds 0.
      sqlite3_reset(detail);
    }
    // Rewinds the outer query so that the next iteration starts again at the first layer.
    sqlite3_reset(bare.layers);
    benchmark::DoNotOptimize(seen);
  }
  // Statements are finalized before the connection closes, since sqlite3_close refuses while one
  // is still open.
  for (sqlite3_stmt* statement :
       {bare.layers, bare.count, bare.count_features, bare.files, bare.names})
    sqlite3_finalize(statement);
  sqlite3_close(bare.db);
}
BENCHMARK(BM_LayerListBareStatements)->Unit(benchmark::kMillisecond);

using bench::SilentShell;

// One answer of the point view through the bus, with the layer's record
// already cached: the peak of live bytes above the start against the reply.
void print_point_view_peak() {
  Project& p = project();
  // Loading happens before the peak is restarted, so building the record is not charged to the
  // reply. If it fails, no figure is printed.
  if (!load_layer_info(*p.state, LayerId{1})) return;
  ManagedStates states;
  states.manage(p.state);
  CommandBus bus(std::make_shared<SilentShell>(), CommandTable(product_command_rows()),
                 std::move(states), std::make_shared<Runtime>());
  std::promise<std::size_t> reply_bytes;
  // Taken after the bus is built, so its tables and runtime belong to the baseline and not to the
  // peak.
  const std::size_t start = bench::heap::restart_peak();
  dispatch_request(
      bus, Request{"layer_sensor_points_geojson", JsonPayload{R"({"layerId":1})"},
                   Responder([&](Reply reply) { reply_bytes.set_value(reply.json.size()); })});
  // Waits until the responder has run, so the peak read next covers the whole answer. The
  // responder refers to the promise above, which must live until then.
  const std::size_t reply = reply_bytes.get_future().get();
  const double peak = static_cast<double>(bench::heap::peak_above(start));
  std::printf("BENCH point view peak heap %.1f MB for a reply of %.1f MB: ratio %.2f (limit 2.5)\n",
              peak / 1e6, reply / 1e6, peak / static_cast<double>(reply));
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  korv::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  korv::bench::print_ratio(reporter, "BM_LayerList", "BM_LayerListBareStatements", "1.15");
  print_point_view_peak();
  benchmark::Shutdown();
  return 0;
}

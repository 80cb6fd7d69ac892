// Row writer throughput against bare SQLite doing the same two inserts, and
// the memory of the point columns. Run on demand; prints ratios.

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_folder.hpp"
#include "bench/sqlite_floor.hpp"
#include "core/sensor_columns.hpp"
#include "storage/extras_codec.hpp"
#include "storage/ingest_sink.hpp"
#include "storage/project_store.hpp"

namespace korv {
namespace {

// Read afresh on each call, so both benchmarks and print_column_bytes work with the same count as
// long as the environment stays unchanged.
std::size_t row_count() {
  const char* text = std::getenv("KORV_BENCH_ROWS");
  return text ? std::strtoull(text, nullptr, 10) : 1'000'000;
}

// Survey lines: back and forth over a field, one reading every 100 ms.
std::vector<SensorPointRecord> survey_rows(std::size_t count) {
  std::vector<SensorPointRecord> rows(count);
  for (std::size_t i = 0; i < count; ++i) {
    const double along = static_cast<double>(i % 2000) * 1e-5;
    // The integer division comes before the cast, so all 2000 readings of a line share one
    // latitude.
    const double line = static_cast<double>(i / 2000) * 2e-4;
    SensorPointRecord& row = rows[i];
    row.lat = 51.0 + line;
    row.lon = 7.0 + ((i / 2000) % 2 ? 0.02 - along : along);
    row.ts_ms = 1'700'000'000'000 + static_cast<std::int64_t>(i) * 100;
    row.value = 1.9 + static_cast<double>(i % 97) * 0.01;
    row.altitude = 30.0 + static_cast<double>(i % 13);
    row.alt_ttf = 29.5;
    row.pitch = 0.5;
    row.roll = -0.25;
    row.heading = static_cast<double>(i % 360);
    row.ground_speed = 4.2;
    // Adding 900 keeps the fraction at three digits, so quality runs from 0.900 to 0.999. The
    // changing fields make neighbouring texts differ.
    row.extras = R"({"sensor_id":"MX-)" + std::to_string(i % 7) + R"(","status":"ok","quality":0.)" +
                 std::to_string(900 + i % 100) + R"(,"raw_ppm":)" + std::to_string(i % 5000) +
                 R"(,"gps_fix":"rtk","note":"line )" + std::to_string(i / 2000) + R"("})";
  }
  return rows;
}

using bench::BenchFolder;

// Carried from the benchmarks to main, which prints after the run. Zero means that the benchmark
// did not run, for instance because a filter left it out.
double g_sink_seconds = 0;
double g_reference_seconds = 0;
std::size_t g_mirror_bytes = 0;

ProjectStore fresh_store(const std::filesystem::path& dir) { return std::move(*ProjectStore::open(dir)); }

void BM_SinkWriteProtocol(benchmark::State& state) {
  const auto rows = survey_rows(row_count());
  for (auto _ : state) {
    BenchFolder dir("sink-bench");
    ProjectStore store = fresh_store(dir.path());
    const LayerId layer = *store.create_layer("bench", LayerKind::Sensor);
    // The clock starts after the folder, store and layer exist. The library's own time includes
    // that setup, so the counter and the final ratio use this span instead.
    const auto start = std::chrono::steady_clock::now();
    auto write = SourceFileWrite::begin(store, {"survey.csv", "survey.csv", layer, {}, {}},
                                        LayerKind::Sensor);
    // The result of each write is dropped to keep the loop tight; the comparison of row_count
    // after the commit is what reveals lost rows.
    for (const auto& row : rows) (void)write->sink().write_sensor_row(row);
    // The commit belongs to the timed span, as the reference's transaction also ends inside its
    // own.
    auto inserted = std::move(*write).commit();
    g_sink_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    g_mirror_bytes = inserted->columns->capacity_bytes();
    if (inserted->row_count != rows.size()) state.SkipWithError("rows missing");
  }
  state.counters["rows_per_s"] = static_cast<double>(rows.size()) / g_sink_seconds;
}

// The same rows through the same inserts as the ingest's raw-SQLite floor.
void BM_BareSqliteReference(benchmark::State& state) {
  std::vector<bench::PrebuiltRow> prebuilt;
  prebuilt.reserve(row_count());
  // Extras are encoded before the clock starts, so the reference pays for inserts alone while the
  // sink's time includes whatever it does with the text. Encoding has to come before the reset,
  // and both before the row is moved away.
  for (SensorPointRecord& row : survey_rows(row_count())) {
    std::vector<std::byte> extras = *encode_extras(*row.extras);
    row.extras.reset();  // the floor writes the encoded copy
    prebuilt.push_back({std::move(row), std::move(extras)});
  }
  for (auto _ : state) {
    BenchFolder dir("sink-bench");
    ProjectStore store = fresh_store(dir.path());  // same schema and connection settings
    const LayerId layer = *store.create_layer("bench", LayerKind::Sensor);
    // The raw handle is borrowed from the locked connection, so the lock must be held for as long
    // as db is in use.
    auto locked = store.lock_connection();
    sqlite3* db = locked->connection().handle();
    const auto start = std::chrono::steady_clock::now();
    bench::write_floor_rows(db, layer, prebuilt);
    g_reference_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  state.counters["rows_per_s"] = static_cast<double>(prebuilt.size()) / g_reference_seconds;
}

// One pass each, since a pass writes the full set of rows. With more passes the globals would keep
// only the last one's figures.
BENCHMARK(BM_BareSqliteReference)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SinkWriteProtocol)->Iterations(1)->Unit(benchmark::kMillisecond);

void print_column_bytes() {
  const std::size_t count = row_count();
  // At most 1000 distinct rows are built and then repeated, so a large count doesn't also need
  // that many full records in memory.
  const auto rows = survey_rows(std::min<std::size_t>(count, 1000));
  SensorColumns columns = SensorColumns::with_capacity(count);
  for (std::size_t i = 0; i < count; ++i) columns.push(rows[i % rows.size()], 1);
  std::printf("SensorColumns bytes/point (with_capacity): %.2f (target <= 56)\n",
              static_cast<double>(columns.capacity_bytes()) / static_cast<double>(count));
  if (g_mirror_bytes != 0) {
    std::printf("sink mirror bytes/point: %.2f\n",
                static_cast<double>(g_mirror_bytes) / static_cast<double>(count));
  }
}

}  // namespace
}  // namespace korv

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The row count cancels out of the two throughputs, which leaves reference time over sink time:
  // 7 s against 10 s gives 0.70, just on target. Both must have run, or the division would mean
  // nothing.
  if (korv::g_sink_seconds > 0 && korv::g_reference_seconds > 0) {
    std::printf("sink / bare sqlite throughput: %.2f (target >= 0.70)\n",
                korv::g_reference_seconds / korv::g_sink_seconds);
  }
  korv::print_column_bytes();
  return 0;
}

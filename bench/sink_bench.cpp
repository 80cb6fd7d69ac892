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

#include "core/sensor_columns.hpp"
#include "storage/extras_codec.hpp"
#include "storage/ingest_sink.hpp"
#include "storage/project_store.hpp"

namespace korv {
namespace {

std::size_t row_count() {
  const char* text = std::getenv("KORV_BENCH_ROWS");
  return text ? std::strtoull(text, nullptr, 10) : 1'000'000;
}

// Survey lines: back and forth over a field, one reading every 100 ms.
std::vector<SensorPointRecord> survey_rows(std::size_t count) {
  std::vector<SensorPointRecord> rows(count);
  for (std::size_t i = 0; i < count; ++i) {
    const double along = static_cast<double>(i % 2000) * 1e-5;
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
    row.extras = R"({"sensor_id":"MX-)" + std::to_string(i % 7) + R"(","status":"ok","quality":0.)" +
                 std::to_string(900 + i % 100) + R"(,"raw_ppm":)" + std::to_string(i % 5000) +
                 R"(,"gps_fix":"rtk","note":"line )" + std::to_string(i / 2000) + R"("})";
  }
  return rows;
}

// A project folder of its own, removed afterwards.
class BenchDir {
 public:
  BenchDir()
      : path_(std::filesystem::temp_directory_path() /
              ("korv-sink-bench-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()))) {
    std::filesystem::create_directories(path_);
  }
  ~BenchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

double g_sink_seconds = 0;
double g_reference_seconds = 0;
std::size_t g_mirror_bytes = 0;

ProjectStore fresh_store(const std::filesystem::path& dir) { return std::move(*ProjectStore::open(dir)); }

void BM_SinkWriteProtocol(benchmark::State& state) {
  const auto rows = survey_rows(row_count());
  for (auto _ : state) {
    BenchDir dir;
    ProjectStore store = fresh_store(dir.path());
    const LayerId layer = *store.create_layer("bench", LayerKind::Sensor);
    const auto start = std::chrono::steady_clock::now();
    auto write = SourceFileWrite::begin(store, {"survey.csv", "survey.csv", layer, {}, {}},
                                        LayerKind::Sensor);
    for (const auto& row : rows) (void)write->sink().write_sensor_row(row);
    auto inserted = std::move(*write).commit();
    g_sink_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    g_mirror_bytes = inserted->columns->capacity_bytes();
    if (inserted->row_count != rows.size()) state.SkipWithError("rows missing");
  }
  state.counters["rows_per_s"] = static_cast<double>(rows.size()) / g_sink_seconds;
}

struct PreparedRow {
  const SensorPointRecord* row;
  std::vector<std::byte> extras;
};

void bind_optional(sqlite3_stmt* statement, int index, const std::optional<double>& value) {
  if (value) {
    sqlite3_bind_double(statement, index, *value);
  } else {
    sqlite3_bind_null(statement, index);
  }
}

void BM_BareSqliteReference(benchmark::State& state) {
  const auto rows = survey_rows(row_count());
  std::vector<PreparedRow> prepared;
  prepared.reserve(rows.size());
  for (const auto& row : rows) prepared.push_back({&row, *encode_extras(*row.extras)});
  for (auto _ : state) {
    BenchDir dir;
    ProjectStore store = fresh_store(dir.path());  // same schema and connection settings
    const LayerId layer = *store.create_layer("bench", LayerKind::Sensor);
    auto locked = store.lock_connection();
    sqlite3* db = locked->connection().handle();
    const auto start = std::chrono::steady_clock::now();
    sqlite3_exec(db, "BEGIN DEFERRED", nullptr, nullptr, nullptr);
    sqlite3_exec(db,
                 ("INSERT INTO source_file (layer_id, file_idx, source_path, display_name, "
                  "row_count, ingest_ts_ms) VALUES (" + std::to_string(layer.value) +
                  ", 1, 's', 's', 0, 0)").c_str(),
                 nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_stmt* entry = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO sensor_point (layer_id, idx, file_idx, lat, lon, ts_ms, "
                       "altitude, alt_ttf, pitch, roll, heading, ground_speed, value, extras_json) "
                       "VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
                       -1, &insert, nullptr);
    sqlite3_prepare_v2(db,
                       "INSERT INTO sensor_rtree (id, min_lat, max_lat, min_lon, max_lon) "
                       "VALUES (?,?,?,?,?)",
                       -1, &entry, nullptr);
    std::int64_t idx = 0;
    for (const PreparedRow& p : prepared) {
      const SensorPointRecord& row = *p.row;
      sqlite3_bind_int64(insert, 1, layer.value);
      sqlite3_bind_int64(insert, 2, idx);
      sqlite3_bind_int64(insert, 3, 1);
      sqlite3_bind_double(insert, 4, row.lat);
      sqlite3_bind_double(insert, 5, row.lon);
      sqlite3_bind_int64(insert, 6, *row.ts_ms);
      bind_optional(insert, 7, row.altitude);
      bind_optional(insert, 8, row.alt_ttf);
      bind_optional(insert, 9, row.pitch);
      bind_optional(insert, 10, row.roll);
      bind_optional(insert, 11, row.heading);
      bind_optional(insert, 12, row.ground_speed);
      bind_optional(insert, 13, row.value);
      sqlite3_bind_blob(insert, 14, p.extras.data(), static_cast<int>(p.extras.size()),
                        SQLITE_STATIC);
      sqlite3_step(insert);
      sqlite3_reset(insert);
      sqlite3_bind_int64(entry, 1, (layer.value << 32) | idx);
      sqlite3_bind_double(entry, 2, row.lat);
      sqlite3_bind_double(entry, 3, row.lat);
      sqlite3_bind_double(entry, 4, row.lon);
      sqlite3_bind_double(entry, 5, row.lon);
      sqlite3_step(entry);
      sqlite3_reset(entry);
      ++idx;
    }
    sqlite3_finalize(insert);
    sqlite3_finalize(entry);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    g_reference_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  state.counters["rows_per_s"] = static_cast<double>(rows.size()) / g_reference_seconds;
}

BENCHMARK(BM_BareSqliteReference)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SinkWriteProtocol)->Iterations(1)->Unit(benchmark::kMillisecond);

void print_column_bytes() {
  const std::size_t count = row_count();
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
  if (korv::g_sink_seconds > 0 && korv::g_reference_seconds > 0) {
    std::printf("sink / bare sqlite throughput: %.2f (target >= 0.70)\n",
                korv::g_reference_seconds / korv::g_sink_seconds);
  }
  korv::print_column_bytes();
  return 0;
}

// Opening a project: the store against raw SQLite doing the least an open
// must, a large project against a small one, and the upgrade of an old layout
// against the bare ALTER TABLE and CREATE INDEX. Prints ratios at the end.
//
// The large project (KORV_BENCH_POINTS sensor points, 5,000,000 by default,
// with 100-byte extras) is generated once by SQL and kept beside the
// executable in store_open_cache/.

#include <benchmark/benchmark.h>

#include "bench/ratio_reporter.hpp"
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>

#include "storage/project_store.hpp"

namespace fs = std::filesystem;

namespace {

// The count also names the cache folder, so each value of KORV_BENCH_POINTS gets a generated
// project of its own.
std::int64_t point_count() {
  const char* text = std::getenv("KORV_BENCH_POINTS");
  return text ? std::atoll(text) : 5'000'000;
}

// Resolves the running executable through Linux's /proc, so the cache is found again from any
// working directory.
fs::path cache_dir() {
  return fs::read_symlink("/proc/self/exe").parent_path() / "store_open_cache";
}

// Runs all statements in the string and stops at the first that fails. SQLite allocates the
// message, so it is copied into a std::string before being freed and thrown.
void exec_or_throw(sqlite3* db, const std::string& sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    std::string text = message ? message : "?";
    sqlite3_free(message);
    throw std::runtime_error(text);
  }
}

// The caller owns the handle and closes it with sqlite3_close_v2. The path is made absolute before
// it is turned into a URI.
sqlite3* raw_open(const fs::path& database) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(korv::database_uri(fs::absolute(database)).c_str(), &db,
                      korv::kProjectOpenFlags, nullptr) != SQLITE_OK) {
    throw std::runtime_error("cannot open " + database.string());
  }
  return db;
}

void fill_points(const fs::path& dir, std::int64_t points) {
  // Opening the store creates the schema. The temporary store is destroyed at the end of this
  // condition, so it is closed before the raw connection opens the same file.
  if (!korv::ProjectStore::open(dir)) throw std::runtime_error("cannot create project");
  sqlite3* db = raw_open(dir / "project.db");
  // The recursive query counts from 0 to points - 1 and feeds a single INSERT; with 5,000,000
  // points the latitudes run from 52.0 to just under 52.5. The source_file and sensor_point
  // inserts name no columns, so their values must follow the order of the table's columns and
  // change whenever the schema does. One transaction with synchronous off keeps the generation
  // short.
  exec_or_throw(db,
                "PRAGMA synchronous=OFF;"
                "BEGIN;"
                "INSERT INTO layer (id, name, kind, created_at_ms, updated_at_ms) "
                "VALUES (1, 'Survey', 'sensor', 0, 0);"
                "INSERT INTO source_file VALUES (1, 1, '/data/a.csv', 'a.csv', NULL, NULL, " +
                    std::to_string(points) +
                    ", 0);"
                    "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < " +
                    std::to_string(points) +
                    ") INSERT INTO sensor_point SELECT 1, i, 1, 52.0 + i * 1e-7, 4.0 + i * 1e-7, "
                    "i * 100, 30.0, NULL, 0.1, 0.2, 90.0, 5.0, (i % 1000) * 0.01, "
                    "randomblob(100) FROM n;"
                    "COMMIT;");
  sqlite3_close_v2(db);
}

// The same project in the layout before alt_ttf and idx_sensor_agg.
void make_old_layout(const fs::path& current, const fs::path& old) {
  fs::create_directories(old);
  // Only the main database file is copied. This relies on fill_points having closed its last
  // connection, which moves the write-ahead log into project.db.
  fs::copy_file(current / "project.db", old / "project.db", fs::copy_options::overwrite_existing);
  sqlite3* db = raw_open(old / "project.db");
  // The index goes first, because SQLite refuses to drop a column that an index still uses. The
  // version is set back so that the next open sees an old project, and the checkpoint moves these
  // changes into project.db, the only file on_fresh_copy takes along.
  exec_or_throw(db,
                "DROP INDEX idx_sensor_agg;"
                "ALTER TABLE sensor_point DROP COLUMN alt_ttf;"
                "UPDATE project_meta SET value = '1' WHERE key = 'schema_version';"
                "PRAGMA wal_checkpoint(TRUNCATE);");
  sqlite3_close_v2(db);
}

struct Projects {
  fs::path large;
  fs::path small;
  fs::path old_layout;
  fs::path scratch;
};

const Projects& projects() {
  // Built on the first call and reused afterwards. main makes that call before the benchmarks
  // start, so generation falls into no timing.
  static const Projects cached = [] {
    const std::int64_t points = point_count();
    const fs::path root = cache_dir() / ("points_" + std::to_string(points));
    Projects result{root / "large", root / "small", root / "old", root / "scratch"};
    // The marker is written last. An interrupted generation leaves no marker, so the next run
    // deletes the partial files and starts again.
    if (!fs::exists(root / "ready")) {
      fs::remove_all(root);
      std::fprintf(stderr, "generating %lld points once under %s ...\n",
                   static_cast<long long>(points), root.c_str());
      fill_points(result.large, points);
      fill_points(result.small, 1000);
      make_old_layout(result.large, result.old_layout);
      // The file stays empty; its existence is all that is checked.
      std::FILE* marker = std::fopen((root / "ready").c_str(), "w");
      if (marker) std::fclose(marker);
      // Let the written gigabytes reach the disk before anything is timed.
      ::sync();
    }
    fs::create_directories(result.scratch);
    return result;
  }();
  return cached;
}

// The store is destroyed on return, so the measured time covers closing as well as opening.
// open_reference closes its handle too.
void open_store(const fs::path& dir) {
  auto store = korv::ProjectStore::open(dir);
  if (!store) throw std::runtime_error(store.error().display());
}

// The least an open must do, through SQLite alone.
void open_reference(const fs::path& dir) {
  sqlite3* db = raw_open(dir / "project.db");
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, 5000);
  // The INSERT OR REPLACE makes one small write part of the reference, not just reads. The SELECT
  // statements run without a callback, so their rows are fetched and dropped.
  exec_or_throw(db,
                "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; PRAGMA foreign_keys = ON;"
                "PRAGMA mmap_size = 268435456; PRAGMA temp_store = MEMORY;"
                "SELECT value FROM project_meta WHERE key = 'schema_version';"
                "INSERT OR REPLACE INTO project_meta (key, value) VALUES ('schema_version', '2');"
                "SELECT value FROM project_meta WHERE key = 'config_snapshot';");
  sqlite3_close_v2(db);
}

void bare_alter_and_index(const fs::path& dir) {
  sqlite3* db = raw_open(dir / "project.db");
  // Undoes the two schema changes of make_old_layout in the opposite order: the column has to
  // exist before an index can name it.
  exec_or_throw(db,
                "ALTER TABLE sensor_point ADD COLUMN alt_ttf REAL;"
                "CREATE INDEX idx_sensor_agg ON sensor_point(layer_id, idx, lat, lon, value, "
                "altitude, alt_ttf, file_idx);");
  sqlite3_close_v2(db);
}

void BM_OpenLargeProject(benchmark::State& state) {
  for (auto _ : state) open_store(projects().large);
}
void BM_OpenSmallProject(benchmark::State& state) {
  for (auto _ : state) open_store(projects().small);
}
void BM_RawOpenReference(benchmark::State& state) {
  for (auto _ : state) open_reference(projects().large);
}

// Each round works on a fresh copy of the old layout; the copy is not timed.
void on_fresh_copy(benchmark::State& state, const std::function<void(const fs::path&)>& work) {
  const fs::path copy = projects().scratch / "old";
  for (auto _ : state) {
    state.PauseTiming();
    // Removing the whole folder also clears any log files the previous round left, which must not
    // be paired with a new project.db.
    fs::remove_all(copy);
    fs::create_directories(copy);
    fs::copy_file(projects().old_layout / "project.db", copy / "project.db");
    state.ResumeTiming();
    work(copy);
  }
}
void BM_UpgradeOldLayout(benchmark::State& state) { on_fresh_copy(state, open_store); }
void BM_RawAlterAndIndex(benchmark::State& state) { on_fresh_copy(state, bare_alter_and_index); }

// A fixed iteration count becomes part of the benchmark's name, as in
// BM_OpenLargeProject/iterations:20. The names looked up in main have to change together with
// these numbers.
BENCHMARK(BM_OpenLargeProject)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_OpenSmallProject)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_RawOpenReference)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_UpgradeOldLayout)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_RawAlterAndIndex)->Unit(benchmark::kMillisecond)->Iterations(2);

// Peak resident memory of `work` run alone in a child process, in KiB.
long child_peak_kib(const std::function<void()>& work) {
  const pid_t child = fork();
  if (child == 0) {
    try {
      work();
    } catch (...) {
      // _exit leaves without running exit handlers or flushing stdio, so output the parent had
      // buffered before the fork is not printed a second time.
      _exit(1);
    }
    _exit(0);
  }
  int status = 0;
  rusage usage{};
  // wait4 reports the usage of this one child, where getrusage would combine all children waited
  // for. Linux gives ru_maxrss in KiB.
  wait4(child, &status, 0, &usage);
  return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Generates or finds the cached projects up front; otherwise the first benchmark to ask for them
  // would carry the cost.
  projects();
  korv::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  // A reference that did not run has time 0 and yields 0.0 instead of a division by zero. A
  // measured benchmark that did not run also gives 0.0, so 0.00x in the output means a missing
  // result, not a fast one.
  auto ratio = [&](const char* measured, const char* reference) {
    const double base = reporter.time(reference);
    return base > 0 ? reporter.time(measured) / base : 0.0;
  };
  std::printf("store open / raw reference:        %.2fx (limit 2.0)\n",
              ratio("BM_OpenLargeProject/iterations:20", "BM_RawOpenReference/iterations:20"));
  std::printf("large open / small open:           %.2fx (limit 1.2)\n",
              ratio("BM_OpenLargeProject/iterations:20", "BM_OpenSmallProject/iterations:20"));
  std::printf("old-layout upgrade / bare ALTER:   %.2fx (limit 1.1)\n",
              ratio("BM_UpgradeOldLayout/iterations:2", "BM_RawAlterAndIndex/iterations:2"));

  // Both children are forked from the same parent and share its baseline memory, so only the
  // difference is reported: 20480 KiB against 14336 KiB prints as +6.0 MiB.
  const long store_kib = child_peak_kib([] { open_store(projects().large); });
  const long reference_kib = child_peak_kib([] { open_reference(projects().large); });
  std::printf("peak memory store open - reference: %+.1f MiB (limit +8)\n",
              static_cast<double>(store_kib - reference_kib) / 1024.0);
  benchmark::Shutdown();
  return 0;
}

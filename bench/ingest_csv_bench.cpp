// End-to-end CSV ingest by template (read, parse, write, index, commit)
// against the raw-SQLite floor on the same rows: the store's schema filled
// through prepared statements in one transaction with the values pre-built
// and the extras pre-compressed. When ogr2ogr is installed it is timed on
// the same file too. KORV_BENCH_ROWS sets the size (default 100000; the
// figures of record use 1000000 and 5000000).

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "app/commands/ingest/ingest_csv.hpp"
#include "app/shell.hpp"
#include "app/state.hpp"
#include "bench/bench_folder.hpp"
#include "bench/silent_shell.hpp"
#include "bench/sqlite_floor.hpp"
#include "ingest/template_listing.hpp"
#include "storage/project_store.hpp"

namespace korv {
namespace {

namespace fs = std::filesystem;

// Unset means 100,000 rows. The file, the row check and the printed rates all read the size here,
// so they agree.
std::size_t row_count() {
  const char* text = std::getenv("KORV_BENCH_ROWS");
  return text ? std::strtoull(text, nullptr, 10) : 100'000;
}

// survey_line prints its values in this column order; a column added here needs a value there.
constexpr const char* kHeader =
    "Date,Time,Pitch,Roll,Heading,Latitude,Longitude,Altitude,Velocity,ALT:Altitude,GAS:Methane,"
    "GAS:Status,Temp,Pressure,Humidity,Battery,GPS:Fix,GPS:Sats,HDOP,Laser:Power,Laser:Signal,"
    "Reflectance,Mode,Serial,Note\n";

// Survey lines back and forth over a field, ten readings a second.
std::string survey_line(std::size_t i) {
  char line[512];
  const double along = static_cast<double>(i % 2000) * 1e-5;
  const double across = static_cast<double>(i / 2000) * 2e-4;
  const unsigned seconds = static_cast<unsigned>(i / 10);
  std::snprintf(line, sizeof line,
                "2024/03/05,%02u:%02u:%02u.%03u,0.5,-0.25,%zu,%.7f,%.7f,%.2f,4.2,29.5,%.3f,1,21.5,"
                "1013.2,45.0,15.9,RTK,14,0.8,98.5,87.0,0.45,survey,FX-%04zu,line %zu\n",
                (seconds / 3600) % 24, (seconds / 60) % 60, seconds % 60,
                static_cast<unsigned>((i % 10) * 100), i % 360, 51.0 + across, 7.0 + along,
                30.0 + static_cast<double>(i % 13), 1.9 + static_cast<double>(i % 97) * 0.01,
                i % 10000, i / 2000);
  return line;
}

using bench::BenchFolder;

const fs::path& survey_file() {
  // Static and declared before `path`, whose initialiser uses it. The folder object thus lives as
  // long as the program, and the file is written once.
  static BenchFolder folder("ingest-bench-data");
  static const fs::path path = [] {
    fs::path file = folder.path() / "survey.csv";
    // The stream is closed when the lambda returns, so the rows are flushed before anyone gets the
    // path.
    std::ofstream out(file, std::ios::binary);
    out << kHeader;
    for (std::size_t i = 0; i < row_count(); ++i) out << survey_line(i);
    return file;
  }();
  return path;
}

const Template& falcon_plus() {
  // Takes the first built-in template, which therefore has to match kHeader. The static copy keeps
  // the returned reference valid.
  static const Template tmpl = builtin_templates()->front();
  return tmpl;
}

long max_rss_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  // On Linux this is in KiB, and it is the highest value since the process started; it does not
  // drop when memory is freed.
  return usage.ru_maxrss;
}

// Set at the end of BM_IngestCsvJob and printed by main after all benchmarks have run.
long g_ingest_peak_rss_kib = 0;

using bench::SilentShell;

void BM_IngestCsvJob(benchmark::State& state) {
  const fs::path& file = survey_file();
  for (auto _ : state) {
    // Opening a new project and layer stays outside the measured time. Each pass gets an empty
    // store, so its row count can be checked against the file.
    state.PauseTiming();
    BenchFolder project("ingest-bench-project");
    auto app_state = new_app_state(project.path() / "app-data");
    auto store = ProjectStore::open(project.path());
    const LayerId layer = *store->create_layer("survey", LayerKind::Sensor);
    (void)set_active_project(*app_state, ActiveProject{project.path(), std::move(*store)});
    state.ResumeTiming();
    auto result = ingest_csv_job(std::make_shared<SilentShell>(), app_state,
                                 {layer, file.string(), falcon_plus().name, false},
                                 [](const std::shared_ptr<Shell>&, const std::shared_ptr<AppState>&, LayerId) {});
    // A job that reports fewer rows than were written counts as a failure, so dropped rows cannot
    // pass for speed.
    if (!result || result->row_count != row_count()) state.SkipWithError("ingest failed");
    state.PauseTiming();
    (void)take_active_project(*app_state);
    // The timer has to be running again when the loop comes round, because the benchmark stops it
    // itself after the last pass.
    state.ResumeTiming();
  }
  g_ingest_peak_rss_kib = max_rss_kib();
  state.counters["rows_per_s"] =
      benchmark::Counter(static_cast<double>(row_count()), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_RawSqliteFloor(benchmark::State& state) {
  // Reading and parsing the file happens here, ahead of the loop, so the floor measures the SQLite
  // writes and not the CSV work.
  const auto prebuilt = bench::prebuilt_rows(survey_file(), falcon_plus());
  if (!prebuilt) return state.SkipWithError(prebuilt.error().c_str());
  const std::vector<bench::PrebuiltRow>& rows = *prebuilt;
  for (auto _ : state) {
    state.PauseTiming();
    BenchFolder project("ingest-bench-floor");
    auto store = ProjectStore::open(project.path());  // the same schema and settings
    const LayerId layer = *store->create_layer("survey", LayerKind::Sensor);
    // Held while the raw handle is in use. Locals are destroyed in reverse order, so the lock is
    // released before the store closes.
    auto locked = store->lock_connection();
    sqlite3* db = locked->connection().handle();
    state.ResumeTiming();
    bench::write_floor_rows(db, layer, rows);
  }
  state.counters["rows_per_s"] =
      benchmark::Counter(static_cast<double>(rows.size()), benchmark::Counter::kIsIterationInvariantRate);
}

// The ingest runs first, so that its peak RSS is read before the floor's
// prebuilt rows exist.
BENCHMARK(BM_IngestCsvJob)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
// With one iteration, the reported time is that of a single full load, and UseRealTime makes
// wall-clock time the basis of the rate.
BENCHMARK(BM_RawSqliteFloor)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// Returns 0.0 when the command fails, which callers read as "no time"; they test for more than 0
// before dividing.
double seconds_of(const std::string& command) {
  const auto start = std::chrono::steady_clock::now();
  if (std::system(command.c_str()) != 0) return 0.0;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// ogr2ogr writes rows and an R*Tree index; only where gdal-bin is installed.
double ogr2ogr_seconds() {
  if (std::system("command -v ogr2ogr >/dev/null 2>&1") != 0) return 0.0;
  BenchFolder out("ingest-bench-ogr");
  // The time includes starting the process and the shell. The paths are quoted so that spaces in
  // them do not split the arguments.
  return seconds_of("ogr2ogr -f GPKG '" + (out.path() / "out.gpkg").string() + "' '" +
                    survey_file().string() +
                    "' -oo X_POSSIBLE_NAMES=Longitude -oo Y_POSSIBLE_NAMES=Latitude >/dev/null 2>&1");
}

// Still prints the usual console table, but also keeps each time so that main can work out the
// ratios.
class TimesReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      const std::string name = run.benchmark_name();
      // Names arrive with suffixes such as "BM_IngestCsvJob/iterations:1/real_time", and the cut
      // at the slash leaves the key main looks up. The time comes in the benchmark's own unit, so
      // dividing by 1e3 gives seconds only while both are registered in milliseconds: 2500 becomes
      // 2.5.
      seconds[name.substr(0, name.find('/'))] = run.GetAdjustedRealTime() / 1e3;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> seconds;
};

}  // namespace
}  // namespace korv

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Writes the survey file up front, before any benchmark starts.
  korv::survey_file();
  korv::TimesReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  // A benchmark left out by a filter has no entry, and operator[] then yields 0; the checks below
  // skip its line instead of dividing by zero.
  const double ingest = reporter.seconds["BM_IngestCsvJob"];
  const double floor = reporter.seconds["BM_RawSqliteFloor"];
  const double rows = static_cast<double>(korv::row_count());
  // The ratio of speeds is the inverse ratio of times: 100,000 rows ingested in 2.0 s against a
  // floor of 1.7 s give 50,000 rows/s and a ratio of 0.85.
  if (ingest > 0 && floor > 0) {
    std::printf("ingest_csv %.0f rows/s; raw-SQLite floor %.0f rows/s; ratio %.2f (target >= 0.80)\n",
                rows / ingest, rows / floor, floor / ingest);
  }
  // Runs ogr2ogr after the benchmarks, so its load does not overlap with theirs. 3.0 s against an
  // ingest of 2.0 s prints 1.50.
  if (const double ogr = korv::ogr2ogr_seconds(); ogr > 0 && ingest > 0) {
    std::printf("ogr2ogr %.0f rows/s; ingest_csv / ogr2ogr %.2f (target >= 1.10)\n", rows / ogr, ogr / ingest);
  } else {
    std::printf("ogr2ogr not installed (gdal-bin): its reference is skipped\n");
  }
  std::printf("peak RSS after the ingest %ld KiB for %zu rows (flat in file size apart from the layer cache)\n",
              korv::g_ingest_peak_rss_kib, korv::row_count());
  return 0;
}

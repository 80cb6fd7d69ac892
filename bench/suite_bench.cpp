// The benchmark set of record: writes its own surveys with bench/gen, runs
// each measurement beside its reference on the same files in the same run,
// and prints one table plus one BENCH line per metric. It measures and never
// fails on a short target.
//   suite_bench [--rows N] [--big-rows N|0] [--polygons N] [--warmup-rows N|0] [--work DIR]
//               [--analyses-only] [--warmup-only] [--deletions-only]

#include <malloc.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "algorithms/lateral.hpp"
#include "app/commands/analysis/analysis.hpp"
#include "app/commands/export/layer_export.hpp"
#include "app/commands/ingest/ingest_csv.hpp"
#include "app/commands/analysis/lateral_correction.hpp"
#include "app/commands/analysis/track_segmentation.hpp"
#include "app/commands/layers/layer_info.hpp"
#include "app/commands/analysis/leak.hpp"
#include "app/commands/analysis/qc.hpp"
#include "app/commands/layers/tiles.hpp"
#include "app/commands/analysis/wind_estimation.hpp"
#include "app/shell.hpp"
#include "app/state.hpp"
#include "bench/bare_tile_sql.hpp"
#include "bench/gen/survey_gen.hpp"
#include "bench/silent_shell.hpp"
#include "bench/sqlite_floor.hpp"
#include "bench/suite_report.hpp"
#include "ingest/kml_features.hpp"
#include "ingest/kmz_reader.hpp"
#include "ingest/template_csv_reader.hpp"
#include "ingest/template_listing.hpp"
#include "storage/layer_columns.hpp"
#include "storage/ingest_sink.hpp"
#include "storage/layers.hpp"
#include "storage/project_store.hpp"
#include "storage/rtree_pack.hpp"
#include "storage/testing/record_reads.hpp"
#include "tiles/layer_points.hpp"
#include "tiles/point_index.hpp"
#include "tiles/tile_geometry.hpp"

namespace korv::bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Options {
  std::uint64_t rows = 1'000'000;
  std::uint64_t big_rows = 5'000'000;
  std::uint64_t polygons = 100'000;
  // The project-open warm-up of a layer this large; 0 leaves it out.
  std::uint64_t warmup_rows = 0;
  fs::path work;
  // Only the analyses and their references, on a survey of --rows.
  bool analyses_only = false;
  // Only the project-open warm-up of --warmup-rows and its reference.
  bool warmup_only = false;
  // Only the layer and file deletions of a layer of --rows and their references.
  bool deletions_only = false;
};

std::uint64_t flag(int argc, char** argv, const char* name, std::uint64_t fallback) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], name) == 0) return std::strtoull(argv[i + 1], nullptr, 10);
  }
  return fallback;
}

Options parse_options(int argc, char** argv) {
  Options options;
  options.rows = flag(argc, argv, "--rows", options.rows);
  options.big_rows = flag(argc, argv, "--big-rows", options.big_rows);
  options.polygons = flag(argc, argv, "--polygons", options.polygons);
  options.warmup_rows = flag(argc, argv, "--warmup-rows", options.warmup_rows);
  options.work = fs::temp_directory_path() / ("korv-bench-suite-" + std::to_string(::getpid()));
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--work") == 0) options.work = argv[i + 1];
  }
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--analyses-only") == 0) options.analyses_only = true;
    if (std::strcmp(argv[i], "--warmup-only") == 0) options.warmup_only = true;
    if (std::strcmp(argv[i], "--deletions-only") == 0) options.deletions_only = true;
  }
  return options;
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "suite_bench: %s\n", what.c_str());
  std::exit(1);
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double time_seconds(const std::function<void()>& work) {
  const auto start = Clock::now();
  work();
  return seconds_since(start);
}

// Percentiles over repeated runs of one piece of work.
struct Samples {
  std::vector<double> seconds;
  double at(double q) const {
    std::vector<double> sorted = seconds;
    std::sort(sorted.begin(), sorted.end());
    return sorted[static_cast<std::size_t>(std::round(q * static_cast<double>(sorted.size() - 1)))];
  }
  double median() const { return at(0.5); }
};

Samples sample(int runs, const std::function<void()>& work) {
  Samples samples;
  for (int i = 0; i < runs; ++i) samples.seconds.push_back(time_seconds(work));
  return samples;
}

// As sample, for work that times its own measured part and answers it.
Samples sample_timed(int runs, const std::function<double()>& work) {
  Samples samples;
  for (int i = 0; i < runs; ++i) samples.seconds.push_back(work());
  return samples;
}

Samples sample_command(int runs, const std::string& command) {
  return sample(runs, [&] {
    if (std::system(command.c_str()) != 0) die("failed: " + command);
  });
}

bool have_command(const char* name) {
  return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

double megabytes(const fs::path& path) { return static_cast<double>(fs::file_size(path)) / 1e6; }

const Template& falcon_plus() {
  static const Template tmpl = builtin_templates()->front();
  return tmpl;
}

// ---- runs in a child process, so each peak RSS is its own -----------------

// What a child mode reports back: the time of its work, its own peak RSS
// and, where it reports one, its RSS just before the work began.
struct ChildRun {
  double seconds = 0;
  long peak_rss_kib = 0;
  long start_rss_kib = 0;
  // The rows of the layer an analysis wrote, where it wrote one.
  std::uint64_t rows_written = 0;
};

// A new project with one empty sensor layer; the store is closed again.
LayerId new_sensor_project(const fs::path& dir) {
  fs::remove_all(dir);
  auto store = ProjectStore::open(dir);
  if (!store) die("open project: " + store.error().display());
  auto layer = store->create_layer("survey", LayerKind::Sensor);
  if (!layer) die("create layer: " + layer.error().display());
  return *layer;
}

// The peak RSS of this image alone. The child's ru_maxrss would not do: exec
// carries over the peak of the forked copy, i.e. the parent's RSS at the fork.
long own_status_kib(const char* format) {
  std::FILE* status = std::fopen("/proc/self/status", "r");
  if (status == nullptr) return 0;
  long kib = 0;
  char line[256];
  while (std::fgets(line, sizeof line, status) != nullptr) {
    if (std::sscanf(line, format, &kib) == 1) break;
  }
  std::fclose(status);
  return kib;
}

long own_peak_rss_kib() { return own_status_kib("VmHWM: %ld kB"); }
long own_rss_kib() { return own_status_kib("VmRSS: %ld kB"); }

// One line on stderr per step as it ends, with its time and the peak RSS
// it reached, so a run that runs short of memory shows which step grew.
void report_step(const std::string& step, double seconds, long peak_rss_kib) {
  std::fprintf(stderr, "suite_bench: %-34s %8.1f s  peak RSS %7ld MiB\n", step.c_str(), seconds,
               peak_rss_kib / 1024);
}

// A step of this process: its peak RSS counts from its start on (writing 5
// to clear_refs resets VmHWM to the present RSS). The heap the steps before
// freed goes back to the system first, so one step's large held rows do not
// stay resident under every later one. Steps do not nest.
class Step {
 public:
  explicit Step(std::string name) : name_(std::move(name)), start_(Clock::now()) {
    ::malloc_trim(0);
    if (std::FILE* refs = std::fopen("/proc/self/clear_refs", "w")) {
      std::fputs("5", refs);
      std::fclose(refs);
    }
  }
  Step(const Step&) = delete;
  Step& operator=(const Step&) = delete;
  ~Step() { report_step(name_, seconds_since(start_), own_peak_rss_kib()); }

 private:
  std::string name_;
  Clock::time_point start_;
};

// The ingest of one file into a project, in a process of its own (started
// by run_ingest). Its seconds and own peak RSS go to file descriptor `out`.
int ingest_child_main(const fs::path& project, LayerId layer, const fs::path& csv,
                      std::uint64_t rows, int out) {
  auto app_state = new_app_state(project / "app-data");
  auto store = ProjectStore::open(project);
  if (!store || !set_active_project(*app_state, ActiveProject{project, std::move(*store)}))
    return 3;
  const auto start = Clock::now();
  auto result = ingest_csv_job(
      std::make_shared<SilentShell>(), app_state, {layer, csv.string(), falcon_plus().name, false},
      [](const std::shared_ptr<Shell>&, const std::shared_ptr<AppState>&, LayerId) {});
  const double seconds = seconds_since(start);
  if (!result || result->row_count != rows) return 4;
  (void)take_active_project(*app_state);
  const ChildRun run{seconds, own_peak_rss_kib()};
  return ::write(out, &run, sizeof run) == sizeof run ? 0 : 5;
}

// Runs this executable again with `args` (a child mode) and reads back its
// ChildRun; a failed child ends the suite with "`what` failed".
ChildRun run_child(const std::vector<std::string>& args, const std::string& what) {
  int channel[2];
  if (::pipe(channel) != 0) die("pipe");
  std::fflush(nullptr);
  // What the steps before wrote (a project copied for this run, layers
  // written and removed) is on disk before the clock starts, so the run
  // pays for its own writes only.
  ::sync();
  const pid_t child = ::fork();
  if (child == 0) {
    // A fresh image, whose own peak RSS holds none of this process's pages.
    ::close(channel[0]);
    std::vector<std::string> texts = {"suite_bench"};
    texts.insert(texts.end(), args.begin(), args.end());
    texts.push_back(std::to_string(channel[1]));
    std::vector<char*> argv;
    for (std::string& text : texts) argv.push_back(text.data());
    argv.push_back(nullptr);
    ::execv("/proc/self/exe", argv.data());
    ::_exit(127);
  }
  ::close(channel[1]);
  ChildRun run;
  const bool got = ::read(channel[0], &run, sizeof run) == sizeof run;
  ::close(channel[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0) die(what + " failed");
  report_step(what + " (child)", run.seconds, run.peak_rss_kib);
  return run;
}

ChildRun run_ingest(const fs::path& project, LayerId layer, const fs::path& csv, std::uint64_t rows) {
  return run_child({"--ingest-child", project.string(), std::to_string(layer.value), csv.string(),
                    std::to_string(rows)},
                   "ingest of " + csv.string());
}

constexpr const char* kLateralOutput = "bench_corrected";
constexpr const char* kTracksOutput = "bench_tracks";

// A run that ends in the analysis's own refusal (an Internal text, such as
// no leak above the threshold) has read and computed all the same.
template <class T>
bool ran(const std::expected<T, AppError>& result) {
  return result || result.error().kind() == "Internal";
}

// One command's run as the user starts it, on the project's layer; false
// when it fails. The CSV export writes next to the project. A run that
// writes a layer counts its rows into `rows_written`.
bool run_analysis(AppState& state, const fs::path& project, const std::string& name, LayerId layer,
                  std::uint64_t& rows_written) {
  if (name == "lateral") {
    auto result = run_lateral_correction(state, {layer, kLateralOutput, true});
    if (result) rows_written = result->row_count;
    return ran(result);
  }
  if (name == "track") {
    auto result = algo_track_segmentation_job(std::make_shared<SilentShell>(), state, layer, kTracksOutput,
                                              std::nullopt);
    if (result) rows_written = result->row_count;
    return ran(result);
  }
  if (name == "qc") return ran(run_sensor_qc(state, layer.value));
  if (name == "leak") return ran(run_leak_detection(state, LeakRunArgs{layer, {}, {}, {}, {}}));
  if (name == "wind") return ran(run_wind_estimation(state, layer, std::nullopt, {}));
  if (name == "export") return ran(layer_export_job(state, layer, "csv", (project / "export.csv").string()));
  return false;
}

int analysis_child_main(const std::string& name, const fs::path& project, LayerId layer, int out) {
  auto app_state = new_app_state(project / "app-data");
  auto store = ProjectStore::open(project);
  if (!store || !set_active_project(*app_state, ActiveProject{project, std::move(*store)})) return 3;
  const long start_rss = own_rss_kib();
  const auto start = Clock::now();
  std::uint64_t rows_written = 0;
  if (!run_analysis(*app_state, project, name, layer, rows_written)) return 4;
  const double seconds = seconds_since(start);
  const ChildRun run{seconds, own_peak_rss_kib(), start_rss, rows_written};
  (void)take_active_project(*app_state);
  return ::write(out, &run, sizeof run) == sizeof run ? 0 : 5;
}

ChildRun run_analysis_child(const std::string& name, const fs::path& project, LayerId layer) {
  return run_child({"--analysis-child", name, project.string(), std::to_string(layer.value)}, name + " run");
}

ChildRun run_lateral(const fs::path& project, LayerId layer) { return run_analysis_child("lateral", project, layer); }

// The corrected rows as the result layer's write gets them.
double write_result_seconds(const ProjectStore& store, CorrectedRows& rows) {
  return time_seconds([&] {
    auto written = write_result_layer(
        store, {kLateralOutput, LayerKind::Sensor, "<algorithm:lateral_correction>", "bench"},
        [&rows](IngestSink& sink) { return write_corrected_rows(rows, sink, WrittenExtras::Kept); });
    if (!written) die("write_result_layer: " + written.error().display());
  });
}

// ---- the raw-SQLite floor ------------------------------------------------

// The same rows into the same schema and settings, values pre-built and
// extras pre-compressed, in one transaction.
double floor_seconds(const fs::path& dir, const fs::path& csv) {
  const Step step("ingest floor");
  auto rows = prebuilt_rows(csv, falcon_plus());
  if (!rows) die(rows.error());
  const LayerId layer = new_sensor_project(dir);
  auto store = ProjectStore::open(dir);
  auto locked = store->lock_connection();
  sqlite3* db = locked->connection().handle();
  return time_seconds([&] { write_floor_rows(db, layer, *rows); });
}

// As floor_seconds, the index packed by the store's bulk writer.
double packed_floor_seconds(const fs::path& dir, const fs::path& csv) {
  const Step step("ingest packed floor");
  auto rows = prebuilt_rows(csv, falcon_plus());
  if (!rows) die(rows.error());
  const LayerId layer = new_sensor_project(dir);
  auto store = ProjectStore::open(dir);
  auto locked = store->lock_connection();
  return time_seconds([&] { write_packed_floor_rows(locked->connection(), layer, *rows); });
}

// The per-row floor of a further file into a layer that already holds rows:
// timed up to its last INSERT, then rolled back, so the project is as it was.
double second_file_floor_seconds(const fs::path& dir, LayerId layer, const fs::path& csv) {
  const Step step("second file floor");
  auto rows = prebuilt_rows(csv, falcon_plus());
  if (!rows) die(rows.error());
  auto store = ProjectStore::open(dir);
  if (!store) die("open project: " + store.error().display());
  auto locked = store->lock_connection();
  sqlite::Connection& connection = locked->connection();
  // The page cache an ingest sets.
  (void)connection.execute("PRAGMA cache_size = -65536");
  const std::int64_t first_idx = connection.query_int64(
      "SELECT coalesce(max(idx), -1) + 1 FROM sensor_point WHERE layer_id = " + std::to_string(layer.value))
                                     ->value_or(0);
  sqlite3* db = connection.handle();
  const double seconds = time_seconds([&] {
    sqlite3_exec(db, "BEGIN DEFERRED", nullptr, nullptr, nullptr);
    insert_floor_file(db, layer, 2);
    insert_floor_rows(db, layer.value, *rows, true, 2, first_idx);
  });
  sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  return seconds;
}

// ---- tiles ---------------------------------------------------------------

// The tile at zoom z holding the most points.
TileAddress fullest_tile(const SensorColumns& columns, std::uint8_t z) {
  std::map<std::pair<std::uint32_t, std::uint32_t>, std::size_t> counts;
  for (std::size_t i = 0; i < columns.size(); i += 7) {
    const TileAddress t = tile_at(columns.lat[i], columns.lon[i], z);
    ++counts[{t.x, t.y}];
  }
  auto best = std::max_element(counts.begin(), counts.end(),
                               [](const auto& a, const auto& b) { return a.second < b.second; });
  return {z, best->first.first, best->first.second};
}

void render_or_die(AppState& state, LayerId layer, const TileAddress& t) {
  auto rendered = render_tile(state, layer, ColorAttribute::Value, t.z, t.x, t.y);
  if (!rendered) die("render: " + rendered.error().display());
}

// ---- deletions -------------------------------------------------------------

// Row i of a source layer of `count` rows, on survey lines over 0.05° x 0.05°;
// with `shift`, as a lateral correction moves it.
SensorPointRecord source_row(std::uint64_t i, std::uint64_t count, double shift) {
  const std::uint64_t per_line = std::max<std::uint64_t>(count / 250, 1);
  SensorPointRecord row;
  row.lat = 51.0 + static_cast<double>(i / per_line) * 2e-4 + shift;
  row.lon = 7.0 + static_cast<double>(i % per_line) * (0.05 / static_cast<double>(per_line)) + shift;
  row.ts_ms = 1'700'000'000'000 + static_cast<std::int64_t>(i) * 100;
  row.value = 1.9 + static_cast<double>(i % 97) * 0.01;
  row.altitude = 30.0 + static_cast<double>(i % 13);
  return row;
}

// `files` files of `rows_per_file` rows each into `layer`; row(i) answers
// the i-th row of them all.
template <class Row>
void write_rows(const ProjectStore& store, LayerId layer, int files, std::uint64_t rows_per_file, Row row) {
  for (int file = 0; file < files; ++file) {
    auto write = SourceFileWrite::begin(
        store, NewSourceFile{"/bench/survey.csv", "survey.csv", layer, std::nullopt, std::nullopt}, LayerKind::Sensor);
    if (!write) die("begin file: " + write.error().display());
    for (std::uint64_t i = 0; i < rows_per_file; ++i) {
      if (!write->sink().push_row(row(static_cast<std::uint64_t>(file) * rows_per_file + i))) die("push row");
    }
    if (!std::move(*write).commit()) die("commit file");
  }
}

// A corrected layer of `rows` rows in four files over its source of twice
// as many in one, every entry of both packed into one tree, so that the two
// share its leaves as they do once a correction is packed with its source.
LayerId write_corrected_over_source(const fs::path& dir, std::uint64_t rows) {
  fs::remove_all(dir);
  auto store = ProjectStore::open(dir);
  if (!store) die("open project: " + store.error().display());
  auto source = store->create_layer("source", LayerKind::Sensor);
  auto corrected = store->create_layer("corrected", LayerKind::Sensor);
  if (!source || !corrected) die("create layers");
  write_rows(*store, *source, 1, 2 * rows, [&](std::uint64_t i) { return source_row(i, 2 * rows, 0); });
  write_rows(*store, *corrected, 4, rows / 4, [&](std::uint64_t i) { return source_row(2 * i, 2 * rows, 3e-6); });
  auto locked = store->lock_connection();
  sqlite::Connection& connection = locked->connection();
  if (!connection.execute("BEGIN")) die("begin repack");
  const EntryIdRange every{0, INT64_MAX};
  std::vector<RtreeEntry> entries;
  if (!remove_rtree_entries(connection, RowTable::SensorPoint, {&every, 1}, RtreeRemoval::Packed, &entries) ||
      !add_rtree_entries(connection, RowTable::SensorPoint, std::move(entries), RtreeWrite::Packed) ||
      !connection.execute("COMMIT")) {
    die("repack the tree");
  }
  return *corrected;
}  // closing the store folds the log into project.db

// ---- the metrics -------------------------------------------------------------

class Suite {
 public:
  explicit Suite(Options options) : options_(std::move(options)) {}

  void run() {
    fs::create_directories(options_.work);
    if (options_.analyses_only) {
      if (!gen::write_sensor_csv(at("survey.csv"), {options_.rows, 1})) die("write survey.csv");
      layer_ = new_sensor_project(at("project"));
      (void)run_ingest(at("project"), layer_, at("survey.csv"), options_.rows);
      lateral_correction();
      analyses();
      report();
      return;
    }
    if (options_.warmup_only) {
      if (options_.warmup_rows > 0) project_open_warmup();
      report();
      return;
    }
    if (options_.deletions_only) {
      deletions();
      report();
      return;
    }
    make_data();
    ingest();
    csv_reader();
    point_reads_and_tiles();
    lateral_correction();
    analyses();
    deletions();
    if (options_.warmup_rows > 0) project_open_warmup();
    boundaries();
    report();
  }

 private:
  fs::path at(const std::string& name) const { return options_.work / name; }

  void report() {
    print_table(metrics_);
    std::printf("\n");
    print_lines(metrics_);
    fs::remove_all(options_.work);
  }

  void add(Metric metric) { metrics_.push_back(std::move(metric)); }

  // A "higher is better" ratio with its target as a floor.
  void add_ratio(std::string name, double value, std::string unit, double ratio, Basis basis,
                 std::string reference, double floor) {
    add({std::move(name), value, std::move(unit), ratio, basis, std::move(reference),
         ">=" + number_text(floor), ratio >= floor});
  }

  void make_data() {
    const Step step("data files");
    const auto wrote = [](const gen::Written& written) {
      if (!written) die(written.error());
    };
    wrote(gen::write_sensor_csv(at("survey.csv"), {options_.rows, 1}));
    wrote(gen::write_wind_csv(at("tripod.csv"), {options_.rows / 100, 1}));
    wrote(gen::write_kml(at("fields.kml"), {options_.polygons, 1}));
    wrote(gen::write_kmz(at("fields.kml"), at("deflate.kmz"), gen::KmzMethod::Deflate));
    wrote(gen::write_kmz(at("fields.kml"), at("bzip2.kmz"), gen::KmzMethod::Bzip2));
    wrote(gen::write_kmz(at("fields.kml"), at("zstd.kmz"), gen::KmzMethod::Zstd));
  }

  std::string size_tag(std::uint64_t rows) const {
    return rows % 1'000'000 == 0 ? std::to_string(rows / 1'000'000) + "m" : std::to_string(rows);
  }

  void ingest() {
    const double rows = static_cast<double>(options_.rows);
    layer_ = new_sensor_project(at("project"));
    const ChildRun ours = run_ingest(at("project"), layer_, at("survey.csv"), options_.rows);
    const double floor = floor_seconds(at("floor"), at("survey.csv"));
    fs::remove_all(at("floor"));
    const std::string tag = size_tag(options_.rows);
    add_ratio("ingest_" + tag + "_vs_floor", rows / ours.seconds, "rows/s", floor / ours.seconds,
              Basis::Time, "raw SQLite, one txn", 0.8);
    const double packed_floor = packed_floor_seconds(at("floor"), at("survey.csv"));
    fs::remove_all(at("floor"));
    add_ratio("ingest_" + tag + "_vs_packed_floor", rows / ours.seconds, "rows/s", packed_floor / ours.seconds,
              Basis::Time, "raw SQLite, index packed", 0.85);
    add_vs_ogr2ogr(tag, at("survey.csv"), rows, ours.seconds);
    add({"ingest_" + tag + "_peak_rss", static_cast<double>(ours.peak_rss_kib) / 1024.0, "MiB", 0,
         Basis::None, "", "-", true});
    small_peak_rss_kib_ = ours.peak_rss_kib;
    if (options_.big_rows > 0) big_ingest();
  }

  // Our ingest of `csv` against ogr2ogr writing a GeoPackage with its
  // spatial index from the same file.
  void add_vs_ogr2ogr(const std::string& tag, const fs::path& csv, double rows, double ours) {
    if (!have_command("ogr2ogr")) {
      add({"ingest_" + tag + "_vs_ogr2ogr", rows / ours, "rows/s", 0, Basis::Time,
           "ogr2ogr missing (gdal-bin)", ">=2", false});
      return;
    }
    const double ogr = time_seconds([&] {
      const std::string command = "ogr2ogr -f GPKG " + quoted(at("ogr.gpkg")) + " " + quoted(csv) +
                                  " -oo X_POSSIBLE_NAMES=Longitude -oo Y_POSSIBLE_NAMES=Latitude >/dev/null 2>&1";
      if (std::system(command.c_str()) != 0) die("ogr2ogr failed");
    });
    fs::remove(at("ogr.gpkg"));
    add_ratio("ingest_" + tag + "_vs_ogr2ogr", rows / ours, "rows/s", ogr / ours, Basis::Time, "ogr2ogr -f GPKG",
              2.0);
  }

  // The large file into a project of its own: its speed against ogr2ogr and
  // its peak RSS, then a second file into its layer; the project is dropped
  // again.
  void big_ingest() {
    if (!gen::write_sensor_csv(at("big.csv"), {options_.big_rows, 2})) die("write big.csv");
    const LayerId layer = new_sensor_project(at("big-project"));
    big_run_ = run_ingest(at("big-project"), layer, at("big.csv"), options_.big_rows);
    const std::string tag = size_tag(options_.big_rows);
    const double big_rows = static_cast<double>(options_.big_rows);
    add_vs_ogr2ogr(tag, at("big.csv"), big_rows, big_run_.seconds);
    // A second file into the layer of the big one: against the same rows
    // with one R*Tree INSERT each, timed before ours on the same tree.
    const double rows = static_cast<double>(options_.rows);
    const double per_row = second_file_floor_seconds(at("big-project"), layer, at("survey.csv"));
    const ChildRun second = run_ingest(at("big-project"), layer, at("survey.csv"), options_.rows);
    add_ratio("ingest_" + size_tag(options_.rows) + "_into_" + tag + "_vs_per_row", rows / second.seconds,
              "rows/s", per_row / second.seconds, Basis::Time, "raw SQLite, entries one by one", 2.0);
    fs::remove_all(at("big-project"));
    fs::remove(at("big.csv"));
  }

  void csv_reader() {
    const Step step("csv reader");
    const fs::path csv = at("survey.csv");
    const Samples cat = sample_command(5, "cat " + quoted(csv) + " > /dev/null");
    const Samples ours = sample(3, [&] {
      auto reader = open_template_csv(csv, falcon_plus());
      if (!reader) die("open csv: " + reader.error().display());
      std::uint64_t rows = 0;
      while (true) {
        auto row = next_template_row(*reader);
        if (!row || *row == nullptr) break;
        ++rows;
      }
      if (rows != options_.rows) die("the reader lost rows");
    });
    const double speed = megabytes(csv) / ours.median();
    add({"csv_reader", speed, "MB/s", cat.median() / ours.median(), Basis::Throughput,
         "cat file > /dev/null", ">=150", speed >= 150});
  }

  void point_reads_and_tiles() {
    const Step step("point reads and tiles");
    auto state = new_app_state(at("app-data"));
    auto store = ProjectStore::open(at("project"));
    if (!store) die("reopen project: " + store.error().display());
    const Samples reads = sample(3, [&] {
      if (!store->read_sensor_columns(layer_)) die("read_sensor_columns failed");
    });
    const SensorColumns columns = *store->read_sensor_columns(layer_);
    if (!set_active_project(*state, ActiveProject{at("project"), std::move(*store)}))
      die("activate project");
    sqlite3* bare = nullptr;
    sqlite3_open_v2((at("project") / "project.db").c_str(), &bare, SQLITE_OPEN_READONLY, nullptr);
    const Samples bare_reads = sample(3, [&] { bare_ordered_read(bare, layer_); });
    const double per_row = reads.median() * 1e6 / static_cast<double>(columns.size());
    add({"read_sensor_columns", per_row, "us/row", bare_reads.median() / reads.median(),
         Basis::Time, "bare ordered SELECT", "-", true});
    const double column_bytes =
        static_cast<double>(columns.capacity_bytes()) / static_cast<double>(columns.size());
    add({"sensor_columns_bytes", column_bytes, "B/point", 0, Basis::None, "", "<=56",
         column_bytes <= 56});
    tiles(*state, bare, columns);
    peak_rss_growth();
    sqlite3_close(bare);
    (void)take_active_project(*state);
  }

  void add_tile(const std::string& name, const Samples& ours, const Samples& sql,
                const std::string& bound, double ratio_floor) {
    for (double q : {0.5, 0.95}) {
      const std::string label = name + (q == 0.5 ? "_p50" : "_p95");
      add_ratio(label, ours.at(q) * 1e3, "ms", sql.at(q) / ours.at(q), Basis::Time,
                "bare tile SQL " + bound, ratio_floor);
    }
  }

  void tiles(AppState& state, sqlite3* bare, const SensorColumns& columns) {
    BareTileSql sql(bare, layer_);
    const TileAddress z14 = fullest_tile(columns, 14);
    const TileAddress z10 = fullest_tile(columns, 10);
    // The uncached paths take a large share of a second on the fullest
    // tiles: fewer runs there.
    const int runs = 11;
    const double z10_cell = 0.001 * 16;
    const Samples sql14 = sample(runs, [&] { sql.raw_tile(tile_bbox(z14)); });
    const Samples sql10 = sample(runs, [&] { sql.grid_tile(tile_bbox(z10), z10_cell); });
    layer_info_remove(state, layer_);
    const Samples store14 = sample(runs, [&] { render_or_die(state, layer_, z14); });
    const Samples store10 = sample(runs, [&] { render_or_die(state, layer_, z10); });
    if (!load_layer_info(state, layer_)) die("load_layer_info failed");
    const auto record = layer_info_get(state, layer_);
    (void)record->index();
    cache_bytes_per_point_ =
        static_cast<double>(record->columns().capacity_bytes() + record->index().memory_bytes()) /
        static_cast<double>(record->columns().size());
    const Samples memory14 = sample(2 * runs + 1, [&] { render_or_die(state, layer_, z14); });
    const Samples memory10 = sample(2 * runs + 1, [&] { render_or_die(state, layer_, z10); });
    add_tile("tile_z14_raw_store", store14, sql14, "(<=2x)", 0.5);
    add_tile("tile_z10_agg_store", store10, sql10, "(<=2x)", 0.5);
    add_tile("tile_z14_raw_memory", memory14, sql14, "(<=0.5x)", 2.0);
    add_tile("tile_z10_agg_memory", memory10, sql10, "(<=0.5x)", 2.0);

    const TileKey key{"value", layer_, z14.z, z14.x, z14.y};
    auto rendered = render_tile(state, layer_, ColorAttribute::Value, z14.z, z14.x, z14.y);
    if (!rendered) die("render: " + rendered.error().display());
    tile_cache_put(state, key, rendered->bytes);
    const Samples hit = sample(201, [&] { (void)tile_cache_get(state, key); });
    for (double q : {0.5, 0.95}) {
      const double ms = hit.at(q) * 1e3;
      const bool median = q == 0.5;
      add({median ? "tile_cached_p50" : "tile_cached_p95", ms, "ms", sql14.at(q) / hit.at(q),
           Basis::Time, "bare z14 tile SQL", median ? "<1ms" : "-", !median || ms < 1.0});
    }
  }

  void peak_rss_growth() {
    if (options_.big_rows == 0) return;
    const std::string tag = size_tag(options_.big_rows);
    const double extra_points = static_cast<double>(options_.big_rows - options_.rows);
    // The layer cache, and the R*Tree entries held for the packed index.
    const double allowance_mib = (cache_bytes_per_point_ + kEntryBytes) * extra_points / (1024.0 * 1024.0);
    const double growth_mib =
        static_cast<double>(big_run_.peak_rss_kib - small_peak_rss_kib_) / 1024.0;
    add({"ingest_" + tag + "_peak_rss", static_cast<double>(big_run_.peak_rss_kib) / 1024.0, "MiB",
         0, Basis::None, "", "-", true});
    add({"ingest_rss_growth_" + size_tag(options_.rows) + "_to_" + tag, growth_mib, "MiB", 0,
         Basis::None, "layer cache " + number_text(cache_bytes_per_point_) + " B/pt + entries " +
                          number_text(kEntryBytes) + " B/pt",
         "<=" + number_text(allowance_mib), growth_mib <= allowance_mib});
    add({"ingest_" + tag + "_rows_per_s", static_cast<double>(options_.big_rows) / big_run_.seconds,
         "rows/s", 0, Basis::None, "", "-", true});
  }

  // A copy of the ingested project per measurement, so each write meets
  // the same database.
  fs::path project_copy(const std::string& name) const {
    fs::remove_all(at(name));
    fs::copy(at("project"), at(name), fs::copy_options::recursive);
    return at(name);
  }

  void lateral_correction() {
    const std::string tag = size_tag(options_.rows);
    const double rows = static_cast<double>(options_.rows);
    double read_seconds = 0, compute_seconds = 0, write_seconds = 0;
    CorrectedRows corrected;
    {
      const Step step("lateral parts");
      auto store = ProjectStore::open(project_copy("lateral-parts"));
      if (!store) die("open project copy: " + store.error().display());
      const LayerBbox box = **store->sensor_layer_bbox(layer_);
      // Each read's rows are dropped at once: only one is held at a time.
      const Samples scanned = sample(3, [&] {
        if (!store->read_sensor_points_in_bbox(layer_, box)) die("read_sensor_points_in_bbox failed");
      });
      const Samples ordered = sample(3, [&] {
        auto points = read_sensor_points_in_bbox_by_idx(*store, layer_, box);
        if (!points || points->size() != options_.rows) die("read_sensor_points_in_bbox_by_idx failed");
      });
      add_ratio("box_read_by_idx_" + tag, ordered.median() * 1e6 / rows, "us/row",
                scanned.median() / ordered.median(), Basis::Time, "unordered box read (<=1.3x)", 0.77);
      // The run's own parts: its read, its correction and its write.
      SensorLayerColumns read;
      read_seconds = sample(3, [&] {
                       auto carried = read_sensor_layer_columns(*store, layer_, kEveryColumnButFile, SensorRowOrder::ByIdx, SensorExtrasRead::Stored);
                       if (!carried || carried->size() != options_.rows) die("read_sensor_layer_columns failed");
                       read = std::move(*carried);
                     }).median();
      compute_seconds = time_seconds([&] {
        auto result = correct_carried_rows(std::move(read), true);
        if (!result) die("correct_carried_rows: " + result.error().display());
        corrected = std::move(*result);
      });
      write_seconds = write_result_seconds(*store, corrected);
    }
    const ChildRun run = run_lateral(project_copy("lateral-run"), layer_);
    fs::remove_all(at("lateral-parts"));
    fs::remove_all(at("lateral-run"));
    const double parts = read_seconds + compute_seconds + write_seconds;
    add_ratio("lateral_" + tag + "_vs_parts", rows / run.seconds, "rows/s", parts / run.seconds,
              Basis::Time, "read+compute+write (<=1.2x)", 1.0 / 1.2);
    add({"lateral_" + tag + "_peak_rss", static_cast<double>(run.peak_rss_kib) / 1024.0, "MiB", 0,
         Basis::None, "", "-", true});
    result_write_vs_floor(corrected);
  }

  // The result layer's write and the bare-SQLite floor of the same rows,
  // each into a fresh project.
  void result_write_vs_floor(CorrectedRows& corrected) {
    const Step step("result write and floors");
    // The accepted rows, straight from the held columns.
    std::vector<std::size_t> accepted;
    accepted.reserve(corrected.kept_count);
    for (std::size_t row = 0; row < corrected.kept.size(); ++row) {
      if (corrected.kept[row]) accepted.push_back(row);
    }
    const auto row_at = [&](std::size_t at) {
      const std::size_t row = accepted[at];
      return std::pair{corrected.rows.record(row), corrected.rows.extras.stored(row)};
    };
    const LayerId floor_layer = new_sensor_project(at("result-floor"));
    double floor = 0;
    {
      auto store = ProjectStore::open(at("result-floor"));
      auto locked = store->lock_connection();
      floor = time_seconds(
          [&] { write_floor_row_range(locked->connection().handle(), floor_layer, accepted.size(), row_at); });
    }
    fs::remove_all(at("result-floor"));
    const LayerId packed_layer = new_sensor_project(at("result-floor"));
    {
      auto store = ProjectStore::open(at("result-floor"));
      auto locked = store->lock_connection();
      lateral_write_floor_ = time_seconds(
          [&] { write_packed_floor_row_range(locked->connection(), packed_layer, accepted.size(), row_at); });
    }
    fs::remove_all(at("result-floor"));
    fs::remove_all(at("result-fresh"));
    double ours = 0;
    {
      auto store = ProjectStore::open(at("result-fresh"));
      if (!store) die("open fresh project: " + store.error().display());
      ours = write_result_seconds(*store, corrected);
    }
    fs::remove_all(at("result-fresh"));
    write_floor_seconds_per_row_ = lateral_write_floor_ / static_cast<double>(std::max<std::size_t>(accepted.size(), 1));
    add_ratio("write_result_layer_" + size_tag(options_.rows) + "_vs_floor",
              static_cast<double>(accepted.size()) / ours, "rows/s", floor / ours, Basis::Time,
              "raw SQLite, one txn", 0.8);
  }

  // The warm-up a reopened project runs (the layer's points into memory,
  // then its tiles), from empty caches each time, against the bare ordered
  // read of the same layer.
  void project_open_warmup() {
    const std::uint64_t rows = options_.warmup_rows;
    const fs::path csv = at("warmup.csv");
    const fs::path project = at("warmup-project");
    if (!gen::write_sensor_csv(csv, {rows, 3})) die("write warmup.csv");
    const LayerId layer = new_sensor_project(project);
    (void)run_ingest(project, layer, csv, rows);
    fs::remove(csv);
    sqlite3* bare = nullptr;
    sqlite3_open_v2((project / "project.db").c_str(), &bare, SQLITE_OPEN_READONLY, nullptr);
    const Samples ordered = sample(3, [&] { bare_ordered_read(bare, layer); });
    sqlite3_close(bare);
    const Step step("project open warm-up");
    const Samples ours = sample_timed(3, [&] {
      auto state = new_app_state(at("warmup-app-data"));
      auto store = ProjectStore::open(project);
      if (!store || !set_active_project(*state, ActiveProject{project, std::move(*store)}))
        die("open the warm-up project");
      const auto start = Clock::now();
      project_open_tile_warmup_job(std::make_shared<SilentShell>(), *state, {layer});
      const double seconds = seconds_since(start);
      if (!layer_info_get(*state, layer)) die("the warm-up loaded no points");
      (void)take_active_project(*state);
      return seconds;
    });
    fs::remove_all(project);
    fs::remove_all(at("warmup-app-data"));
    add_ratio("project_open_warmup_" + size_tag(rows), ours.median(), "s", ordered.median() / ours.median(),
              Basis::Time, "bare ordered SELECT (<=3x)", 1.0 / 3.0);
  }

  // What a run adds to its process's memory, and its time against the
  // ordered read of the same layer (each budget a multiple of it).
  void add_analysis(const std::string& metric, const ChildRun& run, double budget_seconds,
                    const std::string& budget, double memory_mib) {
    add_ratio(metric, run.seconds, "s", budget_seconds / run.seconds, Basis::Time, budget, 1.0);
    const double added_mib = static_cast<double>(run.peak_rss_kib - run.start_rss_kib) / 1024.0;
    add({metric + "_added_rss", added_mib, "MiB", 0, Basis::None, "peak RSS over the start",
         "<=" + number_text(memory_mib), added_mib <= memory_mib});
  }

  // QC, leak detection, wind estimation, lateral correction, track
  // segmentation and the CSV
  // export as a user runs them, each in a process of its own, against the
  // ordered read of every column measured here.
  void analyses() {
    const std::string tag = size_tag(options_.rows);
    const double read = [&] {
      const Step step("ordered read");
      sqlite3* bare = nullptr;
      sqlite3_open_v2((at("project") / "project.db").c_str(), &bare, SQLITE_OPEN_READONLY, nullptr);
      const double seconds = sample(3, [&] { (void)bare_every_column_read(bare, layer_); }).median();
      sqlite3_close(bare);
      return seconds;
    }();
    add({"ordered_read_" + tag, read * 1e6 / static_cast<double>(options_.rows), "us/row", 0, Basis::None,
         "every column, bare SQLite", "-", true});
    const auto run = [&](const std::string& name) {
      const ChildRun child = run_analysis_child(name, project_copy("analysis-run"), layer_);
      return child;
    };
    add_analysis("qc_sensor_layer_" + tag, run("qc"), 4 * read, "4x ordered read", 150);
    add_analysis("algo_leak_detection_" + tag, run("leak"), 2 * read, "2x ordered read", 150);
    add_analysis("algo_wind_estimation_" + tag, run("wind"), 3 * read, "3x ordered read", 150);
    const ChildRun lateral = run("lateral");
    add_analysis("algo_lateral_correction_" + tag, lateral, 1.3 * (read + lateral_write_floor_),
                 "1.3x (read + write floor)", 300);
    // The floor of the rows it wrote, at the rate the lateral floor measured.
    const ChildRun tracks = run("track");
    const double tracks_floor = write_floor_seconds_per_row_ * static_cast<double>(tracks.rows_written);
    add_analysis("algo_track_segmentation_" + tag, tracks, 3 * read + tracks_floor,
                 "3x ordered read + write floor", 350);
    const ChildRun exported = run("export");
    const double cat = sample_command(3, "cat " + quoted(at("analysis-run") / "export.csv") + " > /dev/null").median();
    add_analysis("layer_export_csv_" + tag, exported, 2 * read + cat, "2x ordered read + cat", 64);
    fs::remove_all(at("analysis-run"));
  }

  // On a fresh copy of the base each: `work` on the store, timed.
  double timed_on_copy(const fs::path& base, const std::function<void(const ProjectStore&)>& work) {
    const fs::path copy = at("deletion-run");
    fs::remove_all(copy);
    fs::copy(base, copy, fs::copy_options::recursive);
    // The copy is on disk before the clock starts.
    ::sync();
    double seconds = 0;
    {
      auto store = ProjectStore::open(copy);
      if (!store) die("open the copy: " + store.error().display());
      seconds = time_seconds([&] { work(*store); });
    }
    fs::remove_all(copy);
    return seconds;
  }

  // `sql` on the store's connection in one transaction, with the log folded
  // after it as a store write folds it: the rows' share of a deletion.
  static void bare_delete(const ProjectStore& store, const std::string& sql) {
    auto locked = store.lock_connection();
    if (!locked) die("lock the store");
    sqlite::Connection& connection = locked->connection();
    if (!connection.execute("BEGIN; " + sql + "; COMMIT")) die("bare delete failed: " + sql);
    fold_wal_after_write(connection);
  }

  // Deleting the corrected layer, and then its four files, against the bare
  // DELETE of the same rows from the row table and its indexes without the
  // R*Tree, each on a fresh copy of the same project; the two sides take
  // turns going first.
  void deletions() {
    const std::string tag = size_tag(options_.rows);
    const fs::path base = at("deletion-base");
    LayerId corrected{0};
    {
      const Step step("deletion project");
      corrected = write_corrected_over_source(base, options_.rows);
    }
    const Step step("layer deletions");
    const std::string layer = std::to_string(corrected.value);
    const std::vector<std::uint32_t> files = {1, 2, 3, 4};
    const auto measure = [&](const std::function<void(const ProjectStore&)>& ours,
                             const std::string& reference_sql) {
      Samples mine, reference;
      for (int round = 0; round < 3; ++round) {
        const auto bare = [&](const ProjectStore& store) { bare_delete(store, reference_sql); };
        if (round % 2 == 0) mine.seconds.push_back(timed_on_copy(base, ours));
        reference.seconds.push_back(timed_on_copy(base, bare));
        if (round % 2 == 1) mine.seconds.push_back(timed_on_copy(base, ours));
      }
      return std::pair{mine.median(), reference.median()};
    };
    const auto [layer_ours, layer_bare] = measure(
        [&](const ProjectStore& store) {
          if (!store.delete_layer(corrected)) die("delete_layer failed");
        },
        "DELETE FROM sensor_point WHERE layer_id = " + layer + "; DELETE FROM source_file WHERE layer_id = " +
            layer + "; DELETE FROM layer WHERE id = " + layer);
    add_ratio("layer_delete_" + tag, layer_ours, "s", layer_bare / layer_ours, Basis::Time,
              "bare DELETE, no R*Tree (<=2x)", 0.5);
    const auto [files_ours, files_bare] = measure(
        [&](const ProjectStore& store) {
          auto deleted = store.delete_files(corrected, files);
          if (!deleted || *deleted != options_.rows / 4 * 4) die("delete_files failed");
        },
        "DELETE FROM sensor_point WHERE layer_id = " + layer +
            " AND file_idx IN (1, 2, 3, 4); DELETE FROM source_file WHERE layer_id = " + layer);
    add_ratio("layer_delete_files_" + tag, files_ours, "s", files_bare / files_ours, Basis::Time,
              "bare DELETE, no R*Tree (<=2x)", 0.5);
    fs::remove_all(base);
  }

  void boundaries() {
    const Step step("boundaries");
    const fs::path kml = at("fields.kml");
    const Samples xmllint = sample_command(3, "xmllint --stream --noout " + quoted(kml));
    const Samples ours = sample(3, [&] {
      if (!read_kml_features(kml)) die("read_kml_features failed");
    });
    add_ratio("kml_parse", megabytes(kml) / ours.median(), "MB/s", xmllint.median() / ours.median(),
              Basis::Time, "xmllint --stream --noout", 0.67);
    const Samples unzip_deflate = inflate_reference("deflate.kmz");
    inflate("kmz_inflate_deflate", "deflate.kmz", unzip_deflate, "unzip -p");
    inflate("kmz_inflate_bzip2", "bzip2.kmz", inflate_reference("bzip2.kmz"), "unzip -p");
    // unzip has no zstd: the reference is its deflate run on the same text.
    inflate("kmz_inflate_zstd", "zstd.kmz", unzip_deflate, "unzip -p (deflate member)");
  }

  Samples inflate_reference(const std::string& name) const {
    return sample_command(3, "unzip -p " + quoted(at(name)) + " doc.kml > /dev/null");
  }

  void inflate(const std::string& metric, const std::string& name, const Samples& reference,
               const std::string& what) {
    const Samples ours = sample(3, [&] {
      if (!read_kmz_kml_text(at(name), kKmzMemberCap)) die("read_kmz_kml_text failed on " + name);
    });
    add_ratio(metric, megabytes(at("fields.kml")) / ours.median(), "MB/s",
              reference.median() / ours.median(), Basis::Time, what, 0.83);
  }

  Options options_;
  std::vector<Metric> metrics_;
  LayerId layer_{0};
  // What the packed index may hold per entry while it is built.
  static constexpr double kEntryBytes = 48;
  long small_peak_rss_kib_ = 0;
  ChildRun big_run_;
  double cache_bytes_per_point_ = 0;
  // The corrected rows INSERTed bare without entries, then their entries packed.
  double lateral_write_floor_ = 0;
  double write_floor_seconds_per_row_ = 0;
};

}  // namespace
}  // namespace korv::bench

int main(int argc, char** argv) {
  if (argc == 7 && std::strcmp(argv[1], "--ingest-child") == 0) {
    return korv::bench::ingest_child_main(
        argv[2], korv::LayerId{std::strtoll(argv[3], nullptr, 10)}, argv[4],
        std::strtoull(argv[5], nullptr, 10), std::atoi(argv[6]));
  }
  if (argc == 6 && std::strcmp(argv[1], "--analysis-child") == 0) {
    return korv::bench::analysis_child_main(argv[2], argv[3], korv::LayerId{std::strtoll(argv[4], nullptr, 10)},
                                            std::atoi(argv[5]));
  }
  korv::bench::Suite(korv::bench::parse_options(argc, argv)).run();
  return 0;
}

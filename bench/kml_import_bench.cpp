// KML boundary import on a generated file of polygons (rings of about 20
// points, every fifth with a hole, every seventh placemark a MultiGeometry
// of two): the parse, walk, WKB and boxes against `xmllint --stream` on the
// same file, the KMZ member's inflate (deflate and bzip2 members) against
// `unzip -p`, and the whole import with its transaction. KORV_BENCH_POLYGONS sets the size (default
// 100000, about 80 MB). Needs xmllint (libxml2-utils) and unzip.

#include <archive.h>
#include <archive_entry.h>
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "app/commands/ingest/ingest_kml.hpp"
#include "app/state.hpp"
#include "bench/gen/survey_gen.hpp"
#include "bench/ratio_reporter.hpp"
#include "ingest/kml_features.hpp"
#include "ingest/kmz_reader.hpp"
#include "storage/project_store.hpp"

namespace korv {
namespace {

// Generates one KML file and two KMZ archives of it, then times the reader, the inflate and the
// whole import on them, with external tools as references for the first two. One static object
// owns the files: files() builds it on first use and its destructor deletes the directory at exit.
// Peak memory is measured before the benchmarks, by running this executable again in a child with
// --read-once, because the benchmarks start children of their own that would count too. Afterwards
// the speed lines fetch times by full benchmark name, including the iteration suffix.
std::size_t polygon_count() {
  const char* text = std::getenv("KORV_BENCH_POLYGONS");
  // The number counts placemarks, not polygons: the default 100,000 has 14,286 indexes divisible
  // by 7, each with a second polygon, so 114,286 polygons. Text that does not start with a number
  // gives 0 and a document without placemarks.
  return text ? std::strtoull(text, nullptr, 10) : 100'000;
}

// Every third ring carries altitudes, as exports from survey tools do.
void append_ring(std::string& out, double lon, double lat, double radius, bool altitudes) {
  out += "<LinearRing><coordinates>";
  char tuple[64];
  for (int point = 0; point <= 20; ++point) {
    // Twenty steps make one full turn. Point 20 wraps to angle 0, so the last tuple is the same
    // text as the first and the ring is closed.
    double angle = (point % 20) * 0.3141592653589793;
    std::snprintf(tuple, sizeof tuple, altitudes ? "%.6f,%.6f,12.5 " : "%.6f,%.6f ",
                  lon + radius * std::cos(angle), lat + radius * std::sin(angle));
    out += tuple;
  }
  out += "</coordinates></LinearRing>";
}

void append_polygon(std::string& out, std::size_t index, double lon, double lat) {
  out += "<Polygon><outerBoundaryIs>";
  // Both rings of a polygon take their altitudes from the same index: 15 has a hole and altitudes
  // on both rings, 5 has a hole and no altitudes.
  append_ring(out, lon, lat, 0.001, index % 3 == 0);
  out += "</outerBoundaryIs>";
  if (index % 5 == 0) {
    out += "<innerBoundaryIs>";
    // Same centre and a smaller radius than the outer ring, so the hole lies wholly inside it.
    append_ring(out, lon, lat, 0.0004, index % 3 == 0);
    out += "</innerBoundaryIs>";
  }
  out += "</Polygon>";
}

std::string placemark(std::size_t index) {
  std::string out = "<Placemark><name>Field " + std::to_string(index) + "</name>";
  // Placemarks fill a grid 1000 columns wide. Index 2345 falls in column 345 of row 2, at
  // longitude 8.035 and latitude 51.006.
  double lon = 7.0 + static_cast<double>(index % 1000) * 0.003;
  double lat = 51.0 + static_cast<double>(index / 1000) * 0.003;
  if (index % 7 == 0) {
    out += "<MultiGeometry>";
    append_polygon(out, index, lon, lat);
    // The second polygon uses the next index, so its hole and altitudes follow that one: placemark
    // 14 has a plain first polygon, and a second one with both.
    append_polygon(out, index + 1, lon + 0.0015, lat);
    out += "</MultiGeometry>";
  } else {
    append_polygon(out, index, lon, lat);
  }
  return out + "</Placemark>\n";
}

void write_kmz(const std::filesystem::path& kml, const std::filesystem::path& kmz) {
  std::ifstream in(kml, std::ios::binary);
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  archive* writer = archive_write_new();
  archive_write_set_format_zip(writer);
  archive_write_zip_set_compression_deflate(writer);
  archive_write_open_filename(writer, kmz.c_str());
  archive_entry* entry = archive_entry_new();
  archive_entry_set_pathname(entry, "doc.kml");
  archive_entry_set_filetype(entry, AE_IFREG);
  archive_entry_set_perm(entry, 0644);
  // The size is part of the entry's header, so the whole text is read before archive_write_header
  // is called.
  archive_entry_set_size(entry, static_cast<la_int64_t>(text.size()));
  archive_write_header(writer, entry);
  archive_write_data(writer, text.data(), text.size());
  archive_entry_free(entry);
  // Closing writes the central directory, through which zip readers find the member.
  archive_write_close(writer);
  archive_write_free(writer);
}

class BoundaryFiles {
 public:
  // The process id in the name keeps two runs at the same time out of each other's directory.
  BoundaryFiles() : dir_(std::filesystem::temp_directory_path() / ("korv-kml-bench-" + std::to_string(::getpid()))) {
    std::filesystem::create_directories(dir_);
    std::ofstream out(kml(), std::ios::binary);
    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<kml xmlns=\"http://www.opengis.net/kml/2.2\"><Document>\n";
    for (std::size_t i = 0; i < polygon_count(); ++i) out << placemark(i);
    out << "</Document></kml>\n";
    // The archives are made by reading this file back by path, so buffered output has to reach it
    // first; otherwise they could hold a cut-off document.
    out.close();
    write_kmz(kml(), kmz());
    (void)gen::write_kmz(kml(), bzip2_kmz(), gen::KmzMethod::Bzip2);
  }
  ~BoundaryFiles() {
    // With an error code remove_all reports failure instead of throwing, and an exception leaving
    // a destructor would end the program.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  std::filesystem::path kml() const { return dir_ / "doc.kml"; }
  std::filesystem::path kmz() const { return dir_ / "site.kmz"; }
  std::filesystem::path bzip2_kmz() const { return dir_ / "bzip2.kmz"; }
  std::filesystem::path project() const { return dir_ / "project"; }
  double megabytes() const { return static_cast<double>(std::filesystem::file_size(kml())) / 1e6; }

 private:
  std::filesystem::path dir_;
};

BoundaryFiles& files() {
  static BoundaryFiles made;
  return made;
}

void run_command(benchmark::State& state, const std::string& command) {
  for (auto _ : state) {
    // The command goes through a shell, so each measured time includes starting the shell and the
    // tool as well as the tool's work.
    if (std::system(command.c_str()) != 0) state.SkipWithError(("failed: " + command).c_str());
  }
}

void BM_XmllintStream(benchmark::State& state) {
  run_command(state, "xmllint --stream --noout '" + files().kml().string() + "'");
}

void BM_ReadKmlFeatures(benchmark::State& state) {
  std::size_t features = 0;
  for (auto _ : state) {
    auto read = read_kml_features(files().kml());
    if (!read) {
      state.SkipWithError(read.error().display().c_str());
      return;
    }
    features = read->features.size();
    benchmark::DoNotOptimize(read->features.data());
  }
  state.counters["features"] = static_cast<double>(features);
}

void BM_UnzipReference(benchmark::State& state) {
  // The member is written to standard output and discarded, so no disk write is timed. The name
  // must match the entry that write_kmz creates.
  run_command(state, "unzip -p '" + files().kmz().string() + "' doc.kml > /dev/null");
}

void inflate(benchmark::State& state, const std::filesystem::path& kmz) {
  for (auto _ : state) {
    auto text = read_kmz_kml_text(kmz, kKmzMemberCap);
    if (!text) {
      state.SkipWithError(text.error().display().c_str());
      return;
    }
    benchmark::DoNotOptimize(text->data());
  }
}

void BM_KmzInflate(benchmark::State& state) { inflate(state, files().kmz()); }

void BM_UnzipBzip2Reference(benchmark::State& state) {
  run_command(state, "unzip -p '" + files().bzip2_kmz().string() + "' doc.kml > /dev/null");
}

void BM_KmzInflateBzip2(benchmark::State& state) { inflate(state, files().bzip2_kmz()); }

class NullShell final : public Shell {
 public:
  void emit_event(std::string_view, std::string_view) override {}
};

void BM_KmlImportJob(benchmark::State& state) {
  auto app_state = new_app_state(files().project() / "app-data");
  auto store = ProjectStore::open(files().project());
  if (!store) {
    state.SkipWithError(store.error().display().c_str());
    return;
  }
  auto layer = store->create_layer("boundaries", LayerKind::Boundaries);
  // The test on layer comes first, so the store is moved only once the layer exists. After the
  // move, work on the project goes through app_state.
  if (!layer || !set_active_project(*app_state, ActiveProject{files().project(), std::move(*store)})) {
    state.SkipWithError("project setup failed");
    return;
  }
  auto shell = std::make_shared<NullShell>();
  std::uint32_t rows = 0;
  for (auto _ : state) {
    // Each iteration imports into the same layer, so the second runs on a project that has already
    // taken the file once.
    auto imported = kml_import_job(shell, *app_state, *layer, files().kml().string());
    if (!imported) {
      state.SkipWithError(imported.error().display().c_str());
      return;
    }
    rows = imported->row_count;
  }
  state.counters["features_per_s"] =
      benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsIterationInvariantRate);
}

// A fixed count adds "/iterations:3" to the benchmark's name. The strings in main contain that
// suffix and must change with the count.
BENCHMARK(BM_XmllintStream)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ReadKmlFeatures)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_UnzipReference)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_KmzInflate)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_UnzipBzip2Reference)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_KmzInflateBzip2)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_KmlImportJob)->Unit(benchmark::kMillisecond)->Iterations(2);

// Peak RSS of one read_kml_features in a fresh process of its own, so the
// figure holds that read alone.
long read_peak_rss_kib() {
  pid_t child = ::fork();
  // The child must leave through exec or _exit. A normal exit would run the destructor behind
  // files() and delete the files the parent still needs.
  if (child == 0) {
    std::string path = files().kml().string();
    ::execl("/proc/self/exe", "kml_import_bench", "--read-once", path.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // This covers children already waited for and gives the largest peak among them, so waitpid
  // comes first. A failed child yields 0.
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? usage.ru_maxrss : 0;
}

void print_speed(const bench::RatioReporter& reporter, const char* what, const std::string& measured,
                 const std::string& reference, double target) {
  double m = reporter.time(measured);
  double r = reporter.time(reference);
  // A zero time on either side prints no line, which also keeps the division below defined.
  if (m == 0 || r == 0) return;
  std::printf("speed %s: %.2f of the reference (higher is better; target >= %.2f)\n", what, r / m, target);
}

}  // namespace
}  // namespace korv

int main(int argc, char** argv) {
  // Handled before the files are made, so the child only reads the path it was given. The exit
  // code tells the parent whether the read succeeded.
  if (argc == 3 && std::string(argv[1]) == "--read-once") return korv::read_kml_features(argv[2]) ? 0 : 1;
  benchmark::Initialize(&argc, argv);
  korv::files();
  const long peak_kib = korv::read_peak_rss_kib();
  korv::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  korv::print_speed(reporter, "read_kml_features vs xmllint --stream", "BM_ReadKmlFeatures/iterations:3",
                    "BM_XmllintStream/iterations:3", 1.0 / 1.5);
  korv::print_speed(reporter, "KMZ inflate vs unzip -p", "BM_KmzInflate/iterations:3",
                    "BM_UnzipReference/iterations:3", 1.0 / 1.2);
  korv::print_speed(reporter, "KMZ bzip2 inflate vs unzip -p", "BM_KmzInflateBzip2/iterations:3",
                    "BM_UnzipBzip2Reference/iterations:3", 1.0 / 1.2);
  const double megabytes = korv::files().megabytes();
  // Linux gives the peak in units of 1024 bytes, while the file size is in millions of bytes:
  // 240,000 becomes 245.8 MB, about 3.07 times an 80 MB file.
  const double peak_megabytes = static_cast<double>(peak_kib) * 1024.0 / 1e6;
  std::printf("file %.1f MB; peak RSS of one read %.1f MB = %.2f x the file (target <= 3)\n", megabytes,
              peak_megabytes, peak_megabytes / megabytes);
  return 0;
}

// Template CSV reading throughput on a synthetic Falcon Plus survey, against
// `cat file > /dev/null` on the same warm file. Rows and extras JSON are
// materialised. KORV_BENCH_ROWS sets the size (default 200000; the full
// figure is taken with 1000000).

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/ratio_reporter.hpp"
#include "ingest/template_csv_reader.hpp"
#include "ingest/template_listing.hpp"

namespace korv {
namespace {

// Read from the environment at each call, by the loop that writes the file and by the check after
// reading, so the variable must stay the same during the run. Text that is no number gives 0 rows.
std::size_t row_count() {
  const char* text = std::getenv("KORV_BENCH_ROWS");
  return text ? std::strtoull(text, nullptr, 10) : 200'000;
}

// 25 columns in the order of survey_line's format string; a column added here needs its field
// there. Lines end in CRLF in both.
constexpr const char* kHeader =
    "Date,Time,Pitch,Roll,Heading,Latitude,Longitude,Altitude,Velocity,ALT:Altitude,GAS:Methane,"
    "GAS:Status,Temp,Pressure,Humidity,Battery,GPS:Fix,GPS:Sats,HDOP,Laser:Power,Laser:Signal,"
    "Reflectance,Mode,Serial,Note\r\n";

std::string survey_line(std::size_t i) {
  char line[512];
  const double along = static_cast<double>(i % 2000) * 1e-5;
  // Ten rows make a second. Row 36005 gives 3600 seconds and a remainder of 5, printed as
  // 01:00:00.500.
  const unsigned seconds = static_cast<unsigned>(i / 10);
  // The casts keep the arguments matched to %u, and i / 2000 stays a std::size_t for %zu; snprintf
  // cannot check them at run time.
  std::snprintf(line, sizeof line,
                "2024/03/05,%02u:%02u:%02u.%03u,%.2f,%.2f,%.1f,%.7f,%.7f,%.2f,%.2f,%.2f,%.3f,%u,"
                "%.1f,%.1f,%.1f,%.2f,RTK,%u,%.2f,%.1f,%.1f,%.3f,survey,FX-%04u,line %zu\r\n",
                (seconds / 3600) % 24, (seconds / 60) % 60, seconds % 60,
                static_cast<unsigned>((i % 10) * 100), 0.5 + static_cast<double>(i % 7) * 0.1,
                -0.25, static_cast<double>(i % 360), 51.0 + along, 7.0 + along,
                30.0 + static_cast<double>(i % 13), 4.2, 29.5, 1.9 + static_cast<double>(i % 97) * 0.01,
                static_cast<unsigned>(i % 2), 21.5, 1013.2, 45.0, 15.9,
                static_cast<unsigned>(12 + i % 4), 0.8, 98.5, 87.0,
                0.4 + static_cast<double>(i % 50) * 0.01, static_cast<unsigned>(i % 10000),
                i / 2000);
  return line;
}

// Owns the CSV on disk: the constructor writes it whole, the destructor removes it. The process id
// in the name keeps two runs at once from sharing a file.
class SurveyFile {
 public:
  SurveyFile()
      : path_(std::filesystem::temp_directory_path() /
              ("korv-csv-bench-" + std::to_string(::getpid()) + ".csv")) {
    // Binary mode leaves the CRLF endings as written. The stream is local to the constructor, so
    // the file is flushed and closed before its size is asked for or a reader opens it.
    std::ofstream out(path_, std::ios::binary);
    out << kHeader;
    for (std::size_t i = 0; i < row_count(); ++i) out << survey_line(i);
  }
  ~SurveyFile() {
    // The overload with an error code does not throw on a failed removal, which a destructor must
    // not let escape.
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }
  double megabytes() const { return static_cast<double>(std::filesystem::file_size(path_)) / 1e6; }

 private:
  std::filesystem::path path_;
};

// The file is made at the first call and removed when statics are destroyed at exit. Whoever calls
// first pays for writing it.
SurveyFile& survey() {
  static SurveyFile file;
  return file;
}

long g_rss_before_kib = 0;

void BM_CatReference(benchmark::State& state) {
  const std::string command = "cat '" + survey().path().string() + "' > /dev/null";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("cat failed");
  }
  state.counters["MB_per_s"] = benchmark::Counter(survey().megabytes(), benchmark::Counter::kIsRate);
}

void BM_TemplateCsvRead(benchmark::State& state) {
  Template falcon = builtin_templates()->front();
  std::size_t rows = 0;
  // Opening the reader is inside the timed loop, so the header and template work counts along with
  // the rows.
  for (auto _ : state) {
    auto reader = open_template_csv(survey().path(), falcon);
    if (!reader) {
      state.SkipWithError(reader.error().display().c_str());
      return;
    }
    rows = 0;
    while (true) {
      auto row = next_template_row(*reader);
      // An error and the end of the file both leave the loop; a null row is the end. A read that
      // fails half way therefore shows as too few rows in the check below.
      if (!row || *row == nullptr) break;
      benchmark::DoNotOptimize(*row);
      ++rows;
    }
  }
  if (rows != row_count()) state.SkipWithError("rows missing");
  state.counters["MB_per_s"] = benchmark::Counter(survey().megabytes(), benchmark::Counter::kIsRate);
  state.counters["rows"] = static_cast<double>(rows);
}

// Wall time is needed here because cat works in a child process, whose CPU time is not this
// process's. Fixed iterations add a suffix to the reported name, which is why seconds_of compares
// prefixes.
BENCHMARK(BM_CatReference)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_TemplateCsvRead)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Seconds per iteration of the benchmark whose name starts with `prefix`.
double seconds_of(const bench::RatioReporter& reporter, const std::string& prefix) {
  // The stored figures are in the benchmarks' own unit, milliseconds for both here, hence the
  // division by 1e3. No match gives 0, on which main leaves out the speed line.
  for (const auto& [name, milliseconds] : reporter.seconds) {
    if (name.starts_with(prefix)) return milliseconds / 1e3;
  }
  return 0.0;
}

// The high-water mark of this process, in KiB on Linux. It never falls, so a difference of two
// calls shows growth beyond the earlier peak, not memory in use.
long max_rss_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

}  // namespace
}  // namespace korv

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Writes the survey before the baseline is taken, so that neither the timings nor the memory
  // growth include generating it.
  korv::survey();
  korv::g_rss_before_kib = korv::max_rss_kib();
  korv::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const double read_seconds = korv::seconds_of(reporter, "BM_TemplateCsvRead");
  const double cat_seconds = korv::seconds_of(reporter, "BM_CatReference");
  const double megabytes = korv::survey().megabytes();
  if (read_seconds > 0 && cat_seconds > 0) {
    // Both read the same bytes, so the speed ratio is the inverse ratio of the times: cat in 0.01
    // s and the reader in 0.1 s print 0.100.
    std::printf("template read: %.0f MB/s (target >= 150); cat: %.0f MB/s; read/cat speed %.3f\n",
                megabytes / read_seconds, megabytes / cat_seconds, cat_seconds / read_seconds);
  }
  std::printf("file %.1f MB; peak RSS grew by %ld KiB while reading (flat in file size)\n",
              megabytes, korv::max_rss_kib() - korv::g_rss_before_kib);
  return 0;
}

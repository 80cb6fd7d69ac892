// Survey-line detection alone on the benchmark survey (korv-gen's sensor
// log: one file, 0.3 m of GNSS noise): segment_tracks with the track
// segmentation run's defaults and QC's survey-start check, each over the
// rows as the CSV reader gives them, against the read of the same file.
// KORV_BENCH_POINTS sets the survey's size (1,000,000 rows by default),
// KORV_BENCH_ROUNDS the rounds of each timing (3; the median is reported).

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <vector>

#include "algorithms/qc.hpp"
#include "algorithms/track_segmentation/segment_tracks.hpp"
#include "bench/bench_app.hpp"
#include "bench/bench_folder.hpp"
#include "bench/bench_project.hpp"
#include "bench/gen/survey_gen.hpp"
#include "ingest/template_csv_reader.hpp"
#include "ingest/template_listing.hpp"

namespace korv {
namespace {

// Wall-clock seconds of `work`, and its processor seconds in `cpu`: on a
// shared machine the second is the steadier figure.
double timed(std::vector<double>& cpu, const std::function<void()>& work) {
  const std::clock_t start = std::clock();
  const double wall = bench::seconds(work);
  cpu.push_back(static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC);
  return wall;
}

std::vector<SensorPointRecord> read_survey(const std::filesystem::path& csv) {
  auto reader = open_template_csv(csv, builtin_templates()->front());
  if (!reader) throw std::runtime_error(reader.error().display());
  std::vector<SensorPointRecord> rows;
  while (true) {
    auto row = next_template_row(*reader);
    if (!row) throw std::runtime_error(row.error().display());
    if (*row == nullptr) break;
    rows.push_back(std::get<SensorPointRecord>(**row));
  }
  return rows;
}

int run() {
  const std::size_t points = bench::env_count("KORV_BENCH_POINTS", 1'000'000);
  const std::size_t rounds = bench::env_count("KORV_BENCH_ROUNDS", 3);
  const bench::BenchFolder folder("survey-lines-bench");
  const std::filesystem::path csv = folder.path() / "survey.csv";
  if (!gen::write_sensor_csv(csv, {points, 1})) throw std::runtime_error("gen");

  std::vector<SensorPointRecord> flight;
  std::vector<double> read_s, read_cpu;
  for (std::size_t round = 0; round < rounds; ++round) {
    read_s.push_back(timed(read_cpu, [&] { flight = read_survey(csv); }));
  }

  TrackSegmentationOutcome outcome;
  std::vector<double> segment_s, segment_cpu;
  for (std::size_t round = 0; round < rounds; ++round) {
    segment_s.push_back(timed(segment_cpu, [&] { outcome = segment_tracks(flight, {}); }));
  }
  std::optional<SurveyStartCounts> counts;
  std::vector<double> start_s, start_cpu;
  const std::vector<std::vector<SensorPointRecord>> flights{flight};
  for (std::size_t round = 0; round < rounds; ++round) {
    start_s.push_back(timed(start_cpu, [&] { counts = check_survey_start(flights); }));
  }

  std::printf("%zu rows: %u patterns, %u lines, %u unclassified; survey start %s\n", flight.size(),
              outcome.pattern_count, outcome.scan_line_count, outcome.unclassified_count,
              counts ? (std::to_string(counts->starts_inside) + " of " +
                        std::to_string(counts->flight_count))
                           .c_str()
                     : "absent");
  const double read = bench::median(read_s);
  std::printf("read %.3f s, segment_tracks %.3f s, survey start %.3f s\n", read,
              bench::median(segment_s), bench::median(start_s));
  std::printf("processor time: read %.3f s, segment_tracks %.3f s, survey start %.3f s\n",
              bench::median(read_cpu), bench::median(segment_cpu), bench::median(start_cpu));
  std::printf("ratio segment_tracks / read = %.2f\n", bench::median(segment_s) / read);
  std::printf("ratio survey start / read = %.2f\n", bench::median(start_s) / read);
  return 0;
}

}  // namespace
}  // namespace korv

int main() { return korv::bench::run_reporting("survey_lines_bench", korv::run); }

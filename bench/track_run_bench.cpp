// The track segmentation command end to end on a stored survey of 4 flights
// (47 lines of 500 m each, 10 Hz at 2 m/s, 1 cm of GNSS noise; 500,000
// points), against its three parts each timed alone: the by-file read,
// segment_tracks over the four flights, and the write of the classified
// rows, ids merged, as a result layer. Every flight is classified above
// 80 %, so the run never escalates. Also the run's peak heap against the
// peak of the read alone.
// KORV_BENCH_POINTS sets the survey's size.

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include "algorithms/track_segmentation/segment_tracks.hpp"
#include "app/commands/analysis/analysis.hpp"
#include "app/commands/analysis/track_segmentation.hpp"
#include "app/state.hpp"
#include "bench/bench_app.hpp"
#include "bench/bench_folder.hpp"
#include "bench/bench_project.hpp"
#include "bench/heap_counter.hpp"
#include "bench/silent_shell.hpp"
#include "storage/ingest_sink.hpp"
#include "testsupport/flight.hpp"

namespace korv {
namespace {

// Compares the track segmentation command with the sum of its parts on one stored survey. run()
// writes the flights as one source file each, then times the read, the segmentation and the write
// in turn, each part working on what the one before produced. Last it runs the command's job on
// the same layer and prints the ratios of time and of peak heap. The share check in between ends
// the bench when a flight is too poorly classified for the two sides to be comparable.
constexpr std::size_t kFlights = 4;
constexpr int kRounds = 3;

std::vector<std::vector<SensorPointRecord>> survey(std::size_t points) {
  std::vector<std::vector<SensorPointRecord>> flights;
  for (std::size_t f = 0; f < kFlights; ++f) {
    testing::Flight flight({.origin_lat = 51.0 + 0.01 * static_cast<double>(f),
                            .speed_ms = 2.0,
                            .rate_hz = 10.0,
                            .jitter_m = 0.01,
                            .seed = 100 + f});
    flight.start_at(0, 0, 15.0 + 20.0 * static_cast<double>(f))
        .lawnmower({.lines = 47, .line_length_m = 500.0, .spacing_m = 25.0});
    std::vector<SensorPointRecord> flown = flight.points();
    // The 47 lines give 117,500 points at 0.2 m each and the 46 turns about 9,000, so the default
    // share of 125,000 trims the end of the last line.
    if (flown.size() > points / kFlights) flown.resize(points / kFlights);
    for (SensorPointRecord& row : flown) {
      row.value = 2.0;
      row.altitude = 40.0;
    }
    flights.push_back(std::move(flown));
  }
  return flights;
}

// One source file per flight: the file id stored with each row is what later separates the flights
// again.
LayerId write_survey(const ProjectStore& store, const std::vector<std::vector<SensorPointRecord>>& flights) {
  const LayerId layer = *store.create_layer("survey", LayerKind::Sensor);
  for (std::size_t f = 0; f < flights.size(); ++f) {
    const std::string path = "flight" + std::to_string(f) + ".csv";
    auto write = SourceFileWrite::begin(store, NewSourceFile{path, path, layer, {}, {}}, LayerKind::Sensor);
    if (!write) throw std::runtime_error(write.error().display());
    for (const SensorPointRecord& row : flights[f]) (void)write->sink().write_sensor_row(row);
    // commit() consumes the write, hence the move. A failure throws, so no timing runs on a partly
    // stored survey.
    if (!std::move(*write).commit()) throw std::runtime_error("commit");
  }
  return layer;
}

int run() {
  const std::size_t points = bench::env_count("KORV_BENCH_POINTS", 500'000);
  const bench::BenchFolder folder("track-run-bench");
  const std::filesystem::path& dir = folder.path();
  auto state = new_app_state(dir / "app-data");
  // Declared outside the block because the timings need it after the generated flights and the
  // local store are gone.
  LayerId layer{0};
  {
    const auto flights = survey(points);
    ProjectStore store = bench::open_or_die(dir / "project");
    layer = write_survey(store, flights);
    bench::activate_or_die(*state, dir / "project", std::move(store));
  }
  // The store now belongs to the app state, so the timed parts borrow it from there.
  const auto with_store = [&](auto&& work) { return bench::with_open_store(*state, work); };

  // The parts, each alone.
  std::vector<PointWithFile> rows;
  std::size_t read_peak = 0;
  std::vector<double> read_s;
  for (int round = 0; round < kRounds; ++round) {
    rows = {};
    // The peak counts from this level, so what the process already holds stays out of the read's
    // figure.
    const std::size_t before = bench::heap::restart_peak();
    read_s.push_back(bench::seconds([&] {
      rows = with_store([&](const ProjectStore& store) { return *store.read_sensor_points_by_file(layer); });
    }));
    // Overwritten in each round, so the last round's peak is the one reported.
    read_peak = bench::heap::peak_above(before);
  }
  std::vector<std::vector<SensorPointRecord>> files;
  for (std::size_t index = 0; index < rows.size(); ++index) {
    // Opens a new list wherever the file id changes, which needs the rows grouped by file: ids 5,
    // 5, 6 give lists of two rows and one, while 5, 6, 5 would give three lists.
    if (index == 0 || rows[index].second != rows[index - 1].second) files.emplace_back();
    // Moves only the record out of the pair; the file id stays readable for the comparison in the
    // next step.
    files.back().push_back(std::move(rows[index].first));
  }
  rows = {};

  std::vector<TrackLabel> labels;
  std::vector<double> segment_s;
  for (int round = 0; round < kRounds; ++round) {
    // Cleared in each round so that one set of labels is left at the end, in the order of files
    // and of rows within them. The loops below walk it with a running offset.
    labels.clear();
    segment_s.push_back(bench::seconds([&] {
      for (const auto& file : files) {
        const TrackSegmentationOutcome outcome = segment_tracks(file, {});
        // The offsets hold only if segment_tracks returns one label for each row of the file.
        labels.insert(labels.end(), outcome.labels.begin(), outcome.labels.end());
      }
    }));
  }
  std::size_t offset = 0;
  for (std::size_t f = 0; f < files.size(); ++f) {
    std::size_t classified = 0;
    for (std::size_t i = 0; i < files[f].size(); ++i) classified += labels[offset + i].pattern_id ? 1 : 0;
    // A list is created together with its first row, so the size is never zero.
    const double share = static_cast<double>(classified) / static_cast<double>(files[f].size());
    std::printf("flight %zu: %zu points, %.1f %% classified\n", f, files[f].size(), 100.0 * share);
    // At or below this share the command would do more than the three parts timed here, and the
    // ratio would no longer compare equal work.
    if (!(share > 0.8)) return std::fprintf(stderr, "flight %zu is classified at or below 80 %%\n", f), 1;
    offset += files[f].size();
  }

  std::vector<SensorPointRecord> classified;
  offset = 0;
  for (const auto& file : files) {
    for (const SensorPointRecord& row : file) {
      // The offset moves on before the test, so an unclassified row still uses up its label and
      // the rows after it keep theirs.
      const TrackLabel& label = labels[offset++];
      if (!label.pattern_id) continue;
      classified.push_back(row);
      // Merges into the copy; the row in files keeps its own extras.
      classified.back().extras = merge_segment_extras(row.extras, label);
    }
  }
  files = {};
  std::vector<double> write_s;
  for (int round = 0; round < kRounds; ++round) {
    // Each round writes a further layer under its own name, so later rounds write into a larger
    // project.
    const std::string name = "written " + std::to_string(round);
    write_s.push_back(bench::seconds([&] {
      with_store([&](const ProjectStore& store) {
        auto written = write_result_layer(store, {name, LayerKind::Sensor, "<algorithm:track_segmentation>", name},
                                          [&](IngestSink& sink) -> std::expected<void, AppError> {
                                            for (const SensorPointRecord& row : classified) {
                                              // Ends the writing at the first row that fails; the
                                              // error comes back through written and is thrown
                                              // below.
                                              if (!sink.write_sensor_row(row)) return std::unexpected(AppError::internal("write"));
                                            }
                                            return {};
                                          });
        if (!written) throw std::runtime_error(written.error().display());
        return 0;
      });
    }));
  }
  classified = {};

  // The command's job end to end.
  const auto shell = std::make_shared<bench::SilentShell>();
  std::vector<double> run_s;
  std::size_t run_peak = 0;
  for (int round = 0; round < kRounds; ++round) {
    const std::string name = "tracks " + std::to_string(round);
    const std::size_t before = bench::heap::restart_peak();
    run_s.push_back(bench::seconds([&] {
      // Called directly, so the timing lasts until the job has returned its result.
      auto result = algo_track_segmentation_job(shell, *state, layer, name, std::nullopt);
      if (!result) throw std::runtime_error(result.error().display());
    }));
    // Keeps the highest peak of all rounds.
    run_peak = std::max(run_peak, bench::heap::peak_above(before));
  }

  // A sum of three medians, each taken on its own. Parts of 1.0, 0.5 and 0.5 s with a run of 2.4 s
  // would print a ratio of 1.20; the limit is printed, not enforced.
  const double parts = bench::median(read_s) + bench::median(segment_s) + bench::median(write_s);
  std::printf("read %.3f s, segment %.3f s, write %.3f s; run %.3f s\n", bench::median(read_s),
              bench::median(segment_s), bench::median(write_s), bench::median(run_s));
  std::printf("ratio run / (read + segment + write) = %.2f (limit 1.3)\n", bench::median(run_s) / parts);
  std::printf("peak heap: read %zu bytes, run %zu bytes, ratio %.2f (limit 1.3)\n", read_peak, run_peak,
              static_cast<double>(run_peak) / static_cast<double>(read_peak));
  (void)take_active_project(*state);
  return 0;
}

}  // namespace
}  // namespace korv

int main() { return korv::bench::run_reporting("track_run_bench", korv::run); }

// Leak detection against references measured in the same run:
//  - DBSCAN of 10^5 and 10^6 survey points (lines flown back and forth with
//    gaps and stray points, about 30 points within 15 m of each) against
//    scikit-learn's kd-tree DBSCAN under Debian's /usr/bin/python3; labels
//    must be identical, the target is 20 times faster;
//  - eps 0 over 10^6 points with many repeated positions against one hash
//    insert of each position (linear time), target at most 2 times;
//  - the run over a 10^6-point layer with every row selected against the
//    ordered read of the layer alone, target at most 1.5 times.
// Prints one BENCH line per metric; exits 1 when labels differ.
// KORV_BENCH_POINTS sets the largest size.

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <numeric>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "algorithms/leak/dbscan.hpp"
#include "app/commands/analysis/leak.hpp"
#include "bench/bench_folder.hpp"
#include "bench/bench_project.hpp"
#include "bench/heap_counter.hpp"
#include "bench/suite_report.hpp"
#include "storage/ingest_sink.hpp"
#include "storage/testing/record_reads.hpp"

namespace korv {
namespace {

// Generates survey flights in metres and measures clustering and the full leak run on them, in
// three separate blocks of run(). The first block clusters two sizes with two values of
// min_samples, hands the same points to a Python process through binary files in the bench folder,
// and compares the labels that come back. The second clusters heavily repeated points, and the
// third stores a layer and times the whole run beside a plain read of it. Each block appends to
// one metric list, printed at the end. Only differing labels change the exit code; a missed target
// or an absent reference does not.
constexpr double kLineSpacingM = 10.0;
constexpr double kStepM = 2.5;
constexpr double kLineLengthM = 1000.0;
constexpr std::size_t kLinesPerArea = 40;

// Flight order: each area's lines flown alternately east and west, areas
// side by side; dropouts of 5 to 40 points and 1 % stray points.
std::vector<PlanePoint> survey_points(std::size_t count) {
  std::mt19937_64 random(20260315);
  std::normal_distribution<double> noise(0.0, 0.5);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::uniform_int_distribution<int> dropout(5, 40);
  const std::size_t per_line = static_cast<std::size_t>(kLineLengthM / kStepM);
  std::vector<PlanePoint> out;
  out.reserve(count);
  for (std::size_t line = 0; out.size() < count; ++line) {
    const double area_x = static_cast<double>(line / kLinesPerArea) * (kLineLengthM + 200.0);
    const double y = static_cast<double>(line % kLinesPerArea) * kLineSpacingM;
    int skip = 0;
    for (std::size_t step = 0; step < per_line && out.size() < count; ++step) {
      // Skipped steps produce no point and draw no random numbers. The counter belongs to one
      // line, so a dropout never carries over into the next.
      if (skip > 0) {
        --skip;
        continue;
      }
      // The gap begins after the current step, which still yields its point.
      if (unit(random) < 0.004) skip = dropout(random);
      // Even lines run from 0 up to 997.5 m, odd ones from 1000 down to 2.5 m.
      const double along = line % 2 == 0 ? step * kStepM : kLineLengthM - step * kStepM;
      if (unit(random) < 0.01) {
        // Braces fix the order in which the two random draws are made, so the points do not depend
        // on the compiler's argument order.
        out.push_back({area_x + unit(random) * kLineLengthM, unit(random) * kLinesPerArea * kLineSpacingM});
      } else {
        out.push_back({area_x + along + noise(random), y + noise(random)});
      }
    }
  }
  return out;
}

template <class Work>
double best_seconds(int rounds, Work work) {
  double best = 1e300;
  // Keeps the fastest round, the one least disturbed by other work on the machine.
  for (int r = 0; r < rounds; ++r) best = std::min(best, bench::seconds(work));
  return best;
}

struct Reference {
  // Becomes true only after the process, its output line and the label file have all been read
  // without error; the other fields count only then.
  bool ran = false;
  double seconds = 0;
  double peak_bytes = 0;
  std::vector<std::int32_t> labels;
};

Reference sklearn_dbscan(const bench::BenchFolder& folder, const std::vector<PlanePoint>& points,
                         std::uint32_t min_samples) {
  const auto points_path = folder.path() / "points.bin";
  const auto labels_path = folder.path() / "labels.bin";
  {
    // The inner scope closes the stream, so the points are completely written before Python opens
    // the file.
    std::ofstream out(points_path, std::ios::binary);
    // The points are written as raw memory, so PlanePoint's layout is the file format. Changing
    // its members changes what the script reads.
    out.write(reinterpret_cast<const char*>(points.data()),
              static_cast<std::streamsize>(points.size() * sizeof(PlanePoint)));
  }
  // Only the paths and min_samples are passed. The radius is not, so the script's own has to agree
  // with the 15.0 used in run.
  const std::string command = "/usr/bin/python3 " KORV_BENCH_SOURCE_DIR "/leak_reference_dbscan.py '" +
                              points_path.string() + "' " + std::to_string(min_samples) + " '" +
                              labels_path.string() + "' 2>/dev/null";
  Reference ref;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return ref;
  char line[256] = {};
  const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
  // pclose stands first so that the pipe is closed even when no line was read. It also waits for
  // the process to end, so the label file is finished before it is opened below.
  if (::pclose(pipe) != 0 || !read) return ref;
  if (std::sscanf(line, "fit_seconds=%lf peak_bytes=%lf", &ref.seconds, &ref.peak_bytes) != 2) return ref;
  std::ifstream in(labels_path, std::ios::binary);
  ref.labels.resize(points.size());
  in.read(reinterpret_cast<char*>(ref.labels.data()), static_cast<std::streamsize>(points.size() * 4));
  // A file with fewer labels than points sets the stream's fail state, so a short result counts as
  // no reference.
  ref.ran = static_cast<bool>(in);
  return ref;
}

int run() {
  const std::size_t largest = bench::env_count("KORV_BENCH_POINTS", 1'000'000);
  std::vector<bench::Metric> metrics;
  bool labels_differ = false;
  bench::BenchFolder folder("leak-bench");

  for (const std::size_t count : {largest / 10, largest}) {
    const std::vector<PlanePoint> points = survey_points(count);
    for (const std::uint32_t min_samples : {1u, 5u}) {
      std::vector<std::int32_t> labels;
      // One restart covers all three rounds. From the second round on, the labels of the round
      // before are still held while new ones are made, so they are part of the peak.
      const std::size_t live = bench::heap::restart_peak();
      const double ours = best_seconds(3, [&] { labels = dbscan_cluster(points, 15.0, min_samples); });
      const double our_peak = static_cast<double>(bench::heap::peak_above(live));
      const Reference ref = sklearn_dbscan(folder, points, min_samples);
      const std::string name = "dbscan_" + std::to_string(count) + "_min" + std::to_string(min_samples);
      bench::Metric metric{name, ours * 1e3, "ms", 0, bench::Basis::Time, "scikit-learn kd_tree", ">= 20", true};
      if (ref.ran) {
        // Counts the positions where the labels differ: 0,0,1 against 0,1,1 gives 1. The numbers
        // themselves are compared, so the same groups numbered in another order would count as
        // mismatches.
        const auto mismatches = static_cast<std::size_t>(
            std::inner_product(labels.begin(), labels.end(), ref.labels.begin(), std::size_t{0}, std::plus<>(),
                               [](std::int32_t a, std::int32_t b) { return a != b ? 1u : 0u; }));
        // Clusters are numbered from 0, so the largest label plus one is their count; if all
        // points are noise, labelled -1, that gives 0.
        std::printf("%s: %zu label mismatches, clusters %d; peak memory ours %.1f MB, scikit-learn %.1f MB\n",
                    name.c_str(), mismatches, *std::max_element(labels.begin(), labels.end()) + 1, our_peak / 1e6,
                    ref.peak_bytes / 1e6);
        labels_differ = labels_differ || mismatches != 0;
        // The reference's time over ours, so higher is better: 10 seconds against 0.5 gives 20,
        // just enough for the target.
        metric.ratio = ref.seconds / ours;
        metric.met = metric.ratio >= 20.0 && mismatches == 0;
      } else {
        std::printf("%s: reference missing (/usr/bin/python3 with sklearn); peak memory ours %.1f MB\n",
                    name.c_str(), our_peak / 1e6);
        metric.reference = "missing";
      }
      metrics.push_back(metric);
    }
  }

  {
    // 10^6 points on 20,000 positions.
    std::vector<PlanePoint> points = survey_points(20'000);
    std::mt19937_64 random(5);
    std::uniform_int_distribution<std::size_t> pick(0, points.size() - 1);
    std::vector<PlanePoint> repeated(largest);
    // A million picks from 20,000 positions repeat each about 50 times on average.
    for (PlanePoint& p : repeated) p = points[pick(random)];
    const double ours = best_seconds(3, [&] { (void)dbscan_cluster(repeated, 0.0, 3); });
    const double hashed = best_seconds(3, [&] {
      struct PairHash {
        std::size_t operator()(const std::pair<std::uint64_t, std::uint64_t>& p) const {
          // The multiplication mixes the bits of x before y is folded in. A plain exclusive-or
          // would give swapped pairs the same hash, and 0 whenever x equals y.
          return std::hash<std::uint64_t>()(p.first * 0x9E3779B97F4A7C15ull ^ p.second);
        }
      };
      std::unordered_map<std::pair<std::uint64_t, std::uint64_t>, std::uint32_t, PairHash> seen;
      // Reserving up front keeps rehashing out of the measured inserts.
      seen.reserve(repeated.size());
      for (const PlanePoint& p : repeated) {
        // Only the first sight of a position is stored, under the next free number: positions A,
        // B, A give A 0 and B 1.
        seen.try_emplace({std::bit_cast<std::uint64_t>(p.x), std::bit_cast<std::uint64_t>(p.y)},
                         static_cast<std::uint32_t>(seen.size()));
      }
    });
    // The ratio is ours over the reference here and in the last block, so lower is better, the
    // reverse of the clustering block.
    metrics.push_back({"dbscan_eps0_" + std::to_string(largest), ours * 1e3, "ms", ours / hashed,
                       bench::Basis::None, "one hash insert each", "<= 2", ours / hashed <= 2.0});
  }

  {
    // The run end to end on a stored layer.
    const std::vector<PlanePoint> plane = survey_points(largest);
    AppState state(folder.path() / "app");
    const auto dir = folder.path() / "project";
    ProjectStore store = bench::open_or_die(dir);
    const LayerId layer = *store.create_layer("survey", LayerKind::Sensor);
    {
      auto write = SourceFileWrite::begin(store, NewSourceFile{"s.csv", "s.csv", layer, {}, {}}, LayerKind::Sensor);
      std::mt19937_64 random(9);
      std::uniform_real_distribution<double> value(2.0, 40.0);
      for (const PlanePoint& p : plane) {
        SensorPointRecord row;
        row.lat = 51.0 + p.y * 8.98311174991017e-06;
        // A degree of longitude shrinks with the cosine of the latitude, hence the division: 1000
        // m is about 0.00898 degrees north but 0.01427 degrees east at latitude 51.
        row.lon = 7.0 + p.x * 8.98311174991017e-06 / std::cos(51.0 * 0.017453292519943295);
        row.value = value(random);
        row.ts_ms = 1'700'000'000'000;
        (void)write->sink().write_sensor_row(row);
      }
      (void)std::move(*write).commit();
    }
    // The box spans the whole layer, so the read returns all its rows; finding the box is timed
    // too. This must come before the store is moved into the active project.
    const double read = best_seconds(3, [&] {
      (void)read_sensor_points_in_bbox_by_idx(store, layer, **store.sensor_layer_bbox(layer));
    });
    (void)set_active_project(state, ActiveProject{dir, std::move(store)});
    int round = 0;
    const double whole = best_seconds(3, [&] {
      // The counter gives each round a result name of its own, from "leaks 0" to "leaks 2".
      LeakRunArgs args{layer, std::nullopt, std::nullopt, "leaks " + std::to_string(round++), {}};
      // The threshold lies far below the stored values of 2 to 40, so the run works on the full
      // layer.
      args.overrides.threshold_ppm_m = -1e300;
      (void)run_leak_detection(state, args);
    });
    metrics.push_back({"leak_run_" + std::to_string(largest), whole * 1e3, "ms", whole / read,
                       bench::Basis::None, "ordered read alone", "<= 1.5", whole / read <= 1.5});
    (void)take_active_project(state);
  }

  bench::print_table(metrics);
  bench::print_lines(metrics);
  return labels_differ ? 1 : 0;
}

}  // namespace
}  // namespace korv

int main() { return korv::run(); }

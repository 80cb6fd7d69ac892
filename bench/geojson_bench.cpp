// GeoJSON views: our writers against writing the same bytes to a temporary
// file through a 64 KiB stdio buffer. KORV_BENCH_POINTS sets the point
// layer's size (default 1,000,000).

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "bench/ratio_reporter.hpp"
#include "bench/rings.hpp"
#include "ingest/wkb/wkb.hpp"
#include "tiles/geojson.hpp"

namespace {

using namespace korv;

// Unset means a million points; text that does not start with a number parses as 0 and gives an
// empty layer.
std::size_t point_count() {
  const char* text = std::getenv("KORV_BENCH_POINTS");
  return text != nullptr ? std::strtoull(text, nullptr, 10) : 1'000'000;
}

using bench::circle;

// 10,000 shapes of 200 vertices; every fifth has a hole, every tenth is a
// MultiPolygon of two.
const std::vector<BoundaryRecord>& boundaries() {
  // Built once, on the first call, from a fixed seed, so the writer and its reference work on
  // identical records.
  static const std::vector<BoundaryRecord> records = [] {
    std::vector<BoundaryRecord> out;
    std::mt19937_64 random(7);
    std::uniform_real_distribution<double> place(-1.0, 1.0);
    for (std::uint32_t idx = 0; idx < 10'000; ++idx) {
      const double cx = 11.0 + place(random), cy = 48.0 + place(random);
      BoundaryRecord record;
      record.idx = idx;
      record.feature.name = idx % 3 == 0 ? std::optional<std::string>("Field " + std::to_string(idx))
                                         : std::nullopt;
      std::vector<Ring> rings = {circle(cx, cy, 0.01, 199)};
      if (idx % 5 == 0) rings.push_back(circle(cx, cy, 0.004, 40));
      // Takes its geometry from two outer rings of its own instead of `rings`, so holes end up on
      // shapes 5, 15, 25 and so on.
      if (idx % 10 == 0) {
        KmlPolygon first, second;
        for (auto p : circle(cx, cy, 0.01, 99)) first.outer.push_back({p.x, p.y, std::nullopt});
        for (auto p : circle(cx + 0.03, cy, 0.01, 99)) second.outer.push_back({p.x, p.y, std::nullopt});
        record.feature.geom_wkb = kml_polygons_to_wkb(std::vector{first, second});
      } else {
        record.feature.geom_wkb = encode_wkb_polygon(rings);
      }
      out.push_back(std::move(record));
    }
    return out;
  }();
  return records;
}

const SensorColumns& points() {
  static const SensorColumns columns = [] {
    std::mt19937_64 random(11);
    std::uniform_real_distribution<double> place(-0.5, 0.5);
    const std::size_t count = point_count();
    SensorColumns out = SensorColumns::with_capacity(count);
    for (std::size_t i = 0; i < count; ++i) {
      SensorPointRecord row;
      row.lat = 48.0 + place(random);
      row.lon = 11.0 + place(random);
      // Every fiftieth point has no value, so the writer also meets missing readings: 20,000 of
      // them in a million.
      if (i % 50 != 0) row.value = 2.0 + place(random);
      out.push(row, 1);
    }
    return out;
  }();
  return columns;
}

// The reference: the same bytes through stdio into a temporary file.
void write_through_stdio(benchmark::State& state, const std::string& text) {
  // Declared outside the loop because stdio uses this memory until the file is closed; it has to
  // outlive each FILE.
  std::vector<char> buffer(64 * 1024);
  for (auto _ : state) {
    // A new file per pass, so creating and closing it counts towards the reference time as well.
    std::FILE* file = std::tmpfile();
    std::setvbuf(file, buffer.data(), _IOFBF, buffer.size());
    // Written in feature-sized pieces, as a streaming writer would.
    for (std::size_t at = 0; at < text.size(); at += 128)
      std::fwrite(text.data() + at, 1, std::min<std::size_t>(128, text.size() - at), file);
    // Pushes out the tail that has not filled the 64 KiB buffer, so each pass hands over the whole
    // text.
    std::fflush(file);
    std::fclose(file);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_BoundariesGeoJson(benchmark::State& state) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto text = boundaries_geojson(boundaries());
    // The size is the same on every pass, since the input does not change; the last one is
    // multiplied by the iteration count below.
    bytes = text->size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void BM_BoundariesStdioReference(benchmark::State& state) {
  // The text is built as an argument, before the timed loop starts, so only the stdio writing is
  // measured.
  write_through_stdio(state, *boundaries_geojson(boundaries()));
}

void BM_PointsGeoJson(benchmark::State& state) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto text = sensor_points_geojson(points(), ColorAttribute::Value);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void BM_PointsStdioReference(benchmark::State& state) {
  write_through_stdio(state, sensor_points_geojson(points(), ColorAttribute::Value));
}

// Benchmarks run in the order they are registered. Each reference comes before its writer and
// builds the shared records outside its loop; a writer run first would build them inside its own
// timing.
BENCHMARK(BM_BoundariesStdioReference)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BoundariesGeoJson)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PointsStdioReference)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PointsGeoJson)->Unit(benchmark::kMillisecond);

}  // namespace

// Replaces the library's stock main because the ratios need the collected times, which exist only
// after the run.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  korv::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  // Time ratios: ours may take at most twice the reference (half its MB/s).
  korv::bench::print_ratio(reporter, "BM_BoundariesGeoJson", "BM_BoundariesStdioReference", "2.0");
  // With a reference of 100 ms, a ratio of 2.0 corresponds to 200 ms for the writer.
  korv::bench::print_ratio(reporter, "BM_PointsGeoJson", "BM_PointsStdioReference", "2.0");
  return 0;
}

// JSON reading and writing against nlohmann's parser and bare std::to_chars,
// measured in the same run. Prints the ratios and the peak heap use of each
// reading at the end.

#include <benchmark/benchmark.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "bench/heap_counter.hpp"
#include "bench/ratio_reporter.hpp"
#include "core/decode.hpp"
#include "core/json.hpp"

namespace {

// Times two ways of reading one generated JSON text and one way of writing doubles, each beside a
// reference doing the same work on the same input. The text and the doubles are function-local
// statics, so main calls both builders before the timed runs, which keeps generation out of the
// first measurement. The ratio lines then look up the finished results by benchmark name. Heap
// peaks come last, from one further untimed read per reader.
struct Point {
  std::uint64_t id = 0;
  std::string name;
  double lat = 0.0;
  double lon = 0.0;
  std::optional<double> value;
  bool valid = false;
  std::vector<std::string> tags;
};

// The Tag argument carries only the type. Point being its template argument lets
// argument-dependent lookup find this overload in Point's namespace. The keys must stay in step
// with those survey_text writes.
auto describe(korv::decode::Tag<Point>) {
  namespace d = korv::decode;
  return d::strict_record("Point", d::field("id", &Point::id), d::field("name", &Point::name),
                          d::field("lat", &Point::lat), d::field("lon", &Point::lon),
                          d::field("value", &Point::value), d::field("valid", &Point::valid),
                          d::field("tags", &Point::tags));
}

// About 20 MB: an array of small objects as a survey export holds them.
const std::string& survey_text() {
  static const std::string text = [] {
    // The fixed seed repeats the same text on each run, but the distributions are
    // implementation-defined, so another standard library may give other numbers.
    std::mt19937_64 random(42);
    std::uniform_real_distribution<double> lat(51.0, 52.0);
    std::uniform_real_distribution<double> lon(-1.0, 1.0);
    std::uniform_real_distribution<double> reading(0.0, 500.0);
    std::string out = "[";
    // The size is tested before each record, so the text passes 20,000,000 bytes by less than one
    // record plus the closing bracket.
    for (std::uint64_t id = 0; out.size() < 20'000'000; ++id) {
      if (id > 0) out += ",\n";
      out += R"({"id":)" + std::to_string(id) + R"(,"name":"point )" + std::to_string(id) +
             R"(","lat":)";
      korv::json::append_f64(out, lat(random));
      out += R"(,"lon":)";
      korv::json::append_f64(out, lon(random));
      out += R"(,"value":)";
      // Ids 0, 7, 14 and so on get null, which is why Point::value is optional. Id 21 is also
      // divisible by 3, so it has no value, is not valid and carries a tag.
      if (id % 7 == 0) {
        out += "null";
      } else {
        korv::json::append_f64(out, reading(random));
      }
      out += id % 3 == 0 ? R"(,"valid":false,"tags":["qc"]})" : R"(,"valid":true,"tags":[]})";
    }
    return out + "]";
  }();
  return text;
}

const std::vector<double>& random_doubles() {
  static const std::vector<double> values = [] {
    std::mt19937_64 random(7);
    std::uniform_real_distribution<double> mantissa(-1.0, 1.0);
    std::uniform_int_distribution<int> exponent(-30, 30);
    std::vector<double> out(1'000'000);
    // Scaling by a power of two spreads the magnitudes over many decades, with both signs: a
    // mantissa of 0.5 and an exponent of 3 give 4.0. No result exceeds 2^30 in size.
    for (double& value : out) value = std::ldexp(mantissa(random), exponent(random));
    return out;
  }();
  return values;
}

void BM_NlohmannParse(benchmark::State& state) {
  const std::string& text = survey_text();
  for (auto _ : state) {
    auto value = nlohmann::json::parse(text);
    // Stops the compiler from dropping the unused parse. The value dies inside the loop, so the
    // time includes its destruction, unlike the heap figure.
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_ParseToValue(benchmark::State& state) {
  const std::string& text = survey_text();
  for (auto _ : state) {
    auto value = korv::json::parse(text);
    if (!value) state.SkipWithError(value.error().display().c_str());
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_DecodeRecordsFromText(benchmark::State& state) {
  const std::string& text = survey_text();
  for (auto _ : state) {
    auto points = korv::decode::from_json<std::vector<Point>>(text);
    if (!points) state.SkipWithError(points.error().display().c_str());
    benchmark::DoNotOptimize(points);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_ToCharsDoubles(benchmark::State& state) {
  const auto& values = random_doubles();
  std::string out;
  for (auto _ : state) {
    out.clear();
    // The shortest round-trip form of a double needs at most 24 characters, so the conversion
    // cannot run out of room and its error code is not read.
    char buffer[32];
    for (double value : values) {
      const auto written = std::to_chars(buffer, buffer + sizeof buffer, value);
      out.append(buffer, written.ptr);
      out.push_back(',');
    }
    benchmark::DoNotOptimize(out);
  }
}

void BM_AppendF64Doubles(benchmark::State& state) {
  const auto& values = random_doubles();
  std::string out;
  for (auto _ : state) {
    out.clear();
    for (double value : values) {
      korv::json::append_f64(out, value);
      out.push_back(',');
    }
    benchmark::DoNotOptimize(out);
  }
}

BENCHMARK(BM_NlohmannParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseToValue)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeRecordsFromText)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ToCharsDoubles)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AppendF64Doubles)->Unit(benchmark::kMillisecond);

// Peak heap while reading, up to the moment the result is complete (its
// destruction is not part of reading).
template <class Read>
std::size_t peak_heap_of(Read read) {
  // The baseline is taken after the text exists, so only what the read adds counts. The peak must
  // be fetched before the return, where result is destroyed.
  const std::size_t before = korv::bench::heap::restart_peak();
  auto result = read();
  const std::size_t peak = korv::bench::heap::peak_above(before);
  benchmark::DoNotOptimize(result);
  return peak;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  survey_text();
  random_doubles();
  korv::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\ntext: %zu bytes\n", survey_text().size());
  korv::bench::print_ratio(reporter, "BM_ParseToValue", "BM_NlohmannParse", "1.0");
  korv::bench::print_ratio(reporter, "BM_DecodeRecordsFromText", "BM_NlohmannParse", "0.5");
  korv::bench::print_ratio(reporter, "BM_AppendF64Doubles", "BM_ToCharsDoubles", "1.5");

  const std::size_t nlohmann_peak =
      peak_heap_of([] { return nlohmann::json::parse(survey_text()); });
  const std::size_t value_peak = peak_heap_of([] { return korv::json::parse(survey_text()); });
  const std::size_t records_peak =
      peak_heap_of([] { return korv::decode::from_json<std::vector<Point>>(survey_text()); });
  std::printf("peak heap: nlohmann %zu, value %zu (ratio %.2f, limit 1.0), records %zu\n",
              nlohmann_peak, value_peak,
              static_cast<double>(value_peak) / static_cast<double>(nlohmann_peak), records_peak);
  benchmark::Shutdown();
  return 0;
}

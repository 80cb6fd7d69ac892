// Configuration reading against references measured in the same run: the
// snapshot against nlohmann's parser of the same text, the defaults against a
// bare libyaml event scan of the defaults text.

#include <benchmark/benchmark.h>

#include "bench/ratio_reporter.hpp"
#include <yaml.h>

#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/config.hpp"

namespace {

// Built on the first call and kept in a function static, so later calls return the same string and
// both snapshot benchmarks parse identical text.
const std::string& snapshot_text() {
  static const std::string text = korv::AppConfig::defaults().value().to_json().value();
  return text;
}

void BM_NlohmannParseSnapshot(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(snapshot_text()));
}
BENCHMARK(BM_NlohmannParseSnapshot);

void BM_ConfigFromJson(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(korv::AppConfig::from_json(snapshot_text()));
}
BENCHMARK(BM_ConfigFromJson);

// Every event of the defaults text parsed and freed, nothing kept.
void BM_LibyamlEventScan(benchmark::State& state) {
  const std::string_view text = korv::config_defaults_text();
  for (auto _ : state) {
    // A libyaml parser reads its input once, so a new one is set up for each iteration, and its
    // setup and teardown count in the time.
    yaml_parser_t parser;
    yaml_parser_initialize(&parser);
    yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()),
                                 text.size());
    std::size_t events = 0;
    for (bool done = false; !done;) {
      yaml_event_t event;
      // A zero return means a parse error: the scan stops there, with the events counted so far.
      if (yaml_parser_parse(&parser, &event) == 0) break;
      // The type has to be read before yaml_event_delete, which clears the event. The stream end
      // is counted too, since the loop tests `done` after the increment.
      done = event.type == YAML_STREAM_END_EVENT;
      yaml_event_delete(&event);
      ++events;
    }
    yaml_parser_delete(&parser);
    benchmark::DoNotOptimize(events);
  }
}
BENCHMARK(BM_LibyamlEventScan);

void BM_ConfigDefaults(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(korv::AppConfig::defaults());
}
BENCHMARK(BM_ConfigDefaults);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Called for its effect: the static text is built here, so no benchmark's first iteration pays
  // for reading the defaults and serialising them.
  snapshot_text();
  korv::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nsnapshot: %zu bytes, defaults text: %zu bytes\n", snapshot_text().size(),
              korv::config_defaults_text().size());
  // The names are those the BENCHMARK lines register: measured one first, its reference second,
  // then the limit as text.
  korv::bench::print_ratio(reporter, "BM_ConfigFromJson", "BM_NlohmannParseSnapshot", "0.5");
  korv::bench::print_ratio(reporter, "BM_ConfigDefaults", "BM_LibyamlEventScan", "2.0");
  benchmark::Shutdown();
  return 0;
}

// The assistant's inspection tools over the real server, in process on a
// free port, against the store work they stand for: list_layers and
// layer_sample_rows (default n) on one keep-alive connection, with ping on
// the same connection and the direct store calls as references. A layer of
// KORV_BENCH_ROWS points (default 1 M), extras on every point. Run on
// demand; prints BENCH lines.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/jobs.hpp"
#include "app/mcp/server.hpp"
#include "app/mcp/tools/call_tool.hpp"
#include "app/state.hpp"
#include "app/tests/mcp_testing.hpp"
#include "bench/bench_project.hpp"
#include "bench/suite_report.hpp"
#include "storage/ingest_sink.hpp"
#include "storage/project_store.hpp"
#include "tiles/layer_access.hpp"

namespace korv {
namespace {

using Clock = std::chrono::steady_clock;

// Results of these first runs are dropped along with their times, so a call that fails only during
// warm-up does not stop the program.
constexpr int kWarmUp = 20;
constexpr int kCalls = 200;
// The server is started with this token and each request is posted with it, so the two sides must
// keep using the same constant.
constexpr std::string_view kToken = "bench-token";

// A survey row with extras, as a logger's extra columns give them.
SensorPointRecord row_with_extras(std::size_t i, std::size_t count) {
  SensorPointRecord row = bench::survey_row(i, count);
  // The line number cycles through 0 to 249, so row 251 carries {"line":1,"gas":"ch4"}.
  row.extras = R"({"line":)" + std::to_string(i % 250) + R"(,"gas":"ch4"})";
  return row;
}

// Clock is the steady clock, so a change of the system time during a run cannot distort the
// difference.
double micros_since(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// The median of `calls` timed runs after the warm-up.
double p50_us(const std::function<bool()>& once) {
  for (int i = 0; i < kWarmUp; ++i) once();
  std::vector<double> samples;
  for (int i = 0; i < kCalls; ++i) {
    const auto start = Clock::now();
    // A failed call would give a time for work that was not done, so it ends the process instead
    // of entering the samples. std::exit does not return to run(), so nothing after the call there
    // is reached.
    if (!once()) {
      std::fprintf(stderr, "a timed call failed\n");
      std::exit(1);
    }
    samples.push_back(micros_since(start));
  }
  std::sort(samples.begin(), samples.end());
  // With 200 samples this is index 100, the upper of the two middle values; no averaging is done.
  return samples[samples.size() / 2];
}

// Both parts are spliced in without escaping: the name must need none, and the arguments must
// already be a JSON value such as {}. The two closing braces end params and then the request
// itself.
std::string tool_body(std::string_view name, std::string_view arguments) {
  return R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")" + std::string(name) +
         R"(","arguments":)" + std::string(arguments) + "}}";
}

// Sets a measured time against its reference and the highest ratio allowed. For example, 300 us
// against 250 us gives 1.2, which meets a limit of 1.5 shown as "<=1.50"; a ratio equal to the
// limit also passes.
bench::Metric bounded(std::string name, double value_us, double reference_us, std::string reference,
                      double limit) {
  const double ratio = value_us / reference_us;
  char target[32];
  std::snprintf(target, sizeof target, "<=%.2f", limit);
  return bench::Metric{std::move(name), value_us, "us", ratio, bench::Basis::None, std::move(reference), target,
                       ratio <= limit};
}

int run() {
  const std::size_t count = bench::env_count("KORV_BENCH_ROWS", 1'000'000);
  testing::TempDir data;
  const std::filesystem::path project = data.path() / "project";
  auto opened = ProjectStore::open(project);
  if (!opened) return std::fprintf(stderr, "open: %s\n", opened.error().display().c_str()), 1;
  const LayerId layer = *opened->create_layer("survey", LayerKind::Sensor);
  {
    // The write works on the opened store, so this block ends its life before the store is moved
    // into the app state below.
    auto write = SourceFileWrite::begin(*opened, NewSourceFile{"s.csv", "s.csv", layer, {}, {}}, LayerKind::Sensor);
    // Results for single rows are dropped here; the commit after the loop is what decides whether
    // the benchmark goes on.
    for (std::size_t i = 0; i < count; ++i) (void)write->sink().write_sensor_row(row_with_extras(i, count));
    if (!std::move(*write).commit()) return std::fprintf(stderr, "commit failed\n"), 1;
  }
  auto state = new_app_state(data.path());
  // The app state owns the store from here on, so the direct reference calls below reach it
  // through lock_open_project and not through `opened`.
  if (!set_active_project(*state, ActiveProject{project, std::move(*opened)})) return 1;

  // The server is handed a pointer into the runtime and a reference to io. Both are declared
  // before it, so they are destroyed after it.
  Runtime runtime;
  McpIo io;
  // Port 0 leaves the choice to the system, so the real number has to be read back from the server
  // before connecting.
  auto server = RunningServer::start(io, 0, McpServerState{std::string(kToken), app_tool_runner(state), &runtime.blocking});
  if (!server) return std::fprintf(stderr, "start: %s\n", server.error().c_str()), 1;
  const std::uint16_t port = (*server)->port();
  testing::RawConnection connection(port);
  if (!connection.connected()) return std::fprintf(stderr, "no connection\n"), 1;
  // One request and its whole reply, so the next call finds the shared connection with nothing
  // left to read. A tool that fails can still answer with status 200, which is why the body is
  // searched for the error flag too.
  const auto exchange = [&](const std::string& body) {
    if (!connection.send(testing::mcp_post(port, kToken, body))) return false;
    auto reply = connection.read_reply(60'000);
    return reply && reply->status == 200 && reply->body.find(R"("isError":true)") == std::string::npos;
  };

  const std::string ping = testing::ping_body();
  const std::string list_layers = tool_body("list_layers", "{}");
  const std::string sample_rows = tool_body("layer_sample_rows", R"({"layerId":)" + std::to_string(layer.value) + "}");
  // Ping does no store work, so its time stands for the transport alone and is added to the direct
  // times to form the references.
  const double ping_us = p50_us([&] { return exchange(ping); });
  const double list_us = p50_us([&] { return exchange(list_layers); });
  const double sample_us = p50_us([&] { return exchange(sample_rows); });

  // The lock is taken anew in each call and held until the work returns, so its cost is part of
  // the direct times. With no open project the result is false, which p50_us treats as a failed
  // call.
  const auto with_store = [&](const std::function<bool(const ProjectStore&)>& work) {
    auto project_guard = lock_open_project(*state);
    return project_guard && work(project_guard->store());
  };
  const double direct_list_us = p50_us([&] {
    return with_store([](const ProjectStore& store) {
      auto layers = store.list_layers();
      if (!layers) return false;
      for (const LayerRecord& each : *layers) {
        if (!count_layer_rows_by_kind(store, each.kind, each.id)) return false;
      }
      return true;
    });
  });
  const double direct_sample_us = p50_us([&] {
    return with_store([&](const ProjectStore& store) {
      // The box is an optional inside a result: a failed read and a layer without a box both have
      // to be ruled out before the double dereference.
      auto box = store.sensor_layer_bbox(layer);
      return box && *box && store.read_sensor_points_in_bbox(layer, **box, 50).has_value();
    });
  });
  // The whole read is timed once, with no warm-up and no median, unlike the p50 values it is
  // compared with.
  const auto start = Clock::now();
  const bool whole = with_store([&](const ProjectStore& store) {
    auto box = store.sensor_layer_bbox(layer);
    return box && *box && store.read_sensor_points_in_bbox(layer, **box).has_value();
  });
  const double whole_read_us = micros_since(start);
  if (!whole) return std::fprintf(stderr, "the whole read failed\n"), 1;

  // The first two references include the ping time, while the third is the bare store read. With a
  // whole read of 500,000 us, the sample call may take up to 100,000 us to stay within 0.2.
  const std::vector<bench::Metric> metrics = {
      bounded("mcp list_layers p50", list_us, ping_us + direct_list_us, "ping p50 + direct p50", 1.5),
      bounded("mcp layer_sample_rows p50", sample_us, ping_us + direct_sample_us, "ping p50 + direct p50", 1.5),
      bounded("mcp layer_sample_rows vs whole read", sample_us, whole_read_us, "one unlimited box read", 0.2),
  };
  // A missed limit shows only in the printed rows; the exit code stays 0.
  bench::print_table(metrics);
  bench::print_lines(metrics);
  (*server)->shutdown();
  return 0;
}

}  // namespace
}  // namespace korv

int main() { return korv::run(); }

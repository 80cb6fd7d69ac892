// Moving and deleting a large source file through the command bus, against
// the same store call plus the column reads of the layers concerned, called
// directly on an identical copy of the project (target: at most 1.1x the
// reference's time each). Two sensor layers of KORV_BENCH_POINTS points
// (default 1,000,000), two files each, written by the row writer;
// KORV_BENCH_ROUNDS (default 3) fresh copies per side, the median is kept.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/bus.hpp"
#include "app/state.hpp"
#include "bench/bench_app.hpp"
#include "bench/bench_folder.hpp"
#include "bench/bench_project.hpp"
#include "bench/silent_shell.hpp"
#include "bench/suite_report.hpp"
#include "storage/ingest_sink.hpp"
#include "storage/project_store.hpp"

namespace {

using namespace korv;
namespace fs = std::filesystem;
using bench::env_count;
using bench::fresh_copy;
using bench::median;
using bench::open_or_die;
using bench::seconds;

// Layers 1 and 2, files 1 and 2 of each with half the points.
void write_base(const fs::path& dir, std::size_t points) {
  ProjectStore store = open_or_die(dir);
  for (int layer_number = 0; layer_number < 2; ++layer_number) {
    const LayerId layer = *store.create_layer("survey " + std::to_string(layer_number), LayerKind::Sensor);
    for (int file = 0; file < 2; ++file) {
      auto write = SourceFileWrite::begin(
          store, NewSourceFile{"/bench/survey.csv", "survey.csv", layer, std::nullopt, std::nullopt},
          LayerKind::Sensor);
      if (!write) throw std::runtime_error(write.error().display());
      for (std::size_t i = 0; i < points / 2; ++i) {
        SensorPointRecord row;
        const double t = static_cast<double>(i + file * points / 2);
        row.lat = 48.0 + layer_number * 0.05 + std::fmod(t * 1.3e-6, 0.02);
        row.lon = 11.0 + std::fmod(t * 7.1e-7, 0.03);
        row.ts_ms = 1'700'000'000'000 + static_cast<std::int64_t>(t) * 100;
        row.altitude = 120.0 + std::fmod(t, 17.0);
        row.value = 1.8 + std::fmod(t * 0.37, 3.0);
        if (!write->sink().push_row(row)) throw std::runtime_error("push");
      }
      if (!std::move(*write).commit()) throw std::runtime_error("commit");
    }
  }
}  // closing the store checkpoints the log into project.db

// The two commands, one after the other, through the bus of a fresh state.
std::pair<double, double> ours(const fs::path& dir) {
  auto state = new_app_state(dir / "app-data");
  bench::activate_or_die(*state, dir, open_or_die(dir));
  ManagedStates states;
  states.manage(state);
  CommandBus bus(std::make_shared<bench::SilentShell>(), CommandTable(product_command_rows()),
                 std::move(states), std::make_shared<Runtime>());
  auto run = [&](const char* command, const char* args) {
    std::promise<Reply> answered;
    auto reply = answered.get_future();
    if (!bus.invoke_handler(Request{command, JsonPayload{args},
                                    Responder([&](Reply r) { answered.set_value(std::move(r)); })})) {
      throw std::runtime_error("unknown command");
    }
    Reply got = reply.get();
    if (!got.ok) throw std::runtime_error(std::string(command) + ": " + got.json);
  };
  const double move = seconds(
      [&] { run("layer_move_files", R"({"srcLayerId":1,"dstLayerId":2,"fileIdxs":[1]})"); });
  const double remove =
      seconds([&] { run("layer_delete_files", R"({"layerId":1,"fileIdxs":[2]})"); });
  return {move, remove};
}

// The same store calls and the columns of the layers concerned, directly.
std::pair<double, double> reference(const fs::path& dir) {
  ProjectStore store = open_or_die(dir);
  auto columns = [&](LayerId layer) {
    if (!store.read_sensor_columns(layer)) throw std::runtime_error("read_sensor_columns");
  };
  const double move = seconds([&] {
    if (!store.move_files(LayerId{1}, LayerId{2}, {1})) throw std::runtime_error("move_files");
    columns(LayerId{1});
    columns(LayerId{2});
  });
  const double remove = seconds([&] {
    if (!store.delete_files(LayerId{1}, {2})) throw std::runtime_error("delete_files");
    columns(LayerId{1});
  });
  return {move, remove};
}

}  // namespace

int main() {
  const std::size_t points = env_count("KORV_BENCH_POINTS", 1'000'000);
  const std::size_t rounds = std::max<std::size_t>(1, env_count("KORV_BENCH_ROUNDS", 3));
  bench::BenchFolder folder("layer-files-bench");
  const fs::path base = folder.path() / "base";
  write_base(base, points);

  std::vector<double> our_move, our_delete, ref_move, ref_delete;
  for (std::size_t round = 0; round < rounds; ++round) {
    // Alternating which side goes first evens out the page cache.
    const bool ours_first = round % 2 == 0;
    for (int side = 0; side < 2; ++side) {
      const bool is_ours = (side == 0) == ours_first;
      const fs::path copy = fresh_copy(base, folder.path() / (is_ours ? "ours" : "reference"));
      const auto [move, remove] = is_ours ? ours(copy) : reference(copy);
      (is_ours ? our_move : ref_move).push_back(move);
      (is_ours ? our_delete : ref_delete).push_back(remove);
    }
  }

  const std::string file_rows = std::to_string(points / 2 / 1000) + " k-row file";
  std::vector<bench::Metric> metrics;
  auto add = [&](const char* name, const std::vector<double>& mine, const std::vector<double>& ref,
                 const char* reference_text) {
    const double ratio = median(ref) / median(mine);
    metrics.push_back({name, median(mine) * 1000.0, "ms", ratio, bench::Basis::Time, reference_text,
                       ">=0.909", ratio >= 1.0 / 1.1});
  };
  add("layer_move_files", our_move, ref_move, "move_files + column reads");
  add("layer_delete_files", our_delete, ref_delete, "delete_files + column read");
  std::printf("%s of %zu points per layer, median of %zu rounds\n", file_rows.c_str(), points, rounds);
  bench::print_table(metrics);
  bench::print_lines(metrics);
  return 0;
}

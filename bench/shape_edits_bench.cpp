// Boundary features through the command bus on a layer of KORV_BENCH_SHAPES
// (default 10,000) imported features of 200 vertices, every fifth with a
// hole, every tenth a MultiPolygon of two:
// - layer_boundaries_indexed against layer_boundaries_geojson of the same
//   layer (the same reads and decodes, a larger text); target at most 1.0x;
// - boundary_update of a MultiPolygon feature, the median of
//   KORV_BENCH_ROUNDS (default 200) updates, against the same one-row
//   SELECT and two UPDATEs (row and R*Tree) in one bare SQLite transaction
//   on an identical copy of the project; target at most 2x.

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/bus.hpp"
#include "app/state.hpp"
#include "bench/bench_app.hpp"
#include "bench/bench_folder.hpp"
#include "bench/bench_project.hpp"
#include "bench/rings.hpp"
#include "bench/silent_shell.hpp"
#include "bench/suite_report.hpp"
#include "ingest/wkb/wkb.hpp"
#include "storage/ingest_sink.hpp"
#include "storage/layer_row.hpp"
#include "storage/project_store.hpp"

namespace {

using namespace korv;
namespace fs = std::filesystem;
using bench::env_count;
using bench::fresh_copy;
using bench::median;
using bench::open_or_die;
using bench::seconds;

// Feature 10 is divisible by both 5 and 10, so it has a hole as well as a second polygon. main
// imports at least 11 features, whatever KORV_BENCH_SHAPES says, so this index exists.
constexpr std::uint32_t kEditedIdx = 10;  // a MultiPolygon: every tenth is one

// Each call draws two numbers from the shared generator, first the longitude offset and then the
// latitude offset. A fixed seed and an unchanged order of calls therefore give the same layer on
// every run.
BoundaryFeature feature_at(std::uint32_t idx, std::mt19937_64& random) {
  std::uniform_real_distribution<double> place(-1.0, 1.0);
  const double cx = 11.0 + place(random), cy = 48.0 + place(random);
  // One polygon holding one ring. circle adds the closing point itself, so 199 becomes the 200
  // vertices the benchmark promises.
  std::vector<PolygonRings> polygons = {{bench::circle(cx, cy, 0.01, 199)}};
  // The hole has the same centre and a radius of 0.004 against 0.01, so it lies wholly inside the
  // outer ring.
  if (idx % 5 == 0) polygons.front().push_back(bench::circle(cx, cy, 0.004, 40));
  // The second polygon spans cx + 0.02 to cx + 0.04 and the first ends at cx + 0.01, so the two
  // never touch.
  if (idx % 10 == 0) polygons.push_back({bench::circle(cx + 0.03, cy, 0.01, 199)});
  BoundaryFeature feature;
  feature.name =
      idx % 3 == 0 ? std::optional<std::string>("Field " + std::to_string(idx)) : std::nullopt;
  feature.geom_wkb = polygons.size() == 1 ? encode_wkb_polygon(polygons.front())
                                          : encode_wkb_multipolygon(polygons);
  // The box is worked out from the circles, not read back from the encoded geometry, so a changed
  // radius or offset above has to be changed here too. With two polygons the east edge is 0.03 +
  // 0.01 = 0.04 from cx.
  feature.min_lat = cy - 0.01;
  feature.max_lat = cy + 0.01;
  feature.min_lon = cx - 0.01;
  feature.max_lon = cx + (polygons.size() > 1 ? 0.04 : 0.01);
  return feature;
}

// Writes the project that each part of the benchmark later copies. update_args, BareUpdate and the
// view arguments in main all name the layer by the literal id 1, so this must stay the first layer
// the project creates.
void write_base(const fs::path& dir, std::size_t shapes) {
  ProjectStore store = open_or_die(dir);
  const LayerId layer = *store.create_layer("site", LayerKind::Boundaries);
  auto write = SourceFileWrite::begin(
      store, NewSourceFile{"/bench/site.kml", "site.kml", layer, {}, {}}, LayerKind::Boundaries);
  if (!write) throw std::runtime_error(write.error().display());
  std::mt19937_64 random(7);
  // Features go in by ascending idx, because kEditedIdx picks out the MultiPolygon by its position
  // in this sequence.
  for (std::uint32_t idx = 0; idx < shapes; ++idx) {
    if (!write->sink().push_row(feature_at(idx, random))) throw std::runtime_error("push");
  }
  if (!std::move(*write).commit()) throw std::runtime_error("commit");
}  // closing the store checkpoints the log into project.db

// The edited feature's first polygon, moved a little each round.
std::string update_args(std::size_t round) {
  // Round 0 centres the ring on 11.0 and round 199 on 11.00199. std::to_string prints six
  // decimals, so the step of 1e-5 degrees survives in the text and successive rounds send
  // different rings.
  const Ring ring = bench::circle(11.0 + 1e-5 * round, 48.0, 0.01, 199);
  std::string rings = "[[";
  for (std::size_t i = 0; i < ring.size(); ++i) {
    if (i != 0) rings += ',';
    rings += "[" + std::to_string(ring[i].x) + "," + std::to_string(ring[i].y) + "]";
  }
  // The opening brackets began the list of rings and its single ring. These close both, so the
  // request carries an outer ring and no hole.
  rings += "]]";
  return R"({"layerId":1,"idx":)" + std::to_string(kEditedIdx) + R"(,"name":"Edited","rings":)" +
         rings + "}";
}

class Bus {
 public:
  // The project is activated before the bus exists, so the first command already finds it open.
  // The application's own data goes into a subfolder of the project copy, which keeps two Bus
  // objects on different copies apart.
  explicit Bus(const fs::path& dir) : state_(new_app_state(dir / "app-data")) {
    bench::activate_or_die(*state_, dir, open_or_die(dir));
    ManagedStates states;
    states.manage(state_);
    bus_ = std::make_unique<CommandBus>(std::make_shared<bench::SilentShell>(),
                                        CommandTable(product_command_rows()), std::move(states),
                                        std::make_shared<Runtime>());
  }

  // The reply's length.
  std::size_t run(const char* command, const std::string& args) {
    // Turns the asynchronous reply into a blocking call: get waits until the responder has set the
    // promise. A timing around run therefore covers the whole command up to its reply, whichever
    // thread answers.
    std::promise<Reply> answered;
    auto reply = answered.get_future();
    if (!bus_->invoke_handler(Request{command, JsonPayload{args}, Responder([&](Reply r) {
                                        answered.set_value(std::move(r));
                                      })})) {
      throw std::runtime_error("unknown command");
    }
    Reply got = reply.get();
    // A failed command throws instead of returning, so a quick error can't enter the timings as a
    // quick success.
    if (!got.ok) throw std::runtime_error(std::string(command) + ": " + got.json);
    return got.json.size();
  }

 private:
  std::shared_ptr<AppState> state_;
  std::unique_ptr<CommandBus> bus_;
};

// The statements of one update in a bare transaction: read the row's
// geometry, write name and geometry, move the entry's box.
class BareUpdate {
 public:
  explicit BareUpdate(const fs::path& dir) {
    auto connection = sqlite::Connection::open((dir / "project.db").string(), kProjectOpenFlags);
    if (!connection) throw std::runtime_error(connection.error().message);
    connection_.emplace(std::move(*connection));
    if (!apply_connection_pragmas(*connection_)) throw std::runtime_error("pragmas");
  }

  // The statements are prepared and finalized on every call, so their preparation is part of the
  // bare time. Each one is finalized before COMMIT.
  void run(const std::vector<std::byte>& geom_wkb, double min_lon) {
    sqlite3* db = connection_->handle();
    exec(db, "BEGIN");
    sqlite3_stmt* select =
        prepare(db, "SELECT geom_wkb FROM boundary_feature WHERE layer_id = ? AND idx = ?");
    sqlite3_bind_int64(select, 1, 1);
    sqlite3_bind_int64(select, 2, kEditedIdx);
    // This is the step that proves the row exists. An UPDATE that matches nothing also ends in
    // SQLITE_DONE, so the checks further down would not notice a missing feature.
    if (sqlite3_step(select) != SQLITE_ROW) throw std::runtime_error("select");
    sqlite3_finalize(select);
    sqlite3_stmt* row = prepare(
        db, "UPDATE boundary_feature SET name = ?, geom_wkb = ? WHERE layer_id = ? AND idx = ?");
    // SQLITE_STATIC makes SQLite keep the pointer without copying. The literal and the caller's
    // geom_wkb both have to stay unchanged until the statement is finalized, and they do.
    sqlite3_bind_text(row, 1, "Edited", -1, SQLITE_STATIC);
    sqlite3_bind_blob64(row, 2, geom_wkb.data(), geom_wkb.size(), SQLITE_STATIC);
    sqlite3_bind_int64(row, 3, 1);
    sqlite3_bind_int64(row, 4, kEditedIdx);
    if (sqlite3_step(row) != SQLITE_DONE) throw std::runtime_error("update row");
    sqlite3_finalize(row);
    sqlite3_stmt* entry = prepare(db,
                                  "UPDATE boundary_rtree SET min_lat = ?, max_lat = ?, min_lon = "
                                  "?, max_lon = ? WHERE id = ?");
    // The box of the geometry built in main: latitude 48.0 plus and minus 0.01. In round 0 the
    // longitudes run from 10.99 to 11.04, the west edge of the first circle and the east edge of
    // the second. Later rounds shift the whole box east, and it still covers both.
    sqlite3_bind_double(entry, 1, 47.99);
    sqlite3_bind_double(entry, 2, 48.01);
    sqlite3_bind_double(entry, 3, min_lon);
    sqlite3_bind_double(entry, 4, min_lon + 0.05);
    // The entry id holds the layer in the upper 32 bits and the idx in the lower ones: layer 1 and
    // idx 10 give 4294967296 + 10 = 4294967306.
    sqlite3_bind_int64(entry, 5, (std::int64_t{1} << 32) | kEditedIdx);
    if (sqlite3_step(entry) != SQLITE_DONE) throw std::runtime_error("update entry");
    sqlite3_finalize(entry);
    exec(db, "COMMIT");
  }

 private:
  static sqlite3_stmt* prepare(sqlite3* db, const char* sql) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK)
      throw std::runtime_error(sql);
    return statement;
  }
  static void exec(sqlite3* db, const char* sql) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
      throw std::runtime_error(sql);
  }

  std::optional<sqlite::Connection> connection_;
};

}  // namespace

int main() {
  const std::size_t shapes =
      std::max<std::size_t>(kEditedIdx + 1, env_count("KORV_BENCH_SHAPES", 10'000));
  const std::size_t rounds = std::max<std::size_t>(1, env_count("KORV_BENCH_ROUNDS", 200));
  bench::BenchFolder folder("shape-edits-bench");
  const fs::path base = folder.path() / "base";
  write_base(base, shapes);

  // The two views, alternating, three times each; the median is kept.
  std::vector<double> indexed, geojson;
  std::size_t indexed_bytes = 0, geojson_bytes = 0;
  {
    // The views get their own copy, and the scope closes this bus before the update part starts,
    // so neither its threads nor its caches run alongside the later timings.
    Bus bus(fresh_copy(base, folder.path() / "views"));
    const std::string args = R"({"layerId":1})";
    bus.run("layer_boundaries_geojson", args);  // warms the page cache
    for (int round = 0; round < 3; ++round) {
      indexed.push_back(
          seconds([&] { indexed_bytes = bus.run("layer_boundaries_indexed", args); }));
      geojson.push_back(
          seconds([&] { geojson_bytes = bus.run("layer_boundaries_geojson", args); }));
    }
  }

  // The updates, ours and the bare ones on identical copies, alternating.
  std::vector<double> ours, bare;
  {
    Bus bus(fresh_copy(base, folder.path() / "ours"));
    BareUpdate reference(fresh_copy(base, folder.path() / "bare"));
    std::vector<std::string> args;
    std::vector<std::vector<std::byte>> geometries;
    std::mt19937_64 random(7);
    // All request texts and geometries are built before the first timing, so formatting and
    // encoding the inputs count for neither side.
    for (std::size_t round = 0; round < rounds; ++round) {
      args.push_back(update_args(round));
      // The first circle is the one update_args sends for the same round. The second stands still,
      // so the bare side also stores a MultiPolygon each time.
      std::vector<PolygonRings> polygons = {{bench::circle(11.0 + 1e-5 * round, 48.0, 0.01, 199)},
                                            {bench::circle(11.03, 48.0, 0.01, 199)}};
      geometries.push_back(encode_wkb_multipolygon(polygons));
    }
    for (std::size_t round = 0; round < rounds; ++round) {
      ours.push_back(seconds([&] { bus.run("boundary_update", args[round]); }));
      bare.push_back(seconds([&] { reference.run(geometries[round], 10.99 + 1e-5 * round); }));
    }
  }

  std::vector<bench::Metric> metrics;
  // The reference is divided by the measured time, so a higher figure is better: 30 ms for the
  // GeoJSON view against 20 ms for the indexed one gives 1.5.
  const double view_ratio = median(geojson) / median(indexed);
  metrics.push_back({"layer_boundaries_indexed", median(indexed) * 1000.0, "ms", view_ratio,
                     bench::Basis::Time, "layer_boundaries_geojson", ">=1.0", view_ratio >= 1.0});
  // With the ratio turned this way round, the limit of twice the bare time reads as at least 0.5.
  // A bare 100 us against 180 us gives 0.56 and passes; 250 us gives 0.40 and does not.
  const double update_ratio = median(bare) / median(ours);
  metrics.push_back({"boundary_update (MultiPolygon), p50", median(ours) * 1e6, "us", update_ratio,
                     bench::Basis::Time, "bare SELECT + 2 UPDATEs", ">=0.5", update_ratio >= 0.5});
  std::printf("%zu boundary features of 200 vertices; replies of %zu and %zu bytes; %zu updates\n",
              shapes, indexed_bytes, geojson_bytes, rounds);
  bench::print_table(metrics);
  bench::print_lines(metrics);
  // The exit code doesn't depend on the ratios; a missed target shows only in the printed metrics.
  return 0;
}

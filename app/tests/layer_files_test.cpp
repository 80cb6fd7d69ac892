// Moving and deleting source files and deleting layers through the bus: the
// answers, the rows left behind, and the caches afterwards (no stale tile,
// records that match the rows, other layers' tiles untouched).

#include "app/commands/layers/layer_files.hpp"

#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/tests/captured_log.hpp"
#include "app/tests/layer_edit_testing.hpp"

namespace korv::testing {
namespace {

using testing_hooks::FileJobStep;

class LayerFilesTest : public LayerEditTest {
 protected:
  // The hooks are set through free functions and outlive the fixture, and their lambdas capture
  // locals of a test by reference. Clearing them here keeps a later job from calling into a test
  // that has ended.
  ~LayerFilesTest() override {
    testing_hooks::set_file_job_pause({});
    testing_hooks::set_layer_info_load_failure({});
  }

  // Sensor layers A (files 1..5 of 1, 3, 2, 1 and 4 rows), B (one file of 2)
  // and C (one of 3), and a wind layer W; A, B and C with a cached tile and
  // a loaded record.
  struct Layers {
    LayerId a, b, c, w;
  };
  // The tag keeps layer names apart when a test calls this several times in one project.
  Layers fresh_layers(const std::string& tag) {
    // Braced initializers are evaluated from left to right, so the layers are created in the order
    // A, B, C, W. A has 11 rows in all.
    Layers made{layer_with_files("A " + tag, {1, 3, 2, 1, 4}), layer_with_files("B " + tag, {2}),
                layer_with_files("C " + tag, {3}), layer("W " + tag, LayerKind::Wind)};
    for (LayerId id : {made.a, made.b, made.c}) cache_layer(id);
    return made;
  }

  // After a change of `changed`: no tile of theirs is cached, their records
  // match the store, the next tile is rendered afresh, and `kept` still hits.
  void expect_refreshed(const std::vector<LayerId>& changed, LayerId kept) {
    // These checks come before any tile is served, because serving a tile can put it back in the
    // cache and hide one that was never dropped.
    for (LayerId id : changed) {
      SCOPED_TRACE("layer " + id_text(id));
      EXPECT_FALSE(has_cached_tile(id));
      expect_record_matches_store(id);
    }
    EXPECT_TRUE(has_cached_tile(kept));
    // Each layer may appear only once in `changed`: this call caches the tile it renders, so a
    // second entry for the same layer would be answered as "cached" and fail.
    for (LayerId id : changed) EXPECT_NE(serve_site_tile(id).mode, "cached");
    EXPECT_EQ(serve_site_tile(kept).mode, "cached");
  }

  // file_idxs is pasted in as JSON text, so a test passes the array itself, such as "[2,77]" or
  // "[]".
  std::string move(LayerId src, LayerId dst, const std::string& file_idxs) {
    return invoke("layer_move_files", R"({"srcLayerId":)" + id_text(src) + R"(,"dstLayerId":)" +
                                          id_text(dst) + R"(,"fileIdxs":)" + file_idxs + "}");
  }

  std::string delete_files(LayerId layer, const std::string& file_idxs) {
    return invoke("layer_delete_files",
                  R"({"layerId":)" + id_text(layer) + R"(,"fileIdxs":)" + file_idxs + "}");
  }

  // (fileIdx, rowCount) of each file as layer_files lists them.
  using Counts = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
  Counts file_counts(LayerId layer) {
    auto listed = json::parse(invoke("layer_files", R"({"layerId":)" + id_text(layer) + "}"));
    // A helper that returns a value cannot use ASSERT, so an unreadable reply is thrown and gtest
    // reports it as a failure of the test.
    if (!listed) throw std::runtime_error("layer_files");
    Counts counts;
    for (const auto& file : (*listed)["value"]) {
      counts.emplace_back(file["fileIdx"].get<std::uint32_t>(), file["rowCount"].get<std::uint32_t>());
    }
    return counts;
  }
};

TEST_F(LayerFilesTest, MovesAnswerTheirCountsOrChangeNothing) {
  struct Case {
    const char* name;
    char src, dst;  // 'A', 'B', 'W', or 'X' for an id no layer has
    std::string file_idxs;
    std::string reply;
    // An empty list marks a move that must be refused. This is unambiguous, as B keeps its own
    // file in every move that succeeds.
    Counts b_files_after;  // B's files after a move that succeeded
  };
  const std::string invalid = "core: invalid input: ";
  // Moving files 2 and 5 of A carries 3 + 4 = 7 rows. In B they are numbered on from its last
  // file, so A's 2 becomes 2 and A's 5 becomes 3. An empty list is accepted even from a layer onto
  // itself; the same pair with a file to move is refused.
  const Case cases[] = {
      {"two files", 'A', 'B', "[2,5]", ok_reply(R"({"filesMoved":2,"rowsMoved":7})"),
       {{1, 2}, {2, 3}, {3, 4}}},
      {"nothing", 'A', 'B', "[]", ok_reply(R"({"filesMoved":0,"rowsMoved":0})"), {{1, 2}}},
      {"nothing onto itself", 'A', 'A', "[]", ok_reply(R"({"filesMoved":0,"rowsMoved":0})"),
       {{1, 2}}},
      {"an unknown file is skipped", 'A', 'B', "[2,77]",
       ok_reply(R"({"filesMoved":1,"rowsMoved":3})"), {{1, 2}, {2, 3}}},
      {"onto itself", 'A', 'A', "[2]",
       error_reply("Core", invalid + "source and destination layers must differ"), {}},
      {"another kind", 'A', 'W', "[2]",
       error_reply("Core", invalid + "layer kind mismatch: source is Sensor, destination is Wind"),
       {}},
      {"no destination", 'A', 'X', "[2]", error_reply("Core", "core: layer not found: LayerId(99)"),
       {}},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs new layers, since a successful move changes A and B for good.
    const Layers layers = fresh_layers(std::to_string(++round));
    auto pick = [&](char which) {
      switch (which) {
        case 'A': return layers.a;
        case 'B': return layers.b;
        case 'W': return layers.w;
      }
      // Must stay an id that no round creates; the seven rounds make 28 layers.
      return LayerId{99};
    };
    const LayerId src = pick(c.src);
    const LayerId dst = pick(c.dst);
    const std::vector<LayerId> all = {layers.a, layers.b, layers.c, layers.w};
    // All four layers are recorded, so a refused move that touched a layer outside the request
    // would show too.
    const EditSnapshot before = snapshot(all);

    EXPECT_EQ(move(src, dst, c.file_idxs), c.reply);
    if (c.b_files_after.empty()) {
      EXPECT_TRUE(snapshot(all) == before) << "a failed move changed something";
      continue;
    }
    EXPECT_EQ(file_counts(layers.b), c.b_files_after);
    // A starts with 1 + 3 + 2 + 1 + 4 = 11 rows and B with 2. A move may shift rows between them,
    // but the sum of 13 has to hold.
    EXPECT_EQ(rows_of(layers.a).points.size() + rows_of(layers.b).points.size(), 11u + 2u);
    // The same layer on both sides is passed once, as expect_refreshed serves each entry and would
    // find its own tile on a second pass. Even a move of nothing must drop the tiles of the layers
    // it names.
    expect_refreshed(src == dst ? std::vector<LayerId>{src} : std::vector<LayerId>{src, dst},
                     layers.c);
  }
}

TEST_F(LayerFilesTest, DeletingFilesAndLayers) {
  const Layers layers = fresh_layers("d");
  const LayerId a = layers.a;
  struct Case {
    const char* name;
    std::string file_idxs;
    std::string reply;
    Counts a_files_after;
  };
  // The cases run on one layer and each starts from what the last one left. The answer counts
  // rows, not files: "[2,77]" gives 3 and the final four files give 1 + 2 + 1 + 4 = 8. The
  // remaining files keep their numbers, so a gap stays at 2.
  const Case cases[] = {
      {"nothing", "[]", ok_reply("0"), {{1, 1}, {2, 3}, {3, 2}, {4, 1}, {5, 4}}},
      {"an unknown file adds nothing", "[2,77]", ok_reply("3"), {{1, 1}, {3, 2}, {4, 1}, {5, 4}}},
      {"only unknown files", "[77]", ok_reply("0"), {{1, 1}, {3, 2}, {4, 1}, {5, 4}}},
      {"all the rest", "[1,3,4,5]", ok_reply("8"), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts a tile and a record back in the caches, so that each delete has something to
    // invalidate, including the deletes that remove no rows.
    cache_layer(a);
    EXPECT_EQ(delete_files(a, c.file_idxs), c.reply);
    EXPECT_EQ(file_counts(a), c.a_files_after);
    expect_refreshed({a}, layers.c);
  }
  auto listed = json::parse(invoke("layer_list", "{}"));
  ASSERT_TRUE(listed);
  bool found = false;
  for (const auto& summary : (*listed)["value"]) {
    if (summary["id"].get<std::int64_t>() != a.value) continue;
    found = true;
    // Deleting every file empties the layer but does not remove it from the list.
    EXPECT_EQ(summary["rowCount"], 0);
  }
  EXPECT_TRUE(found) << "the layer stays";

  // Cached once more, so the checks after the delete prove that the entries were removed and not
  // just missing all along.
  cache_layer(a);
  const std::string not_found = error_reply("Core", "core: layer not found: LayerId(" + id_text(a) + ")");
  const std::string args = R"({"layerId":)" + id_text(a) + "}";
  EXPECT_EQ(invoke("layer_delete", args), kNull);
  // A repeated delete is an error, not a silent success, and it uses the same message as any
  // command on a layer that is gone.
  EXPECT_EQ(invoke("layer_delete", args), not_found);
  EXPECT_EQ(invoke("sensor_ts_range", args), not_found);
  EXPECT_FALSE(has_cached_tile(a));
  // For a deleted layer the record has to disappear, not be reloaded as an empty one.
  EXPECT_EQ(layer_info_get(*state, a), nullptr);
  EXPECT_TRUE(has_cached_tile(layers.c));
  EXPECT_NE(layer_info_get(*state, layers.c), nullptr);
}

TEST_F(LayerFilesTest, ArgumentsAreReadBeforeAnyJob) {
  const Layers layers = fresh_layers("r");
  const EditSnapshot before = snapshot({layers.a, layers.b});
  bool job_ran = false;
  // The hook ignores the job's name and step, so the flag goes up if any file job reaches any of
  // its pause points.
  testing_hooks::set_file_job_pause([&](std::string_view, FileJobStep) { job_ran = true; });
  const std::string prefix = "invalid args `fileIdxs` for command `layer_move_files`: ";
  struct Case {
    std::string args;
    std::string reply;
  };
  // Both faults are in fileIdxs: the key is missing, or -1 does not fit an unsigned number. The
  // message names the argument and the command, and nothing about the layers is reported.
  const Case cases[] = {
      {R"({"srcLayerId":1,"dstLayerId":2})",
       text_error_reply(prefix + "command layer_move_files missing required key fileIdxs")},
      {R"({"srcLayerId":1,"dstLayerId":2,"fileIdxs":[-1]})",
       text_error_reply(prefix + "invalid value: integer `-1`, expected u32")},
  };
  for (const Case& c : cases) EXPECT_EQ(invoke("layer_move_files", c.args), c.reply) << c.args;
  EXPECT_FALSE(job_ran);
  EXPECT_TRUE(snapshot({layers.a, layers.b}) == before);
}

TEST_F(LayerFilesTest, WithoutAProjectEveryCommandSaysSo) {
  ASSERT_TRUE(take_active_project(*state));
  const std::string none = error_reply("NoActiveProject", "no project is currently open");
  struct Case {
    const char* command;
    const char* args;
  };
  // The arguments are complete and of the right type, so the missing project is the one reason
  // left to refuse.
  const Case cases[] = {
      {"layer_move_files", R"({"srcLayerId":1,"dstLayerId":2,"fileIdxs":[1]})"},
      {"layer_delete_files", R"({"layerId":1,"fileIdxs":[1]})"},
      {"layer_delete", R"({"layerId":1})"},
      {"leak_point_add", R"({"layerId":1,"lat":47.0,"lon":8.0})"},
      {"leak_points_list", R"({"layerId":1})"},
      {"leak_point_remove", R"({"layerId":1,"idx":0})"},
  };
  for (const Case& c : cases) EXPECT_EQ(invoke(c.command, c.args), none) << c.command;
}

// The records are reloaded after the tiles are dropped; a render from the
// old record in between must not leave its tile behind.
TEST_F(LayerFilesTest, ATileDrawnFromTheOldRecordDuringTheRefreshIsDropped) {
  struct Case {
    const char* job;
    std::function<std::string(const Layers&)> run;
    // A deleted layer has no tile to serve afterwards, so the feature count is checked only where
    // this is true.
    bool layer_kept;
  };
  const Case cases[] = {
      {"layer_move_files_job", [&](const Layers& l) { return move(l.a, l.b, "[2]"); }, true},
      {"layer_delete_files_job", [&](const Layers& l) { return delete_files(l.a, "[2]"); }, true},
      {"layer_delete_job",
       [&](const Layers& l) { return invoke("layer_delete", R"({"layerId":)" + id_text(l.a) + "}"); },
       false},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.job);
    const Layers layers = fresh_layers("race " + std::to_string(++round));
    testing_hooks::set_file_job_pause([&](std::string_view job, FileJobStep step) {
      // The hook is called for other jobs and steps as well; only the moment between dropping the
      // tiles and reloading the record is of interest.
      if (job != c.job || step != FileJobStep::TilesDropped) return;
      // The record still holds file 2's rows; this render draws them.
      ASSERT_TRUE(serve_tile(nullptr, *state, layers.a, ColorAttribute::Value, kSiteTile.z,
                             kSiteTile.x, kSiteTile.y));
    });
    EXPECT_TRUE(c.run(layers).starts_with(R"({"ok":true)"));
    // The hook refers to this round's `c` and `layers`, so it is cleared before they go out of
    // scope and before the next round starts.
    testing_hooks::set_file_job_pause({});
    EXPECT_FALSE(has_cached_tile(layers.a));
    // A had 11 rows and file 2 held 3 of them, which leaves 8 features. A tile left over from the
    // old record would still show 11.
    if (c.layer_kept) EXPECT_EQ(serve_site_tile(layers.a).layer.features.size(), 8u);
  }
}

TEST_F(LayerFilesTest, AFailedReloadLeavesNoStaleRecord) {
  const Layers layers = fresh_layers("f");
  // Set after fresh_layers, which needs working loads to fill the caches. The failure applies to
  // any layer, but only the two that the move reloads run into it.
  testing_hooks::set_layer_info_load_failure(
      [](LayerId) { return std::optional<AppError>(AppError::internal("injected")); });
  CapturedLog log;
  // The move is still answered as a success with its full counts; a reload that fails afterwards
  // is only logged.
  EXPECT_EQ(move(layers.a, layers.b, "[2,5]"), ok_reply(R"({"filesMoved":2,"rowsMoved":7})"));
  for (LayerId id : {layers.a, layers.b}) {
    // No record is better than the old one, which would go on showing the moved rows in A and
    // lacking them in B.
    EXPECT_EQ(layer_info_get(*state, id), nullptr);
    EXPECT_FALSE(has_cached_tile(id));
    EXPECT_EQ(log.count("[WARN] layer_move_files: reloading the points of layer " + id_text(id) +
                        " failed: internal: injected"),
              1u);
  }
  EXPECT_NE(layer_info_get(*state, layers.c), nullptr);
  EXPECT_TRUE(has_cached_tile(layers.c));
}

TEST_F(LayerFilesTest, JobsRunOffTheCommandThread) {
  const Layers layers = fresh_layers("j");
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  testing_hooks::set_file_job_pause([&](std::string_view job, FileJobStep step) {
    // The filter also matters for the promise: set_value throws if it is called twice, so only one
    // step of one job may reach it.
    if (job != "layer_delete_job" || step != FileJobStep::Started) return;
    entered.set_value();
    released.wait();
  });
  const std::size_t replies_before = shell->reply_count();
  // Handed straight to the bus without waiting for the reply. The invoke helper returns the reply,
  // so it would block here until the job is released.
  ASSERT_TRUE(bus->invoke_handler(shell->request("layer_delete", R"({"layerId":)" + id_text(layers.a) + "}")));
  // Waits until the job is really inside the hook, so the next request is sent while the delete is
  // held and not before it began.
  entered.get_future().wait();
  // The held job blocks neither the command thread nor the bus.
  dispatch_request(*bus, shell->request("tos_status", "{}"));
  EXPECT_NE(shell->wait_reply("tos_status").find(R"("ok":true)"), std::string::npos);
  EXPECT_EQ(shell->reply_count(), replies_before + 1) << "the delete is still held";
  // Has to come before waiting for the delete's reply, or the job and this thread would wait for
  // each other.
  release.set_value();
  EXPECT_EQ(shell->wait_reply("layer_delete"), kNull);

  // A job that ends abnormally is answered, not lost.
  testing_hooks::set_file_job_pause([](std::string_view, FileJobStep step) {
    // Replaces the holding hook. It throws at the first step, before the job has deleted anything,
    // which is why B's file is still there at the end.
    if (step == FileJobStep::Started) throw std::runtime_error("job torn down");
  });
  EXPECT_EQ(delete_files(layers.b, "[1]"),
            error_reply("Internal", "internal: background task failed: job torn down"));
  EXPECT_EQ(file_counts(layers.b).size(), 1u);
}

}  // namespace
}  // namespace korv::testing

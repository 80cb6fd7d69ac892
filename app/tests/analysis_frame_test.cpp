// The frame every analysis shares, shown through lateral correction: the
// job's events and cancellation, the result layer's rows and source file,
// output names, and the guard against writing into another project.

#include "app/commands/analysis/analysis.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "app/tests/analysis_testing.hpp"
#include "storage/store_clock.hpp"

namespace korv::testing {
namespace {

// Five good rows, each pitched 10° nose up at 100 m.
std::vector<SensorPointRecord> five_rows() {
  std::vector<SensorPointRecord> rows;
  for (int i = 0; i < 5; ++i) {
    // Latitude grows by 1e-4 degrees a row, about 11 m, and the heading turns by 90° a row: 0, 90,
    // 180, 270 and 360.
    rows.push_back(survey_row(47.0 + i * 1e-4, 8.0, 10.0, 0.0, 90.0 * i, 100.0));
  }
  return rows;
}

// The extra text is pasted in before the closing brace, so it must be empty or start with a comma,
// as in `,"outputLayerName":null`.
std::string run_args(LayerId source, std::string_view extra = "") {
  return R"({"sourceLayerId":)" + std::to_string(source.value) + R"(,"skipInvalid":false)" +
         std::string(extra) + "}";
}

class AnalysisFrame : public AnalysisFixture {
 protected:
  // The project has to be opened first, because source_layer works through with_store, which
  // throws when no project is open. The source layer is stored in the project folder, so its id
  // stays valid when a test closes and reopens that folder.
  AnalysisFrame() {
    open_project();
    source = source_layer(five_rows());
  }

  std::string run(std::string_view extra = "") {
    return call("algo_lateral_correction", run_args(source, extra));
  }

  LayerId source{0};
};

// record() replaces the real job id with "J", which lets these expected payloads be fixed strings.
const std::string kStarted =
    R"({"kind":"started","jobId":"J","label":"Running lateral correction…","total":3})";
const std::string kDoneOk = R"({"kind":"done","jobId":"J","success":true,"message":null})";
const std::string kDoneCancelled = R"({"kind":"done","jobId":"J","success":false,"message":"cancelled"})";
const std::string kCancelledReply = "reply " + error_reply("Cancelled", "cancelled");

TEST_F(AnalysisFrame, AJobSendsStartedThenDoneBeforeItsReply) {
  const std::string reply = run();
  ASSERT_TRUE(reply.starts_with(R"({"ok":true,)")) << reply;
  // Events and replies share one list in the shell, so this comparison checks their order as well
  // as their text.
  EXPECT_EQ(record(), (std::vector<std::string>{kStarted, kDoneOk, "reply " + reply}));
  EXPECT_TRUE((*state->jobs->lock_for_testing().lock()).empty()) << "the job is unregistered";

  // No layer 99 exists, so the run fails after its job has started. The record still holds the
  // three entries of the good run, which puts this run's started, done and reply at 3, 4 and 5.
  const std::string failed = call("algo_lateral_correction", run_args(LayerId{99}));
  const std::string message = "core: layer not found: LayerId(99)";
  EXPECT_EQ(failed, error_reply("Core", message));
  const auto events = record();
  ASSERT_EQ(events.size(), 6u);
  EXPECT_EQ(events[4], R"({"kind":"done","jobId":"J","success":false,"message":)" + json_text(message) + "}");
  EXPECT_EQ(events[5], "reply " + failed);
}

TEST_F(AnalysisFrame, ACancelBeforeTheRunWritesNothing) {
  // The hook runs once the job has its id but before any work, so the started event is still sent,
  // followed by a done event with success false.
  ScopedAnalysisSeams seams({.before_run = [](AppState& shared, const std::string& job_id) {
    shared.jobs->progress_cancel(job_id);
  }});
  const std::size_t layer_count = layers().size();
  run();
  EXPECT_EQ(record(), (std::vector<std::string>{kStarted, kDoneCancelled, kCancelledReply}));
  EXPECT_EQ(layers().size(), layer_count);
}

// A cancel at this point changes what the caller is told, not what is stored: the job reports
// cancelled while the result layer is committed with all its rows.
TEST_F(AnalysisFrame, ACancelWhileTheRunComputesKeepsItsLayer) {
  // The between_phases hook is not given the job id, so before_run saves it here. The string is
  // declared ahead of the seams because both hooks refer to it.
  std::string job;
  ScopedAnalysisSeams seams({
      .before_run = [&job](AppState&, const std::string& job_id) { job = job_id; },
      .between_phases = [&job](AppState& shared) { shared.jobs->progress_cancel(job); },
  });
  run();
  EXPECT_EQ(record(), (std::vector<std::string>{kStarted, kDoneCancelled, kCancelledReply}));
  const auto written = layer_named("S_corrected");
  ASSERT_TRUE(written) << "the run went on and committed";
  EXPECT_EQ(contents(written->id).rows.size(), 5u);
}

TEST_F(AnalysisFrame, OtherCommandsAreAnsweredBetweenThePhases) {
  // The run holds no lock once its inputs are read: a command that takes the
  // project lock is answered before the run writes.
  std::string listed;
  // This sends a second command from inside the first. If the run still held the project lock, the
  // inner call would wait out its 30 seconds and yield "<no reply>". The outer call is not
  // confused by the extra reply, since it counts replies to its own command.
  ScopedAnalysisSeams seams({.between_phases = [&](AppState&) { listed = call("layer_list", "{}"); }});
  const std::string reply = run();
  EXPECT_TRUE(listed.starts_with(R"({"ok":true,"value":[{"id":1,"name":"S",)")) << listed;
  EXPECT_EQ(listed.find("S_corrected"), std::string::npos) << "not written yet";
  EXPECT_TRUE(reply.starts_with(R"({"ok":true,)")) << reply;
}

TEST_F(AnalysisFrame, TheResultLayerHasOneSyntheticSourceFile) {
  constexpr std::int64_t kClockMs = 1'709'640'000'123;
  ScopedStoreClock clock(fixed_clock(kClockMs));
  // A layer of another kind under the output name is no conflict.
  make_layer("S_corrected", LayerKind::Wind);
  // Counted after the Wind layer is made, so it covers that layer and the source, and the run must
  // bring it from 2 to 3.
  const std::size_t layer_count = layers().size();

  const std::string reply = run();
  const auto written = layer_named("S_corrected");
  ASSERT_TRUE(written) << reply;
  EXPECT_EQ(layers().size(), layer_count + 1);
  EXPECT_TRUE(written->visible);
  EXPECT_EQ(written->created_at_ms, kClockMs);
  const LayerContents layer = contents(written->id);
  // The file entry is made up by the run: its path names the algorithm in angle brackets, and its
  // time is the same stopped clock as the layer's creation time.
  EXPECT_EQ(layer.files, (std::vector<SourceFileRecord>{{written->id.value, 1, "<algorithm:lateral_correction>",
                                                         "lateral-correction (5 rows)", std::nullopt,
                                                         std::nullopt, 5, kClockMs}}));
  ASSERT_EQ(layer.rows.size(), 5u);
  for (std::uint32_t idx = 0; idx < 5; ++idx) EXPECT_EQ(layer.rows[idx].first, idx);
}

TEST_F(AnalysisFrame, AFailedTransactionLeavesTheLayerEmptyAndItsNameTaken) {
  // The trigger refuses idx 2, so two rows have already gone in when the insert fails. That makes
  // the rollback visible: the rows, the file entry and the R*Tree entries must all vanish, while
  // the layer, which is not part of that transaction, stays.
  with_store([](const ProjectStore& store) {
    auto locked = store.lock_connection();
    return locked->connection().execute(
        "CREATE TRIGGER third_row BEFORE INSERT ON sensor_point WHEN NEW.idx = 2 "
        "BEGIN SELECT RAISE(ABORT, 'third row refused'); END");
  });
  const std::string failed = run();
  EXPECT_TRUE(failed.starts_with(R"({"ok":false,"error":{"kind":"Core","message":"core: )")) << failed;
  EXPECT_NE(failed.find("third row refused"), std::string::npos) << failed;
  const auto empty = layer_named("S_corrected");
  ASSERT_TRUE(empty);
  EXPECT_EQ(contents(empty->id), LayerContents{});
  EXPECT_FALSE(with_store([&](const ProjectStore& store) { return *store.sensor_layer_bbox(empty->id); }))
      << "no R*Tree entry survives";

  // With the trigger gone the rows could be written, so the second failure can come only from the
  // name that the empty layer still holds.
  with_store([](const ProjectStore& store) {
    return store.lock_connection()->connection().execute("DROP TRIGGER third_row");
  });
  EXPECT_EQ(run(), error_reply("Core", "core: layer name conflict for kind Sensor: S_corrected"));
  EXPECT_EQ(contents(empty->id), LayerContents{});
}

TEST_F(AnalysisFrame, OutputNamesAreTrimmedOrDefault) {
  struct Case {
    std::string extra;
    std::string name;
  };
  // The ideographic space U+3000 is trimmed like an ASCII blank. A name that is missing, null or
  // empty once trimmed falls back to the source's name plus "_corrected".
  const Case cases[] = {
      {"", "S_corrected"},
      {R"(,"outputLayerName":null)", "S_corrected"},
      {R"(,"outputLayerName":"")", "S_corrected"},
      {",\"outputLayerName\":\"  \\u3000\"", "S_corrected"},
      {",\"outputLayerName\":\"  X\\u3000\"", "X"},
  };
  for (const Case& c : cases) {
    const std::string reply = run(c.extra);
    auto parsed = json::parse(reply);
    ASSERT_TRUE(parsed && (*parsed)["ok"] == true) << reply;
    EXPECT_EQ((*parsed)["value"]["outputLayerName"], c.name) << c.extra;
    const auto made = layer_named(c.name);
    ASSERT_TRUE(made) << c.extra;
    EXPECT_EQ((*parsed)["value"]["outputLayerId"], made->id.value);
    // Most cases produce the same name, and the next run would be refused with a name conflict if
    // this layer were left in place.
    with_store([&](const ProjectStore& store) { return store.delete_layer(made->id); });
  }
}

class ProjectIdentity : public AnalysisFrame {
 protected:
  // The layer count of each project folder after the run.
  std::size_t layer_count(const std::filesystem::path& dir) {
    // Opens the folder by itself rather than through the app state, so it also works after the
    // active project has been taken away. A folder that cannot be opened counts as 0 layers.
    auto store = ProjectStore::open(dir);
    return store ? store->list_layers()->size() : 0;
  }

  TempDir other;
};

TEST_F(ProjectIdentity, ARunWritesOnlyIntoTheProjectItRead) {
  const std::string changed =
      error_reply("Internal", "internal: lateral correction: the project changed while the analysis ran");
  struct Case {
    const char* name;
    std::function<void(AppState&)> change;
    std::string reply;
  };
  // The changes happen after the inputs are read and before the result is written. Reopening the
  // same folder counts as a change too, so a matching path is not enough for the run to go on.
  const Case cases[] = {
      {"closed", [](AppState& shared) { (void)take_active_project(shared); },
       error_reply("NoActiveProject", "no project is currently open")},
      {"another opened",
       [this](AppState& shared) {
         (void)set_active_project(shared, ActiveProject{other.path(), *ProjectStore::open(other.path())});
       },
       changed},
      {"the same folder reopened",
       [this](AppState& shared) {
         (void)set_active_project(shared, ActiveProject{project.path(), *ProjectStore::open(project.path())});
       },
       changed},
  };
  for (const Case& c : cases) {
    // Each case ends with the project closed, so it has to be opened again here; the source layer
    // from the constructor is still in the folder.
    open_project();
    ScopedAnalysisSeams seams({.between_phases = c.change});
    EXPECT_EQ(run(), c.reply) << c.name;
    (void)take_active_project(*state);
    EXPECT_EQ(layer_count(project.path()), 1u) << c.name << ": only the source";
    EXPECT_EQ(layer_count(other.path()), 0u) << c.name;
  }
}

}  // namespace
}  // namespace korv::testing

// Kills a writer at random moments and proves the project it was writing
// opens again whole, holding either everything the operation wrote or none
// of it. Each writer is a forked child running the real library code; the
// delay before SIGKILL is drawn from a seeded generator over the length of
// an uninterrupted run of the same operation.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/commands/analysis/lateral_correction.hpp"
#include "app/commands/ingest/ingest_csv.hpp"
#include "app/commands/ingest/ingest_kml.hpp"
#include "app/shell.hpp"
#include "app/state.hpp"
#include "storage/project_store.hpp"
#include "storage/tests/integrity_check.hpp"
#include "testsupport/testsupport.hpp"
#include "testsupport/survey_files.hpp"

namespace korv::crash {
namespace {

namespace fs = std::filesystem;
using testing::kPlusTemplate;
using testing::write_kml;
using testing::write_sensor_csv;
using korv::testing::ProjectContents;

std::uint64_t env_number(const char* name, std::uint64_t fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  return std::strtoull(text, nullptr, 10);
}

// Where one run works: the project, the input files and the app's own folder.
struct Paths {
  fs::path project;
  fs::path files;
  fs::path app_data;
};

std::optional<LayerId> layer_named(const ProjectStore& store, std::string_view name) {
  auto layers = store.list_layers();
  if (!layers) return std::nullopt;
  for (const auto& layer : *layers) {
    if (layer.name == name) return layer.id;
  }
  return std::nullopt;
}

// The app's own jobs, each against a project it opens itself, as a
// command would find it.
bool with_active_project(const Paths& paths,
                         const std::function<bool(const std::shared_ptr<AppState>&, LayerId)>& job,
                         std::string_view layer_name) {
  auto store = ProjectStore::open(paths.project);
  if (!store) return false;
  auto layer = layer_named(*store, layer_name);
  if (!layer) return false;
  auto state = new_app_state(paths.app_data);
  if (!set_active_project(*state, ActiveProject{paths.project, std::move(*store)})) return false;
  return job(state, *layer);
}

bool ingest_csv(const Paths& paths, std::string_view layer_name, std::string_view file) {
  return with_active_project(
      paths,
      [&](const std::shared_ptr<AppState>& state, LayerId layer) {
        const IngestCsvArgs args{layer, (paths.files / file).string(), kPlusTemplate, false};
        return ingest_csv_job(std::make_shared<FakeShell>(), state, args, PrewarmStarter{}).has_value();
      },
      layer_name);
}

bool import_kml(const Paths& paths, std::string_view layer_name, std::string_view file) {
  return with_active_project(
      paths,
      [&](const std::shared_ptr<AppState>& state, LayerId layer) {
        return kml_import_job(std::make_shared<FakeShell>(), *state, layer, (paths.files / file).string())
            .has_value();
      },
      layer_name);
}

// A result layer of every row of the source, its entries written beside
// the source's in the tree.
bool correct_lateral(const Paths& paths, std::string_view layer_name) {
  return with_active_project(
      paths,
      [&](const std::shared_ptr<AppState>& state, LayerId layer) {
        return run_lateral_correction(*state, {layer, std::nullopt, true}).has_value();
      },
      layer_name);
}

bool create_layers(const Paths& paths, std::initializer_list<std::pair<const char*, LayerKind>> layers) {
  auto store = ProjectStore::open(paths.project);
  if (!store) return false;
  for (const auto& [name, kind] : layers) {
    if (!store->create_layer(name, kind)) return false;
  }
  return true;
}

bool delete_layer(const Paths& paths, std::string_view layer_name) {
  auto store = ProjectStore::open(paths.project);
  if (!store) return false;
  auto layer = layer_named(*store, layer_name);
  return layer && store->delete_layer(*layer).has_value();
}

bool move_all_files(const Paths& paths, std::string_view from, std::string_view to) {
  auto store = ProjectStore::open(paths.project);
  if (!store) return false;
  auto src = layer_named(*store, from);
  auto dst = layer_named(*store, to);
  if (!src || !dst) return false;
  auto files = store->list_source_files(*src);
  if (!files) return false;
  std::vector<std::uint32_t> file_idxs;
  for (const auto& file : *files) file_idxs.push_back(file.file_idx);
  return store->move_files(*src, *dst, file_idxs).has_value();
}

// An operation and the project it starts from; both run in a child.
struct Scenario {
  const char* name;
  std::function<bool(const Paths&)> prepare;
  std::function<bool(const Paths&)> operate;
  // A result layer's row commits on its own before its rows do: a kill
  // between the two may leave that layer without files, a third state.
  bool result_layer = false;
  // How much deeper the uninterrupted run leaves the sensor tree, which
  // tells the route its entries took: 0 for a join under the root, 1 for a
  // raise; none for no check.
  std::optional<int> sensor_tree_growth;
};

// The depth the sensor tree's root records: its first two bytes.
int sensor_tree_depth(const fs::path& project) {
  auto store = ProjectStore::open(project);
  if (!store) return -1;
  auto locked = store->lock_connection();
  if (!locked) return -1;
  auto root = sqlite::Statement::prepare(locked->connection(),
                                         "SELECT hex(substr(data, 1, 2)) FROM sensor_rtree_node WHERE nodeno = 1");
  if (!root) return -1;
  auto row = root->step();
  if (!row || !*row) return -1;
  return static_cast<int>(std::stoi(root->column_text(0), nullptr, 16));
}

// `after` with the new result layer's files gone: the layer committed, its
// rows not.
ProjectContents without_new_files(const ProjectContents& before, ProjectContents after) {
  for (auto& [id, layer] : after) {
    if (!before.contains(id)) layer.files.clear();
  }
  return after;
}

// The project's faults, and whether it holds one of the states a kill may
// leave; which one in `state` ("before", "midway", "after").
std::vector<std::string> kill_problems(const fs::path& project, const ProjectContents& before,
                                       const ProjectContents& after, const std::optional<ProjectContents>& midway,
                                       std::string& state) {
  auto store = ProjectStore::open(project);
  if (!store) return {"the project does not open: " + store.error().display()};
  auto locked = store->lock_connection();
  if (!locked) return {"no connection: " + locked.error().display()};
  const ProjectContents now = korv::testing::read_project_contents(locked->connection());
  if (midway && now == *midway && now != before) {
    state = "midway";
    return korv::testing::integrity_problems(locked->connection());
  }
  state = now == before ? "before" : "after";
  return korv::testing::all_or_nothing_problems(locked->connection(), before, after);
}

// The child leaves through _exit, after the body's objects are gone, so
// that none of the parent's handlers or test state run twice.
pid_t spawn(const std::function<bool(const Paths&)>& body, const Paths& paths) {
  const pid_t pid = fork();
  if (pid == 0) {
    const bool ok = body(paths);
    _exit(ok ? 0 : 1);
  }
  return pid;
}

int wait_status(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

bool exited_cleanly(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

void copy_project(const fs::path& from, const fs::path& to) {
  fs::remove_all(to);
  fs::copy(from, to, fs::copy_options::recursive);
}

// The files every scenario reads, written once per test.
void write_inputs(const fs::path& files) {
  fs::create_directories(files);
  write_sensor_csv(files / "first.csv", 2000, 7);
  write_sensor_csv(files / "mid.csv", 10'000, 11);
  write_sensor_csv(files / "big.csv", env_number("KORV_CRASH_ROWS", 100'000), 19);
  write_kml(files / "first.kml", 20);
  write_kml(files / "big.kml", env_number("KORV_CRASH_POLYGONS", 5000));
}

struct Tally {
  int intact = 0;
  int killed = 0;
  int as_before = 0;
  int as_midway = 0;
  int as_after = 0;
};

void run_kill_series(const Scenario& scenario) {
  korv::testing::TempDir work;
  const Paths base{work.path() / "base", work.path() / "files", work.path() / "app-data"};
  write_inputs(base.files);
  fs::create_directories(base.app_data);
  ASSERT_TRUE(exited_cleanly(wait_status(spawn(scenario.prepare, base)))) << "prepare failed";
  const ProjectContents before = korv::testing::project_contents(base.project);

  // An uninterrupted run gives the state after and the span to kill within.
  Paths run = base;
  run.project = work.path() / "reference";
  copy_project(base.project, run.project);
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(exited_cleanly(wait_status(spawn(scenario.operate, run)))) << "reference run failed";
  const auto span = std::chrono::steady_clock::now() - started;
  const ProjectContents after = korv::testing::project_contents(run.project);
  ASSERT_NE(before, after) << "the operation changed nothing";
  ASSERT_EQ(korv::testing::project_all_or_nothing_problems(run.project, before, after),
            std::vector<std::string>{});
  if (scenario.sensor_tree_growth) {
    const int depth = sensor_tree_depth(base.project);
    ASSERT_GE(depth, 1) << "the tree has no levels to join under";
    ASSERT_EQ(sensor_tree_depth(run.project), depth + *scenario.sensor_tree_growth)
        << "the write did not take its route";
  }
  std::optional<ProjectContents> midway;
  if (scenario.result_layer) midway = without_new_files(before, after);

  const auto kills = static_cast<int>(env_number("KORV_CRASH_KILLS", 20));
  std::mt19937_64 random(env_number("KORV_CRASH_SEED", 2024) ^ std::hash<std::string_view>{}(scenario.name));
  std::uniform_int_distribution<std::int64_t> delay_us(
      0, std::chrono::duration_cast<std::chrono::microseconds>(span).count() * 11 / 10);
  Tally tally;
  run.project = work.path() / "trial";
  for (int kill_idx = 0; kill_idx < kills; ++kill_idx) {
    copy_project(base.project, run.project);
    const auto delay = std::chrono::microseconds(delay_us(random));
    const pid_t child = spawn(scenario.operate, run);
    std::this_thread::sleep_for(delay);
    kill(child, SIGKILL);
    const int status = wait_status(child);
    if (WIFSIGNALED(status)) ++tally.killed;
    std::string state;
    const auto problems = kill_problems(run.project, before, after, midway, state);
    if (problems.empty()) {
      ++tally.intact;
      ++(state == "before" ? tally.as_before : state == "midway" ? tally.as_midway : tally.as_after);
    } else {
      ADD_FAILURE() << scenario.name << ", kill " << kill_idx << " after " << delay.count() << " us:\n"
                    << ::testing::PrintToString(problems);
    }
  }
  std::printf("%s: %d/%d intact (%d killed while running: %d as before, %d midway, %d as after; run takes %lld ms)\n",
              scenario.name, tally.intact, kills, tally.killed, tally.as_before, tally.as_midway, tally.as_after,
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(span).count()));
  std::fflush(stdout);
  EXPECT_EQ(tally.intact, kills);
}

TEST(CrashSafety, IngestCsvIntoALayerWithACommittedFile) {
  run_kill_series({"ingest_csv",
                   [](const Paths& paths) {
                     return create_layers(paths, {{"survey", LayerKind::Sensor}}) &&
                            ingest_csv(paths, "survey", "first.csv");
                   },
                   [](const Paths& paths) { return ingest_csv(paths, "survey", "big.csv"); }});
}

// The file's entries go into an empty tree, packed in one pass; the test
// above adds them to a tree that already holds the first file's, which
// packs the whole tree anew.
TEST(CrashSafety, IngestCsvIntoAnEmptyTree) {
  run_kill_series({"ingest_csv_empty_tree",
                   [](const Paths& paths) { return create_layers(paths, {{"survey", LayerKind::Sensor}}); },
                   [](const Paths& paths) { return ingest_csv(paths, "survey", "big.csv"); }});
}

TEST(CrashSafety, KmlImport) {
  run_kill_series({"kml_import",
                   [](const Paths& paths) {
                     return create_layers(paths, {{"fields", LayerKind::Boundaries}}) &&
                            import_kml(paths, "fields", "first.kml");
                   },
                   [](const Paths& paths) { return import_kml(paths, "fields", "big.kml"); }});
}

TEST(CrashSafety, DeleteLayer) {
  run_kill_series({"delete_layer",
                   [](const Paths& paths) {
                     return create_layers(paths, {{"survey", LayerKind::Sensor}, {"other", LayerKind::Sensor}}) &&
                            ingest_csv(paths, "survey", "first.csv") && ingest_csv(paths, "survey", "big.csv") &&
                            ingest_csv(paths, "other", "first.csv");
                   },
                   [](const Paths& paths) { return delete_layer(paths, "survey"); }});
}

TEST(CrashSafety, MoveFiles) {
  run_kill_series({"move_files",
                   [](const Paths& paths) {
                     return create_layers(paths, {{"survey", LayerKind::Sensor}, {"target", LayerKind::Sensor}}) &&
                            ingest_csv(paths, "survey", "first.csv") && ingest_csv(paths, "survey", "big.csv") &&
                            ingest_csv(paths, "target", "first.csv");
                   },
                   [](const Paths& paths) { return move_all_files(paths, "survey", "target"); }});
}

// A result layer whose tops fit beside the root's: joined under the root,
// the tree as deep as before.
TEST(CrashSafety, ResultLayerJoinedUnderTheRoot) {
  run_kill_series({"result_layer_joined",
                   [](const Paths& paths) {
                     return create_layers(paths, {{"survey", LayerKind::Sensor}, {"small", LayerKind::Sensor}}) &&
                            ingest_csv(paths, "survey", "big.csv") && ingest_csv(paths, "small", "mid.csv");
                   },
                   [](const Paths& paths) { return correct_lateral(paths, "small"); },
                   true, 0});
}

// A result layer as large as its source, beside it: its tops do not fit
// under the root, which goes a level down under a new one.
TEST(CrashSafety, ResultLayerBesideARaisedRoot) {
  run_kill_series({"result_layer_raised",
                   [](const Paths& paths) {
                     return create_layers(paths, {{"survey", LayerKind::Sensor}}) &&
                            ingest_csv(paths, "survey", "big.csv");
                   },
                   [](const Paths& paths) { return correct_lateral(paths, "survey"); },
                   true, 1});
}

}  // namespace
}  // namespace korv::crash

/*
 * Exercises opening, creating, replacing and closing a project, and the recent-projects list kept
 * in recent.json. Most tests send a command with invoke and compare the whole JSON reply as text,
 * then ask project_active or read the files on disk to see what the command left behind. Some call
 * the store or the project functions directly, either to prepare a folder or to look behind the
 * reply. The two fixtures build on BusFixture: the first adds a temporary folder and a previously
 * open project, the second pins the store clock and reads the stored list. A test that checks
 * phase events after open_previous has to pass events_before, or it would count that opening's
 * events too.
 */
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/commands/project/project_lifecycle.hpp"
#include "app/commands/project/settings_files.hpp"
#include "app/tests/bus_fixture.hpp"
#include "core/decode.hpp"
#include "core/json.hpp"
#include "storage/store_clock.hpp"
#include "storage/tests/integrity_check.hpp"

namespace korv::testing {
namespace {

namespace fs = std::filesystem;

// The reply of project_close, and of project_active when no project is open.
const std::string kNull = R"({"ok":true,"value":null})";

// json_string_text supplies the surrounding quotes as well as the escapes, so none are written
// here.
std::string path_args(const fs::path& path) { return "{\"path\":" + json_string_text(path.string()) + "}"; }

// The kind is inserted as it stands and must need no JSON escaping; the message is escaped, since
// it often carries a path.
std::string error_envelope(std::string_view kind, const std::string& message) {
  return std::string(R"({"ok":false,"error":{"kind":")") + std::string(kind) + R"(","message":)" +
         json_string_text(message) + "}}";
}

// Replies are compared as text, so key order and spacing count. The schema version is fixed at 2
// here; raising it also affects the test that stores version 3 as too new.
std::string opened_envelope(const fs::path& dir) {
  return R"({"ok":true,"value":{"dir":)" + json_string_text(dir.string()) + R"(,"schemaVersion":2}})";
}

std::string active_envelope(const fs::path& dir) {
  return R"({"ok":true,"value":)" + json_string_text(dir.string()) + "}";
}

// The labels of the phase events recorded so far, "done" or "done: " and
// the failure for the end; any other kind is marked.
std::vector<std::string> phase_labels(const FakeShell& shell, std::size_t skipped = 0) {
  std::vector<std::string> labels;
  const auto events = shell.events();
  // `skipped` counts events of any job from the start of the recording, not phase events.
  for (std::size_t i = skipped; i < events.size(); ++i) {
    const FakeShell::Entry& event = events[i];
    auto data = json::parse(event.json);
    // Events of other jobs, and text that does not parse, are passed over without a mark, so they
    // never make a comparison fail.
    if (!data || (*data)["jobId"] != "project-open-phase") continue;
    if ((*data)["kind"] == "done") {
      // A successful end must carry a null message and a failed one a string. Any other pairing is
      // marked, which makes the comparison in the calling test fail and print the event.
      const json::Value& message = (*data)["message"];
      const bool success = (*data)["success"] == true;
      if (success && message.is_null()) labels.push_back("done");
      else if (!success && message.is_string()) labels.push_back("done: " + message.get<std::string>());
      else labels.push_back("unexpected: " + event.json);
      continue;
    }
    // A started event must state a total of 100; its label is not read otherwise.
    if ((*data)["kind"] != "started" || (*data)["total"] != 100) {
      labels.push_back("unexpected: " + event.json);
      continue;
    }
    labels.push_back((*data)["label"].get<std::string>());
  }
  return labels;
}

// The order matters, because the labels are compared as a sequence.
const std::vector<std::string> kAllPhases = {"Opening database\u2026", "Reading schema\u2026",
                                             "Registering project\u2026", "Enumerating layers\u2026"};

class ProjectLifecycleTest : public BusFixture {
 protected:
  // An open project that the failing openings must leave in place.
  fs::path open_previous() {
    const fs::path dir = work / "previous";
    EXPECT_EQ(invoke("project_new", path_args(dir)), opened_envelope(dir));
    // Taken after the reply has come back, so the phase events of this opening fall below the
    // mark.
    events_before = shell->events().size();
    return dir;
  }

  TempDir work;
  std::size_t events_before = 0;  // the events of open_previous
};

// A refused path must cost nothing: no phase event is sent, not even an end, and the previous
// project stays active.
TEST_F(ProjectLifecycleTest, OpenChecksRefuseBeforeAnythingChanges) {
  write_file(work / "plain.txt", "x");
  fs::create_directories(work / "empty");
  struct Case {
    fs::path path;
    std::string envelope;
  };
  // A file and a missing path give the same error. The empty folder passes that first check and
  // fails on the absent project.db.
  const std::vector<Case> cases = {
      {work / "plain.txt", error_envelope("NotADirectory", "path is not a directory: " + (work / "plain.txt").string())},
      {work / "missing", error_envelope("NotADirectory", "path is not a directory: " + (work / "missing").string())},
      {work / "empty", error_envelope("MissingDatabase", "directory does not contain a project (no project.db): " +
                                                             (work / "empty").string())},
  };
  const fs::path previous = open_previous();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    EXPECT_EQ(invoke("project_open", path_args(c.path)), c.envelope);
    EXPECT_EQ(invoke("project_active", "{}"), active_envelope(previous));
    EXPECT_TRUE(phase_labels(*shell, events_before).empty());
  }
}

TEST_F(ProjectLifecycleTest, NewProjectCreatesFoldersAndReportsFourPhases) {
  const fs::path dir = work / "a" / "b" / "c";
  // The request is dispatched by hand so that events and reply can be examined together as one
  // sequence of entries.
  dispatch_request(*bus, shell->request("project_new", path_args(dir)));
  EXPECT_EQ(shell->wait_reply("project_new"), opened_envelope(dir));
  EXPECT_TRUE(fs::is_regular_file(dir / "project.db"));
  // Nothing needs warming, so the phase job ends before the reply.
  std::vector<std::string> phases = kAllPhases;
  phases.push_back("done");
  EXPECT_EQ(phase_labels(*shell), phases);
  const auto entries = shell->entries();
  // Four started events, one end and one reply make six entries. With the reply last, the end of
  // the phase job must have come before it.
  ASSERT_EQ(entries.size(), 6u);
  EXPECT_EQ(entries.back().type, FakeShell::Entry::Type::Reply);

  // The path as given, not the canonical one of the recent list.
  const fs::path spelled = work / "a" / "." / "b" / "c";
  // Joining paths with / does not normalize them, so the dot reaches the command and must come
  // back unchanged in both replies.
  EXPECT_EQ(invoke("project_new", path_args(spelled)), opened_envelope(spelled));
  EXPECT_EQ(invoke("project_active", "{}"), active_envelope(spelled));
}

TEST_F(ProjectLifecycleTest, NewProjectOnAnExistingProjectKeepsItsLayers) {
  const fs::path dir = work / "kept";
  {
    // The inner scope destroys the store before the command opens the same folder.
    auto store = ProjectStore::open(dir);
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->create_layer("survey", LayerKind::Sensor));
    ASSERT_TRUE(store->create_layer("wind", LayerKind::Wind));
    ASSERT_TRUE(store->create_layer("leaks", LayerKind::Leaks));
  }
  EXPECT_EQ(invoke("project_new", path_args(dir)), opened_envelope(dir));
  auto layers = open_project_point_layers(*state);
  ASSERT_TRUE(layers);
  // Three layers were made and two are listed, so the result is a selection. Their ids must come
  // in strictly ascending order.
  ASSERT_EQ(layers->size(), 2u);
  EXPECT_LT((*layers)[0].value, (*layers)[1].value);
}

TEST_F(ProjectLifecycleTest, TooNewSchemaStopsAfterTheFirstPhase) {
  const fs::path dir = work / "newer";
  // One above the supported version 2. The store is a temporary that is gone after this statement,
  // so the later opening reads the value from disk.
  ASSERT_TRUE(ProjectStore::open(dir)->set_meta("schema_version", "3"));
  const fs::path previous = open_previous();
  EXPECT_EQ(invoke("project_open", path_args(dir)),
            error_envelope("ProjectTooNew",
                           "project requires a newer version of the app (project schema v3, this app supports up to v2)"));
  // The phase job has already started when the version is read, so it has to be ended with the
  // failure; the same text appears in the event and in the reply.
  EXPECT_EQ(phase_labels(*shell, events_before),
            (std::vector<std::string>{"Opening database\u2026",
                                      "done: project requires a newer version of the app (project schema v3, this app "
                                      "supports up to v2)"}));
  EXPECT_EQ(invoke("project_active", "{}"), active_envelope(previous));
}

TEST_F(ProjectLifecycleTest, NewFreshReplacesTheDatabaseAndKeepsOtherFiles) {
  const fs::path dir = work / "fresh";
  {
    auto store = ProjectStore::open(dir);
    ASSERT_TRUE(store->create_layer("survey", LayerKind::Sensor));
  }
  // The project is made active first, so the fresh start has to replace the database of the very
  // project that is open.
  EXPECT_EQ(invoke("project_open", path_args(dir)), opened_envelope(dir));
  write_file(dir / "notes.txt", "keep me");
  EXPECT_EQ(invoke("project_new_fresh", path_args(dir)), opened_envelope(dir));
  EXPECT_EQ(read_file(dir / "notes.txt"), "keep me");
  auto guard = lock_active_project(*state);
  // The outer check is whether the lock was obtained, the inner one whether a project is open. The
  // guard lives to the end of the test, and no command is invoked after it.
  ASSERT_TRUE(guard && (**guard).has_value());
  auto layers = (**guard)->store.list_layers();
  ASSERT_TRUE(layers);
  EXPECT_TRUE(layers->empty());
}

// Unlike a refused opening, a fresh start that fails while removing the database leaves no project
// active: the previous one is already closed by then.
TEST_F(ProjectLifecycleTest, DatabaseThatIsADirectory) {
  const fs::path dir = work / "odd";
  fs::create_directories(dir / "project.db");
  open_previous();
  EXPECT_EQ(invoke("project_new_fresh", path_args(dir)), error_envelope("Io", "io: Is a directory (os error 21)"));
  EXPECT_EQ(invoke("project_active", "{}"), kNull);
  // Existence means a regular file, so a directory of that name answers false. project_open still
  // gets past its own check and fails in the store, which is why its error is Core and not
  // MissingDatabase.
  EXPECT_EQ(invoke("project_db_exists", path_args(dir)), R"({"ok":true,"value":false})");
  const std::string failed = invoke("project_open", path_args(dir));
  // Only the beginning is compared; the rest of the message is left open.
  EXPECT_TRUE(failed.starts_with(R"({"ok":false,"error":{"kind":"Core","message":"core: )")) << failed;
}

TEST_F(ProjectLifecycleTest, DbExistsAndCloseAnswerPlainly) {
  const fs::path dir = work / "p";
  ASSERT_TRUE(ProjectStore::open(dir));
  fs::create_directories(work / "linked");
  fs::create_symlink(dir / "project.db", work / "linked" / "project.db");
  struct Case {
    fs::path dir;
    bool exists;
  };
  // A symbolic link to a database counts as one. The parent folder does not, although a project
  // lies below it.
  const Case cases[] = {{dir, true}, {work / "linked", true}, {work.path(), false}, {work / "none", false}};
  for (const Case& c : cases) {
    EXPECT_EQ(project_db_exists(c.dir), c.exists) << c.dir;
  }
  // Closing with nothing open is not an error, and below, unknown arguments are ignored.
  EXPECT_EQ(invoke("project_close", "{}"), kNull);
  EXPECT_EQ(invoke("project_new", path_args(dir)), opened_envelope(dir));
  EXPECT_EQ(invoke("project_close", R"({"stray":1,"other":[true]})"), kNull);
  EXPECT_EQ(invoke("project_active", "{}"), kNull);
}

// Closing a project, or opening another in its place, closes its store's
// connection, which folds the log into project.db: the file alone holds it.
TEST_F(ProjectLifecycleTest, CloseAndReplacementLeaveNoLogBehind) {
  const fs::path first = work / "first";
  const fs::path second = work / "second";
  // The guard is released when the lambda returns, before the next command needs the project. A
  // failing ASSERT leaves the lambda but not the test.
  const auto make_layer = [&](std::string_view name) {
    auto guard = lock_open_project(*state);
    ASSERT_TRUE(guard);
    ASSERT_TRUE(guard->store().create_layer(name, LayerKind::Sensor));
  };
  // Reads the layers from a copy kept under work/copies, so a layer still held in the log would be
  // missing from the names.
  const auto lone_copy_names = [&](const fs::path& dir) {
    const LoneCopy copy = read_lone_copy(dir, work / "copies" / dir.filename());
    EXPECT_TRUE(copy.problems.empty()) << ::testing::PrintToString(copy.problems);
    std::vector<std::string> names;
    for (const auto& [id, layer] : copy.contents) names.push_back(layer.name);
    return names;
  };
  ASSERT_EQ(invoke("project_new", path_args(first)), opened_envelope(first));
  make_layer("in first");
  ASSERT_EQ(invoke("project_new", path_args(second)), opened_envelope(second));
  // Here the replacement alone must have emptied the log, as no close was invoked for the first
  // project.
  EXPECT_EQ(wal_file_bytes(first), 0u);
  EXPECT_EQ(lone_copy_names(first), std::vector<std::string>{"in first"});
  make_layer("in second");
  ASSERT_EQ(invoke("project_close", "{}"), kNull);
  EXPECT_EQ(wal_file_bytes(second), 0u);
  EXPECT_EQ(lone_copy_names(second), std::vector<std::string>{"in second"});
}

// ---- recent.json ----

std::chrono::system_clock::time_point at_ms(std::int64_t ms) {
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(ms));
}

// The list stores canonical paths, so expectations are built from root() rather than from work,
// which may itself be reached through a link.
class RecentProjectsTest : public ProjectLifecycleTest {
 protected:
  fs::path recent_file() const { return app_data / "recent.json"; }
  std::string root() const { return canonical_project_path(work.path()); }

  void open_at(const fs::path& dir, std::int64_t ms) {
    // The clock is pinned until this method returns, which makes `ms` the time stored for the
    // opening.
    ScopedStoreClock clock([ms] { return at_ms(ms); });
    ASSERT_EQ(invoke("project_new", path_args(dir)), opened_envelope(dir));
  }

  std::vector<RecentItem> stored_items() const {
    auto parsed = decode::from_json<RecentFile>(read_file(recent_file()));
    EXPECT_TRUE(parsed) << parsed.error().display();
    // A parse failure is reported above and gives an empty list, so the callers' size assertions
    // stop them before they index into it.
    return parsed ? parsed->items : std::vector<RecentItem>{};
  }
};

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so a replacement containing `from` is not
  // replaced again. `from` must not be empty, as an empty text matches at any position.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// A is opened at 1000 and again at 3000, so it must stand once, ahead of B. The comparison is byte
// for byte, which fixes indentation and key order as well.
TEST_F(RecentProjectsTest, ReopeningMovesToTheFrontInThePrettyForm) {
  open_at(work / "A", 1000);
  open_at(work / "B", 2000);
  open_at(work / "A", 3000);
  const std::string golden = replace_all(read_file(fixture_path("recent_ab.json")), "@ROOT@", root());
  EXPECT_EQ(read_file(recent_file()), golden);
}

TEST_F(RecentProjectsTest, ListIsCutToTenOnWriteButReadWhole) {
  // Eleven openings, p0 to p10, push out the oldest: p10 is first and p1 last.
  for (int i = 0; i < 11; ++i) open_at(work / ("p" + std::to_string(i)), 1000 + i);
  auto items = stored_items();
  ASSERT_EQ(items.size(), 10u);
  EXPECT_EQ(items.front().path, root() + "/p10");
  EXPECT_EQ(items.back().path, root() + "/p1");

  RecentFile twelve;
  // Written by hand with the smallest time first, contrary to the usual order, so that cutting by
  // position and cutting by time would give different results.
  for (int i = 0; i < 12; ++i) twelve.items.push_back({"/hand/" + std::to_string(i), i});
  write_file(recent_file(), recent_file_text(twelve));
  auto answered = project_recent(app_data.path());
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->size(), 12u);
  open_at(work / "p0", 5000);
  items = stored_items();
  ASSERT_EQ(items.size(), 10u);
  EXPECT_EQ(items.front().path, root() + "/p0");
  // The new entry plus /hand/0 to /hand/8 make ten. Those dropped carry the latest times of the
  // hand-made entries, so the cut goes by position.
  EXPECT_EQ(items.back().path, "/hand/8");
}

TEST_F(RecentProjectsTest, SpellingsOfOneFolderShareAnEntry) {
  fs::create_directories(work / "dir");
  fs::create_symlink(work / "dir", work / "link");
  open_at(work / "dir", 1);
  // The slash is added to the string so that it reaches the command as a trailing separator.
  open_at(fs::path((work / "dir").string() + "/"), 2);
  open_at(work / "link", 3);
  auto items = stored_items();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].path, root() + "/dir");
  EXPECT_EQ(items[0].last_opened_ms, 3);
}

TEST_F(RecentProjectsTest, ProjectRecentReadsTheStoredFile) {
  const std::string file = recent_file().string();
  auto recent_error = [&](const std::string& detail) {
    return error_envelope("Recent", "recent-projects store: parse " + file + ": " + detail);
  };
  struct Case {
    const char* name;
    std::optional<std::string> contents;
    std::string envelope;
  };
  // Columns count from 1 and point at the character where parsing stopped: the closing brace is
  // character 12 of the text without a version, the second items key ends at 31, and the stray x
  // is at 26. In the array form the fields are taken by position.
  const std::vector<Case> cases = {
      {"missing", std::nullopt, R"({"ok":true,"value":[]})"},
      {"extra key", R"({"version":1,"extra":{"x":[1]},"items":[{"path":"/p","lastOpenedMs":5,"more":0}]})",
       R"({"ok":true,"value":[{"path":"/p","lastOpenedMs":5}]})"},
      {"array form", R"([1,[["/p",5]]])", R"({"ok":true,"value":[{"path":"/p","lastOpenedMs":5}]})"},
      {"no version", R"({"items":[]})", recent_error("missing field `version` at line 1 column 12")},
      {"duplicate", R"({"version":1,"items":[],"items":[]})",
       recent_error("duplicate field `items` at line 1 column 31")},
      {"trailing", R"({"version":1,"items":[]} x)", recent_error("trailing characters at line 1 column 26")},
      {"not utf-8", std::string("{\"version\":1,\"items\":[{\"path\":\"\xff\",\"lastOpenedMs\":1}]}"),
       error_envelope("Io", "io: stream did not contain valid UTF-8")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous case's file; removing a file that is not there is no error.
    fs::remove(recent_file());
    if (c.contents) write_file(recent_file(), *c.contents);
    EXPECT_EQ(invoke("project_recent", "{}"), c.envelope);
  }
}

// Counts the lines of `output` that carry `text`.
int lines_with(const std::string& output, const std::string& text) {
  int count = 0;
  for (std::size_t start = 0; start < output.size();) {
    std::size_t end = output.find('\n', start);
    // A last line without a newline still counts.
    if (end == std::string::npos) end = output.size();
    if (output.substr(start, end - start).find(text) != std::string::npos) ++count;
    start = end + 1;
  }
  return count;
}

TEST_F(RecentProjectsTest, AFailingRecentListDoesNotFailTheOpening) {
  const fs::path dir = work / "proj";
  ASSERT_TRUE(ProjectStore::open(dir));
  // Valid JSON that lacks the version, so reading the list fails while the project itself is
  // sound.
  const std::string damaged = R"({"items":[]})";
  write_file(recent_file(), damaged);
  const std::string recent_text = "recent-projects store: parse " + recent_file().string() +
                                  ": missing field `version` at line 1 column 12";

  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  const std::string reply = invoke("project_open", path_args(dir));
  std::string output = ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(reply, opened_envelope(dir));
  EXPECT_EQ(invoke("project_active", "{}"), active_envelope(dir));
  // One line with the text and one line with WARN in all mean a single warning, whichever of the
  // two streams it went to.
  EXPECT_EQ(lines_with(output, recent_text), 1) << output;
  EXPECT_EQ(lines_with(output, "WARN"), 1) << output;
  // A list that cannot be read must be left as it was, not replaced by a new one holding this
  // project.
  EXPECT_EQ(read_file(recent_file()), damaged);
  EXPECT_EQ(invoke("project_recent", "{}"), error_envelope("Recent", recent_text));

  // The application-data folder cannot be made: the write fails with Io.
  write_file(work / "blocked", "a file");
  auto blocked_state = new_app_state(work / "blocked");
  FakeShell blocked_shell;
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  // Called directly because the bus works on the fixture's state. The same project is still open
  // there, so two states hold it at once.
  auto opened = open_project_at(blocked_shell, *blocked_state, dir.string(), OpenMode::OpenExisting);
  output = ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(opened) << opened.error().display();
  EXPECT_EQ(opened->dir, dir.string());
  auto active = active_project_dir(*blocked_state);
  ASSERT_TRUE(active && active->has_value());
  EXPECT_EQ(lines_with(output, "io: Not a directory (os error 20)"), 1) << output;
  EXPECT_EQ(lines_with(output, "WARN"), 1) << output;
}

TEST_F(RecentProjectsTest, ConcurrentTouchesLoseNoUpdateAndReadersSeeWholeFiles) {
  std::vector<fs::path> folders;
  for (int i = 0; i < 10; ++i) {
    folders.push_back(work / ("f" + std::to_string(i)));
    fs::create_directories(folders.back());
  }
  // Starts the list before the threads run. The ten touches that follow make eleven entries, so
  // the seed must have been cut by the end.
  ASSERT_TRUE(touch_recent_project(app_data.path(), work / "seed"));
  std::atomic<bool> writing = true;
  std::atomic<int> parse_failures = 0;
  std::thread reader([&] {
    while (writing) {
      auto items = project_recent(app_data.path());
      // Failures are counted and checked once after the join, instead of being reported on each
      // turn of the loop.
      if (!items) ++parse_failures;
    }
  });
  auto writer = [&](int first) {
    for (int i = first; i < first + 5; ++i) EXPECT_TRUE(touch_recent_project(app_data.path(), folders[i]));
  };
  std::thread one(writer, 0);
  std::thread two(writer, 5);
  one.join();
  two.join();
  // Cleared after both writers have ended, so the reader keeps polling for as long as anything is
  // written.
  writing = false;
  reader.join();
  EXPECT_EQ(parse_failures, 0);
  auto items = stored_items();
  ASSERT_EQ(items.size(), 10u);
  for (const fs::path& folder : folders) {
    const std::string path = canonical_project_path(folder);
    // Ten entries with each folder present exactly once leave no room for a lost update, a
    // duplicate or the seed.
    EXPECT_EQ(std::count_if(items.begin(), items.end(), [&](const RecentItem& item) { return item.path == path; }), 1)
        << path;
  }
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(app_data.path())) names.push_back(entry.path().filename());
  // No temporary or lock file may stay behind next to the list.
  EXPECT_EQ(names, std::vector<std::string>{"recent.json"});
}

}  // namespace
}  // namespace korv::testing

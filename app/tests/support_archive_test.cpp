// The support archive read back with libzip and zipinfo: its entries and
// their one form, the manifest, the request text, the machine record, the
// screenshot, a database copy taken while a writer runs, and the errors.

#include "app/commands/support/support_archive.hpp"

#include <sqlite3.h>
#include <sys/stat.h>
#include <zip.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/activity.hpp"
#include "app/commands/support/support_report.hpp"
#include "app/state.hpp"
#include "app/tests/bus_fixture.hpp"
#include "app/tests/log_testing.hpp"
#include "core/json.hpp"
#include "storage/store_clock.hpp"
#include "testsupport/testsupport.hpp"

namespace korv::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Builds support archives from a temporary log folder and project, then opens the zip again to
// check names, bytes and metadata. The fixture pins what would otherwise vary: the clock, the
// system sample and the channel. A typical test adjusts a request, passes it to build, loads the
// result with read_archive and looks entries up by name. Some tests call build_support_zip
// directly to change a seam, and the last one goes through the command bus instead of the fixture.
constexpr std::int64_t kGeneratedMs = 1767225600000;  // 2026-01-01 00:00:00 UTC
constexpr std::string_view kTarget = "korv_app::commands::support_report";

// Gives back the same stored sample on each call and ignores the duration it is handed, so builds
// that use it don't wait for a measurement.
class FakeSystem final : public SystemReader {
 public:
  explicit FakeSystem(SystemSample sample) : sample_(std::move(sample)) {}
  SystemSample sample(std::chrono::milliseconds) override { return sample_; }

 private:
  SystemSample sample_;
};

SystemSample typical_sample() {
  SystemSample sample;
  sample.logical_cores = 8;
  // The padding is deliberate input: SystemRecord expects the brand without it.
  sample.cpu_brand = "  Test CPU  ";
  sample.cpu_mhz = 2400;
  sample.global_usage_pct = 0.1f;
  sample.memory_total = 16;
  sample.memory_available = 6;
  sample.hostname = "host";
  sample.kernel_release = "6.1.0";
  sample.pretty_name = "Test OS 12";
  sample.version_id = "12";
  sample.process = ProcessSample{12.5f, 4096};
  return sample;
}

struct Entry {
  std::string name;
  std::string data;
  std::uint16_t method = 0;
};

// The entries in archive order with their bytes, or none when unreadable.
std::optional<std::vector<Entry>> read_archive(const fs::path& path) {
  int code = 0;
  // ZIP_CHECKCONS makes libzip run extra consistency checks on open, so a malformed archive ends
  // as nullopt instead of being partly read.
  zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code);
  if (archive == nullptr) return std::nullopt;
  std::vector<Entry> entries;
  for (zip_int64_t index = 0; index < zip_get_num_entries(archive, 0); ++index) {
    zip_stat_t stat;
    zip_stat_index(archive, static_cast<zip_uint64_t>(index), 0, &stat);
    // The buffer takes the uncompressed size up front, and the name is copied because libzip's
    // pointer does not outlive the archive.
    Entry entry{stat.name, std::string(stat.size, '\0'), stat.comp_method};
    zip_file_t* file = zip_fopen_index(archive, static_cast<zip_uint64_t>(index), 0);
    // A short read counts as unreadable too, so a returned entry has all its bytes.
    if (file == nullptr || zip_fread(file, entry.data.data(), stat.size) != static_cast<zip_int64_t>(stat.size)) {
      zip_discard(archive);
      return std::nullopt;
    }
    zip_fclose(file);
    entries.push_back(std::move(entry));
  }
  // zip_discard closes the archive without trying to write anything back, which suits a read-only
  // open.
  zip_discard(archive);
  return entries;
}

std::vector<std::string> names_of(const std::vector<Entry>& entries) {
  std::vector<std::string> names;
  for (const auto& entry : entries) names.push_back(entry.name);
  return names;
}

// The result points into the vector passed in, so it is valid only while that vector lives and is
// unchanged. Null means that no entry has the name.
const Entry* find_entry(const std::vector<Entry>& entries, std::string_view name) {
  for (const auto& entry : entries) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

// Collects standard output only and drops the exit status. A command that can't run gives little
// or no text, which the callers notice as wrong counts; they add 2>&1 to see its error message.
std::string run_output(const std::string& command) {
  std::string out;
  if (std::FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, got);
    ::pclose(pipe);
  }
  return out;
}

// The search resumes one character after each hit, so overlapping matches count as well: "aa"
// occurs twice in "aaa".
std::size_t occurrences(const std::string& text, std::string_view needle) {
  std::size_t count = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
  return count;
}

class SupportArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(logs); }

  // Sets just the paths and the app's identity; a test adds the message, contact, screenshot or
  // database flag it needs. Calls with the same name give the same output path, so a later build
  // in a test replaces the earlier archive.
  SupportReportRequest request(std::string name = "report.zip") const {
    return SupportReportRequest{.output_path = (work / name).string(),
                                .app_name = "Korvel",
                                .app_version = "0.19.0",
                                .log_dir = logs};
  }
  SupportBuildSeams seams(SystemSample sample = typical_sample()) const {
    return SupportBuildSeams{.system = std::make_shared<FakeSystem>(std::move(sample)), .channel = "beta"};
  }
  std::expected<SupportReportResult, AppError> build(const SupportReportRequest& req) {
    return build_support_zip(req, *state, *activity, seams());
  }

  // A project with one table that a writer fills in batches of 100 rows.
  void open_project() {
    auto store = ProjectStore::open(project_dir);
    ASSERT_TRUE(store) << store.error().display();
    {
      // The inner scope lets go of the connection lock before the store is moved into the state
      // below.
      auto locked = store->lock_connection();
      ASSERT_TRUE(locked);
      ASSERT_TRUE(locked->connection().execute("CREATE TABLE filler(n INTEGER, pad TEXT)"));
    }
    ASSERT_TRUE(set_active_project(*state, ActiveProject{project_dir, std::move(*store)}));
  }

  // Holds the store clock at one instant for the whole test, so times in the archive can be
  // compared with fixed text.
  ScopedStoreClock clock{[] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(kGeneratedMs)); }};
  // Members are initialised in declaration order, so this must stay above logs, project_dir and
  // state, which are built from its path.
  TempDir work;
  fs::path logs = work / "logs";
  fs::path project_dir = work / "project";
  std::shared_ptr<AppState> state = new_app_state(work.path());
  std::shared_ptr<ActivityLog> activity = new_activity_log();
};

TEST_F(SupportArchiveTest, EntriesInOrderAndOfOneForm) {
  write_file(logs / "Korvel.log", "line one\nline two\n");
  write_file(logs / "Korvel.log.1", std::string(5000, 'x'));
  // A subfolder among the logs must add no entry; the count of nine below would show it.
  fs::create_directories(logs / "nested");
  open_project();
  record_activity(*activity, "opened", json::Value("x"));
  // The entry times must not depend on the local zone. Midnight UTC on 1 January 2026 is 19:00 on
  // 31 December in New York, so a conversion to local time would fail the date check in the second
  // round.
  for (const char* zone : {"UTC", "America/New_York"}) {
    SCOPED_TRACE(zone);
    ::setenv("TZ", zone, 1);
    ::tzset();
    SupportReportRequest req = request();
    req.screenshot_png_base64 = "data:image/png;base64,iVBORw0KGgo=";
    req.include_database = true;
    ::testing::internal::CaptureStdout();
    auto built = build(req);
    const std::string output = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(built) << built.error().display();
    EXPECT_EQ(built->path, req.output_path);
    EXPECT_EQ(built->bytes, fs::file_size(req.output_path));
    // Comparing the whole list means that a stray warning from the same target fails the test too.
    EXPECT_EQ(log_lines(output, kTarget),
              std::vector<std::string>{fmt::format("INFO support report written: {} ({} bytes)", req.output_path, built->bytes)});
    auto entries = read_archive(req.output_path);
    ASSERT_TRUE(entries);
    std::vector<std::string> names = names_of(*entries);
    // The log files come in listing order, which is the folder's own.
    ASSERT_EQ(names.size(), 9u);
    // Only positions 5 and 6, the two log files, are sorted; the order of the other seven entries
    // is still checked as written.
    std::sort(names.begin() + 5, names.begin() + 7);
    EXPECT_EQ(names, (std::vector<std::string>{"manifest.json", "request.txt", "system.json", "activity.json",
                                               "layers.json", "Korvel.log", "Korvel.log.1", "screenshot.png",
                                               "database/project.db"}));
    for (const auto& entry : *entries) EXPECT_EQ(entry.method, ZIP_CM_DEFLATE) << entry.name;
    EXPECT_EQ(find_entry(*entries, "Korvel.log")->data, "line one\nline two\n");
    // The base64 text decodes to these eight bytes, the PNG signature, with the data URL prefix
    // left out.
    EXPECT_EQ(find_entry(*entries, "screenshot.png")->data, "\x89PNG\r\n\x1a\n");

    // zipinfo -v describes each entry in turn, so a phrase found nine times holds for all nine
    // entries. The phrases must keep zipinfo's own column spacing to match.
    const std::string info = run_output("TZ=" + std::string(zone) + " zipinfo -v '" + req.output_path + "' 2>&1");
    EXPECT_EQ(occurrences(info, "file system or operating system of origin:      Unix"), 9u) << info;
    EXPECT_EQ(occurrences(info, "compression method:                             deflated"), 9u);
    EXPECT_EQ(occurrences(info, "file last modified on (DOS date/time):          2026 Jan 1 00:00:00"), 9u);
    EXPECT_EQ(occurrences(info, "Unix file attributes (100644 octal):            -rw-r--r--"), 9u);
    // No extended local header means that sizes and checksum stand in the local header itself, not
    // in a descriptor after the data.
    EXPECT_EQ(occurrences(info, "extended local header:                          no"), 9u);
    EXPECT_EQ(occurrences(info, "length of extra field:                          0 bytes"), 9u);
    EXPECT_EQ(occurrences(info, "Zip64"), 0u);
    EXPECT_EQ(occurrences(info, "is a directory"), 0u);
  }
  ::unsetenv("TZ");
  ::tzset();
}

TEST_F(SupportArchiveTest, ManifestAndRequestText) {
  SupportReportRequest req = request();
  req.contact_name = "  Ann  ";
  req.contact_email = "  ";
  ASSERT_TRUE(build(req));
  auto entries = read_archive(req.output_path);
  ASSERT_TRUE(entries);
  // The exact text fixes the sorted keys, the two-space indent and the lack of a final newline.
  // The name is trimmed, and an email of spaces alone becomes null.
  EXPECT_EQ(find_entry(*entries, "manifest.json")->data,
            "{\n  \"app\": \"Korvel\",\n  \"buildType\": \"release\",\n  \"channel\": \"beta\",\n"
            "  \"contactEmail\": null,\n  \"contactName\": \"Ann\",\n  \"generatedAtMs\": 1767225600000,\n"
            "  \"schema\": \"korvel-support-report/1\",\n  \"version\": \"0.19.0\"\n}");

  // Absent and blank messages give the same placeholder. The ideographic space U+3000 counts as
  // blank, so trimming has to know more than ASCII spaces.
  const struct {
    std::optional<std::string> text;
    std::string expected;
  } cases[] = {
      {std::nullopt, "(no message provided)"},
      {"", "(no message provided)"},
      {"  ", "(no message provided)"},
      {"\u3000", "(no message provided)"},
      {"  help \n", "help"},
  };
  for (const auto& c : cases) {
    SupportReportRequest with_text = request();
    with_text.request_text = c.text;
    ASSERT_TRUE(build(with_text));
    auto read = read_archive(with_text.output_path);
    ASSERT_TRUE(read);
    EXPECT_EQ(find_entry(*read, "request.txt")->data, c.expected) << c.text.value_or("<absent>");
  }
}

TEST_F(SupportArchiveTest, SystemRecord) {
  const auto system_of = [](const SystemSample& sample) { return json::to_text(system_info_json(sample)); };
  const std::string typical = system_of(typical_sample());
  // Some values are derived from the sample: used memory is 16 - 6 = 10, and the version joins the
  // id and the kernel release as "12 (6.1.0)". The usage shows the float 0.1f widened to double,
  // hence the long tail of digits.
  EXPECT_EQ(typical,
            R"({"cpu":{"brand":"Test CPU","frequencyMhz":2400,"globalUsagePct":0.10000000149011612,"logicalCores":8},)"
            R"("memory":{"availableBytes":6,"totalBytes":16,"usedBytes":10},)"
            R"j("os":{"arch":"x86_64","hostname":"host","kernelVersion":"6.1.0","longVersion":"Test OS 12","name":"Linux","version":"12 (6.1.0)"},)j"
            R"("process":{"cpuUsagePct":12.5,"memoryBytes":4096}})");
  // Each case changes one aspect of the typical sample and names the one piece of text that should
  // differ, so the rest of the record must stay the same. A frequency of 99 is reported as null
  // while 100 is kept, and NaN becomes null because JSON has no form for it.
  const struct {
    std::string name;
    std::function<void(SystemSample&)> change;
    std::string from;
    std::string to;
  } cases[] = {
      {"99 MHz", [](SystemSample& s) { s.cpu_mhz = 99; }, R"("frequencyMhz":2400)", R"("frequencyMhz":null)"},
      {"100 MHz", [](SystemSample& s) { s.cpu_mhz = 100; }, R"("frequencyMhz":2400)", R"("frequencyMhz":100)"},
      {"NaN usage", [](SystemSample& s) { s.global_usage_pct = NAN; }, "0.10000000149011612", "null"},
      {"no own process", [](SystemSample& s) { s.process.reset(); }, R"({"cpuUsagePct":12.5,"memoryBytes":4096})",
       "null"},
      {"no os-release", [](SystemSample& s) { s.pretty_name.reset(); s.version_id.reset(); },
       R"j("longVersion":"Test OS 12","name":"Linux","version":"12 (6.1.0)")j",
       R"("longVersion":null,"name":"Linux","version":null)"},
  };
  for (const auto& c : cases) {
    SystemSample sample = typical_sample();
    c.change(sample);
    EXPECT_EQ(system_of(sample), replaced(typical, c.from, c.to)) << c.name;
  }

  // The real reader, through a whole build.
  SupportReportRequest req = request();
  const auto started = std::chrono::steady_clock::now();
  // With no system reader in the seams, the build uses the real one.
  auto built = build_support_zip(req, *state, *activity, SupportBuildSeams{.channel = "beta"});
  // The fake answers at once, so this lower bound shows that the real reader took time to sample.
  // The steady clock is not affected by the pinned store clock.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);
  ASSERT_TRUE(built) << built.error().display();
  auto entries = read_archive(req.output_path);
  ASSERT_TRUE(entries);
  auto system = json::parse(find_entry(*entries, "system.json")->data);
  ASSERT_TRUE(system);
  // Real values differ from machine to machine, so only their presence and lower limits are
  // checked.
  EXPECT_GE((*system)["cpu"]["logicalCores"].get<std::uint64_t>(), 1u);
  EXPECT_GT((*system)["memory"]["totalBytes"].get<std::uint64_t>(), 0u);
  EXPECT_TRUE((*system)["process"].is_object());
}

TEST_F(SupportArchiveTest, ActivityAndLayersArePrettyForms) {
  record_activity(*activity, "first", std::nullopt);
  record_activity(*activity, "second", json::Value::object({{"b", 1}, {"a", json::Value::array({1, 2})}}));
  open_project();
  SupportReportRequest req = request();
  ASSERT_TRUE(build(req));
  auto entries = read_archive(req.output_path);
  ASSERT_TRUE(entries);
  // The snapshot is taken after the build, so the texts match only if the build adds no activity
  // once it has written its entry.
  const auto snapshot = activity->snapshot();
  EXPECT_EQ(find_entry(*entries, "activity.json")->data, json::to_pretty_text(activity_entry_serialize(snapshot)));
  EXPECT_EQ(find_entry(*entries, "layers.json")->data, json::to_pretty_text(layers_summary_json(*state)));
  // The detail was recorded with "b" before "a", so finding "a" first shows that the keys are
  // sorted. The nested indent shows the pretty form.
  EXPECT_NE(find_entry(*entries, "activity.json")->data.find("\n    \"detail\": {\n      \"a\": [\n        1,"),
            std::string::npos)
      << find_entry(*entries, "activity.json")->data;
  EXPECT_NE(find_entry(*entries, "layers.json")->data.find("\"layers\": []"), std::string::npos);
}

TEST_F(SupportArchiveTest, Screenshot) {
  // Decoding is strict: missing padding and a line break are both refused. "QR==" is refused
  // because R is 17, binary 010001, and its low four bits, which belong to no byte, are not zero;
  // "QQ==" would be the proper form of "A". The text up to a comma is dropped, so "abc," gives an
  // entry with no bytes, which differs from having no entry.
  const struct {
    std::string text;
    std::optional<std::string> entry;  // none: no screenshot.png and a warning
  } cases[] = {
      {"data:image/png;base64,QUJD", "ABC"},
      {"QUJDRA==", "ABCD"},
      {"QUJDRA", std::nullopt},
      {"QUJD\nRA==", std::nullopt},
      {"QR==", std::nullopt},
      {"", ""},
      {"abc,", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    SupportReportRequest req = request();
    req.screenshot_png_base64 = c.text;
    ::testing::internal::CaptureStdout();
    auto built = build(req);
    const std::string output = ::testing::internal::GetCapturedStdout();
    // A screenshot that can't be decoded must not fail the build; it costs only its entry and a
    // warning.
    ASSERT_TRUE(built) << built.error().display();
    auto entries = read_archive(req.output_path);
    ASSERT_TRUE(entries);
    const Entry* screenshot = find_entry(*entries, "screenshot.png");
    const auto lines = log_lines(output, kTarget);
    ASSERT_FALSE(lines.empty());
    if (c.entry) {
      ASSERT_NE(screenshot, nullptr);
      EXPECT_EQ(screenshot->data, *c.entry);
      // The single line is the one for the written report, so no warning came with it.
      EXPECT_EQ(lines.size(), 1u);
    } else {
      EXPECT_EQ(screenshot, nullptr);
      EXPECT_TRUE(lines[0].starts_with("WARN support report: screenshot base64 decode failed: ")) << lines[0];
    }
  }
}

TEST_F(SupportArchiveTest, DatabaseCopyWhileAWriterCommits) {
  open_project();
  std::atomic<bool> stop = false;
  std::thread writer([&] {
    // The limit of 400 batches ends the thread even if stop is never set.
    for (int batch = 0; batch < 400 && !stop; ++batch) {
      // Both locks are taken anew for each batch and released at its end, which gives the build a
      // chance to get in between commits.
      auto guard = lock_open_project(*state);
      if (!guard) return;
      auto locked = guard->store().lock_connection();
      if (!locked) return;
      // All 100 rows go into one transaction, so a consistent copy holds either the whole batch or
      // none of it.
      std::string sql = "BEGIN;";
      for (int row = 0; row < 100; ++row) sql += fmt::format("INSERT INTO filler VALUES({}, '{}');", row, std::string(200, 'p'));
      sql += "COMMIT;";
      ASSERT_TRUE(locked->connection().execute(sql));
    }
  });
  // Gives the writer time to get going, so that the copy is likely to overlap its commits.
  std::this_thread::sleep_for(50ms);
  SupportReportRequest req = request();
  req.include_database = true;
  auto built = build(req);
  // The writer is stopped and joined before any ASSERT can return, because destroying a thread
  // that is still joinable ends the whole program.
  stop = true;
  writer.join();
  ASSERT_TRUE(built) << built.error().display();
  auto entries = read_archive(req.output_path);
  ASSERT_TRUE(entries);
  std::vector<std::string> database_entries;
  for (const auto& name : names_of(*entries)) {
    if (name.starts_with("database/")) database_entries.push_back(name);
  }
  // Exactly one name is allowed, so no journal or write-ahead file may travel beside the database:
  // the copy has to be complete in itself.
  EXPECT_EQ(database_entries, std::vector<std::string>{"database/project.db"});
  const fs::path extracted = work / "extracted.db";
  write_file(extracted, find_entry(*entries, "database/project.db")->data);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(extracted.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  // Returns the first column of the first row as text, or an empty string when the statement fails
  // or has no row.
  const auto query = [&](const char* sql) {
    sqlite3_stmt* statement = nullptr;
    std::string value;
    if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK && sqlite3_step(statement) == SQLITE_ROW) {
      value = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    }
    sqlite3_finalize(statement);
    return value;
  };
  EXPECT_EQ(query("PRAGMA integrity_check"), "ok");
  // After 37 whole batches the count is 3700 and the remainder 0; a copy that caught half a batch
  // would give 3750 and leave 50.
  EXPECT_EQ(std::stoll(query("SELECT COUNT(*) FROM filler")) % 100, 0);
  sqlite3_close(db);
  // The private copy's folder is gone.
  for (const auto& entry : fs::directory_iterator(fs::temp_directory_path())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("korvel-support-db-")) << entry.path();
  }

  // No database entry without the flag, or without a project.
  SupportReportRequest without = request("without.zip");
  ASSERT_TRUE(build(without));
  // The log folder is empty here, so five entries remain: manifest, request, system, activity and
  // layers.
  EXPECT_EQ(names_of(*read_archive(without.output_path)).size(), 5u);
  // With the project taken out of the state, asking for the database is no error; the archive just
  // lacks that entry.
  ASSERT_TRUE(take_active_project(*state));
  SupportReportRequest closed = request("closed.zip");
  closed.include_database = true;
  ASSERT_TRUE(build(closed));
  EXPECT_EQ(names_of(*read_archive(closed.output_path)).size(), 5u);
}

TEST_F(SupportArchiveTest, BuildErrors) {
  // Turns either outcome into text, so an unexpected success shows as "ok" in the failure message.
  const auto error_of = [](const std::expected<SupportReportResult, AppError>& built) {
    return built ? std::string("ok") : built.error().serialize();
  };
  SupportReportRequest missing_folder = request();
  missing_folder.output_path = (work / "absent" / "report.zip").string();
  // The output's parent folder must already exist; the build reports the error and does not create
  // it.
  EXPECT_EQ(error_of(build(missing_folder)), R"j({"kind":"Io","message":"io: No such file or directory (os error 2)"})j");
  EXPECT_FALSE(fs::exists(work / "absent"));

  // This log would take the name of the fixed request.txt entry, and a second entry of one name is
  // refused, which fails the whole build.
  write_file(logs / "request.txt", "a log file of that name");
  SupportReportRequest clash = request();
  EXPECT_EQ(error_of(build(clash)), R"({"kind":"Internal","message":"internal: zip log request.txt: File already exists"})");
  // The failed build makes no output and leaves no temporary beside it; an
  // earlier file stays as it was.
  EXPECT_FALSE(fs::exists(clash.output_path));
  // No project is open in this test, so the work folder holds just logs. After the earlier archive
  // is written the count is 2, and any temporary left behind would raise it.
  EXPECT_EQ(std::distance(fs::directory_iterator(work.path()), fs::directory_iterator()), 1);
  write_file(clash.output_path, "an earlier archive");
  EXPECT_FALSE(build(clash));
  EXPECT_EQ(read_file(clash.output_path), "an earlier archive");
  EXPECT_EQ(std::distance(fs::directory_iterator(work.path()), fs::directory_iterator()), 2);
  fs::remove(clash.output_path);
  // The clashing log has to go, or it would fail the builds that follow.
  fs::remove(logs / "request.txt");

  write_file(logs / "big.log", std::string(11, 'b'));
  SupportBuildSeams small = seams();
  // Lowering the bound to 10 bytes lets an 11-byte log draw the size error without writing a huge
  // file.
  small.entry_bound = 10;
  auto too_big = build_support_zip(request(), *state, *activity, small);
  EXPECT_EQ(error_of(too_big), R"j({"kind":"Io","message":"io: File too large (os error 27)"})j");
  fs::remove(logs / "big.log");

  // A missing log folder counts as having no logs, so the build succeeds with the five fixed
  // entries.
  fs::remove_all(logs);
  SupportReportRequest no_logs = request();
  ASSERT_TRUE(build(no_logs));
  EXPECT_EQ(names_of(*read_archive(no_logs.output_path)).size(), 5u);
}

TEST(SupportReportCommand, ArgumentsAndAnswer) {
  InProcessBus bus;
  TempDir out;
  const std::string path = (out / "r.zip").string();
  // The path goes through json::to_text so that it is quoted and escaped as JSON. The call leaves
  // out includeDatabase, which is required and has no default.
  EXPECT_EQ(bus.invoke("support_report", R"({"outputPath":)" + json::to_text(json::Value(path)) + "}"),
            R"({"ok":false,"error":"invalid args `includeDatabase` for command `support_report`: command support_report missing required key includeDatabase"})");
  const std::string answer =
      bus.invoke("support_report", R"({"outputPath":)" + json::to_text(json::Value(path)) + R"(,"includeDatabase":false})");
  // The file is measured after the command has answered, so the reported byte count must be that
  // of the finished archive.
  EXPECT_EQ(answer, R"({"ok":true,"value":{"path":)" + json::to_text(json::Value(path)) + R"(,"bytes":)" +
                        std::to_string(fs::file_size(path)) + "}}");
}

}  // namespace
}  // namespace korv::testing

// The update check and download against an HTTPS stand-in download host
// (https://localhost:P, the test CA): versions, manifests, notes, the
// address rule, saving through a temporary file, failures and redirects.

#include "app/commands/update/update.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/tests/export_fsize/file_size_limit.hpp"
#include "app/tests/log_testing.hpp"
#include "app/tests/standin/standin.hpp"
#include "testsupport/testsupport.hpp"

namespace korv::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using standin::RecordedRequest;
using standin::ScriptedReply;

// Folder lookup with a Downloads location picked by each test. Built with std::nullopt,
// downloads_dir() fails with "unknown path", the text that the "no Downloads folder" case expects
// at the end of its error.
class TestFolders final : public Folders {
 public:
  explicit TestFolders(std::optional<fs::path> downloads) : downloads_(std::move(downloads)) {}
  std::expected<fs::path, std::string> app_data_dir() const override { return fs::path("/nonexistent"); }
  std::expected<fs::path, std::string> downloads_dir() const override {
    if (!downloads_) return std::unexpected(std::string("unknown path"));
    return *downloads_;
  }

 private:
  std::optional<fs::path> downloads_;
};

// Flattens success and failure into one text, so a table row can hold either a saved path or an
// "error: ..." line in the same field.
std::string outcome(const std::expected<std::string, AppError>& result) {
  return result ? *result : "error: " + result.error().display();
}

// An update check has three outcomes: an error, an offered update written as JSON, or "null" when
// there is nothing to offer.
std::string outcome(const std::expected<std::optional<UpdateInfo>, AppError>& result) {
  if (!result) return "error: " + result.error().display();
  return *result ? decode::to_json(**result) : "null";
}

// Every "@P@" or other marker replaced; a text without one stays as it is.
std::string fill(std::string text, std::string_view marker, std::string_view value) {
  // The search resumes behind the inserted value, so a value containing the marker is not expanded
  // again and cannot keep the loop going. The marker must not be empty, since empty text is found
  // at every position.
  for (auto at = text.find(marker); at != std::string::npos; at = text.find(marker, at + value.size())) {
    text.replace(at, marker.size(), value);
  }
  return text;
}

// Sorted because directory iteration has no fixed order and callers compare whole lists. Dot files
// are listed too, so a leftover temporary file shows up in those comparisons.
std::vector<std::string> folder_names(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// What the process holds open inside `folder`, from its open-file list.
std::vector<std::string> descriptors_into(const fs::path& folder) {
  std::vector<std::string> held;
  std::error_code error;
  // With an error code passed in, a list that cannot be opened gives an empty loop instead of an
  // exception.
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", error)) {
    std::error_code unreadable;
    // A descriptor can be closed between listing and reading its link, so a failed read skips that
    // entry instead of failing the test.
    const fs::path target = fs::read_symlink(entry.path(), unreadable);
    // The added slash restricts matches to paths below the folder: a sibling such as "Downloads2"
    // does not count. A file already deleted but still open does count, because Linux keeps its
    // old path at the start of the link text.
    if (!unreadable && target.string().starts_with(folder.string() + "/")) held.push_back(target.string());
  }
  return held;
}

// A download host on localhost, answering from a table of paths.
class UpdateTest : public ::testing::Test {
 protected:
  // Runs before each test: proxy settings from the environment would send the localhost requests
  // elsewhere, context() names ca.pem as the CA to accept, and the downloads need an existing
  // folder.
  void SetUp() override {
    standin::clear_proxy_environment();
    ca.write_certificate(work / "ca.pem");
    fs::create_directories(downloads);
  }

  // "@P@" in a body or header stands for the stand-in's own port.
  std::unique_ptr<standin::Server> host(std::map<std::string, ScriptedReply> script) {
    // The reply handler must exist before the server does, but the port is known only once the
    // server is made. The shared atomic bridges that: the handler keeps it alive and reads it per
    // request, and it is filled in before the caller gets the server and can learn the address.
    auto port = std::make_shared<std::atomic<unsigned short>>(0);
    auto server = standin::Server::https(
        [script = std::move(script), port](const RecordedRequest& request) {
          // The key is the whole request target including any query, so "/rel/setup.exe?x=1" and
          // "/rel/setup.exe" are different entries. A target not in the table gets a 404, which
          // several tests rely on by leaving a path out.
          auto found = script.find(request.target);
          ScriptedReply reply = found != script.end() ? found->second : ScriptedReply{.status = 404};
          const std::string own = std::to_string(port->load());
          // The reply is a copy, so the table keeps its markers and a repeated request is filled
          // in the same way.
          reply.body = fill(reply.body, "@P@", own);
          for (auto& header : reply.headers) header.second = fill(header.second, "@P@", own);
          return reply;
        },
        ca.issue_for({"localhost", "127.0.0.1"}));
    port->store(server->port());
    return server;
  }

  static std::string base_of(const standin::Server& server) { return fmt::format("https://localhost:{}", server.port()); }

  // The short stall span keeps tests with a silent host quick: a download that gets nothing for
  // one second is expected to fail. Tests that need another folder replace `folders` in the
  // returned value.
  UpdateContext context(std::string base, std::string running = "1.1.0") const {
    return UpdateContext{.outbound = {.download_base_url = std::move(base), .test_ca_file = work / "ca.pem"},
                         .running_version = std::move(running),
                         .folders = std::make_shared<TestFolders>(downloads),
                         .stall_span = 1s};
  }

  // Declared before `downloads`, whose initializer uses it; members are initialized in declaration
  // order.
  TempDir work;
  fs::path downloads = work / "Downloads";
  standin::TestCa ca;
};

TEST(UpdateVersions, ParseVersionTriple) {
  const VersionTriple v123{1, 2, 3};
  // Leading "v"s, surrounding whitespace (also U+2003) and a plus sign are accepted, and whatever
  // follows a third dot is ignored. "1.2.3-beta" fails because its third part is "3-beta", not a
  // number. The two long numbers sit on either side of the 64-bit limit: 18446744073709551615
  // fits, one more does not.
  const struct {
    std::string text;
    std::optional<VersionTriple> expected;
  } cases[] = {
      {"v1.2.3", v123},
      {"vv1.2.3", v123},
      {" 1.2.3 ", v123},
      {"\u20031.2.3", v123},
      {"+1.2.3", v123},
      {"1.2.3.7", v123},
      {"1.2.3.x", v123},
      {"18446744073709551615.0.0", VersionTriple{18446744073709551615ULL, 0, 0}},
      {"V1.2.3", std::nullopt},
      {"1.2", std::nullopt},
      {"1.2.3-beta", std::nullopt},
      {"1..3", std::nullopt},
      {"1.2. 3", std::nullopt},
      {"1.2.-3", std::nullopt},
      {"18446744073709551616.0.0", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_version_triple(c.text), c.expected) << c.text;
  // Compared as numbers, 9 is below 10; compared as text, "1.9.0" would sort after "1.10.0".
  EXPECT_LT((VersionTriple{1, 9, 0}), (VersionTriple{1, 10, 0}));
}

TEST(UpdateVersions, ManifestReading) {
  // Applies the three steps in order, parsing, version check, platform lookup, so that each row
  // shows the first step that stops it.
  const auto read = [](std::string_view text) -> std::string {
    auto manifest = decode::from_json<Manifest>(text);
    if (!manifest) return "internal: update check: bad manifest: " + manifest.error().display();
    if (!parse_version_triple(manifest->version)) {
      return "internal: update check: bad version in manifest: " + manifest->version;
    }
    // A null entry is a valid result: the manifest is well formed but has nothing for this
    // platform.
    const PlatformEntry* entry = manifest_platform_entry(*manifest);
    return manifest->version + " " + (entry ? entry->url : "<none>");
  };
  // Unknown fields such as "x" and "sig" are skipped. A repeated "version" is an error, while a
  // repeated platform key keeps the last entry, "b". A Windows entry without a url spoils the
  // whole manifest even though the Linux one is complete. Columns count from 1 and point at the
  // character where the problem is noticed: 28 is the closing quote of the second "version", 36 is
  // the stray "x".
  const struct {
    std::string text;
    std::string expected;
  } cases[] = {
      {R"({"x":1,"version":"1.2.3","platforms":{"linux-x86_64":{"url":"u","sig":"s"}}})", "1.2.3 u"},
      {R"({"version":"1.2.3","version":"1.2.4","platforms":{}})",
       "internal: update check: bad manifest: duplicate field `version` at line 1 column 28"},
      {R"({"version":"1.2.3","platforms":{"windows-x86_64":{"sig":"s"},"linux-x86_64":{"url":"u"}}})",
       "internal: update check: bad manifest: missing field `url` at line 1 column 60"},
      {R"({"version":"1.2.3","platforms":{"linux-x86_64":{"url":"a"},"linux-x86_64":{"url":"b"}}})", "1.2.3 b"},
      {R"({"version":"1.2.3","platforms":{}} x)",
       "internal: update check: bad manifest: trailing characters at line 1 column 36"},
      {"{\"version\":\"1.2.3\",\"platforms\":{}} \n\n  \n", "1.2.3 <none>"},
      {R"({"version":"1.2.3","platforms":[]})",
       "internal: update check: bad manifest: invalid type: sequence, expected a map at line 1 column 31"},
      {R"({"version":"1.2","platforms":{}})", "internal: update check: bad version in manifest: 1.2"},
      {R"({"platforms":{"linux-x86_64":{"url":"u"}}})",
       "internal: update check: bad manifest: missing field `version` at line 1 column 42"},
  };
  for (const auto& c : cases) EXPECT_EQ(read(c.text), c.expected) << c.text;
}

TEST(UpdateVersions, ReleaseNotesSince) {
  const VersionTriple running{1, 1, 0};
  // Sections above the running 1.1.0 are kept and everything else is dropped, including text
  // before the first heading. A heading needs "## " followed by nothing but a version: "## 1.3.0
  // (2025-01-01)" loses its section, and "##1.3.0" is ordinary text that stays inside the section
  // around it. Line ends come out as "\n", with none at the end.
  const struct {
    std::string notes;
    std::string expected;
  } cases[] = {
      {"## 1.3.0\n- a\n## 1.2.0\n- b\n## 1.1.0\n- c\n", "## 1.3.0\n- a\n## 1.2.0\n- b"},
      {"## 1.3.0 (2025-01-01)\n- dated\n## 1.2.0\n- b\n", "## 1.2.0\n- b"},
      {"intro\n\n## 1.2.0\n- b", "## 1.2.0\n- b"},
      {"## 1.2.0\n### Fixes\n- b\n", "## 1.2.0\n### Fixes\n- b"},
      {"## 1.2.0\r\n- b\r\n\r\n- c\r\n", "## 1.2.0\n- b\n\n- c"},
      {"## 1.2.0\n##1.3.0\n- b\n## 1.0.0\n- old\n", "## 1.2.0\n##1.3.0\n- b"},
      {"##1.3.0\n- a\n", ""},
      {"## 1.1.0\n- c\n## 1.0.0\n- d\n", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(release_notes_since(c.notes, running), c.expected) << c.notes;
}

TEST_F(UpdateTest, Check) {
  // Both platforms are listed with different files, so the expected setup.exe also proves that the
  // Linux entry was picked.
  const std::string manifest_123 =
      R"({"version":"v1.2.3","platforms":{"linux-x86_64":{"url":"https://localhost:@P@/rel/setup.exe"},)"
      R"("windows-x86_64":{"url":"https://localhost:@P@/rel/setup.msi"}}})";
  const struct {
    std::string name;
    std::string manifest;  // @P@: the stand-in's port
    // Separate from the manifest, because failed notes must not hide an update: the 404 row still
    // offers it, with empty notes and a warning.
    int notes_status;
    std::string running;
    std::string expected;
    std::vector<std::string> log;
    // In order of arrival. The notes are asked for only after an update has been found, so the
    // "equal" and "no linux entry" rows stop at the manifest, and an unreadable running version
    // stops before any request.
    std::vector<std::string> requests;
  } cases[] = {
      {"newer", manifest_123, 200, "1.1.0",
       R"({"version":"v1.2.3","url":"https://localhost:@P@/rel/setup.exe","notes":"## 1.2.3\n- fixed"})",
       {"INFO update available: 1.1.0 -> v1.2.3"},
       {"GET /latest.json", "GET /RELEASE_NOTES.md"}},
      {"numbers not texts", R"({"version":"1.10.0","platforms":{"linux-x86_64":{"url":"u"}}})", 200, "1.9.0",
       R"({"version":"1.10.0","url":"u","notes":""})",
       {"INFO update available: 1.9.0 -> 1.10.0"},
       {"GET /latest.json", "GET /RELEASE_NOTES.md"}},
      {"equal", R"({"version":"1.2.3","platforms":{}})", 200, "1.2.3", "null",
       {"INFO up to date (current 1.2.3, latest 1.2.3)"}, {"GET /latest.json"}},
      {"no linux entry", R"({"version":"1.2.3","platforms":{"windows-x86_64":{"url":"w"}}})", 200, "1.1.0", "null",
       {"WARN latest.json has no entry for linux-x86_64"}, {"GET /latest.json"}},
      {"notes missing", manifest_123, 404, "1.1.0",
       R"({"version":"v1.2.3","url":"https://localhost:@P@/rel/setup.exe","notes":""})",
       {"WARN release notes fetch failed: internal: fetch @B@/RELEASE_NOTES.md: HTTP status client error "
        "(404 Not Found) for url (@B@/RELEASE_NOTES.md)",
        "INFO update available: 1.1.0 -> v1.2.3"},
       {"GET /latest.json", "GET /RELEASE_NOTES.md"}},
      {"manifest missing", "", 200, "1.1.0",
       "error: internal: fetch @B@/latest.json: HTTP status client error (404 Not Found) for url (@B@/latest.json)",
       {}, {"GET /latest.json"}},
      {"pre-release running", manifest_123, 200, "0.2.0-beta.1",
       "error: internal: unparseable app version: 0.2.0-beta.1", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, ScriptedReply> script;
    // An empty manifest text leaves the path out of the table, so the host answers 404.
    if (!c.manifest.empty()) script["/latest.json"] = {.body = c.manifest};
    // The 1.1.0 section must be cut for the rows running 1.1.0. In the row running 1.9.0 no
    // section is newer, so its expected notes are empty.
    script["/RELEASE_NOTES.md"] = {.status = c.notes_status, .body = "# Notes\n## 1.2.3\n- fixed\n## 1.1.0\n- old\n"};
    auto server = host(script);

    ::testing::internal::CaptureStdout();
    const std::string answer = outcome(update_check(context(base_of(*server), c.running)));
    const std::string output = ::testing::internal::GetCapturedStdout();
    // Usable only once the server runs, because both markers depend on its port: "@P@" is the bare
    // port and "@B@" the whole base address.
    const auto expected_text = [&](const std::string& text) {
      return fill(fill(text, "@P@", std::to_string(server->port())), "@B@", base_of(*server));
    };
    EXPECT_EQ(answer, expected_text(c.expected));
    std::vector<std::string> expected_log;
    for (const auto& line : c.log) expected_log.push_back(expected_text(line));
    EXPECT_EQ(log_lines(output, "update"), expected_log) << output;
    std::vector<std::string> seen;
    for (const auto& request : server->requests()) seen.push_back(request.method + " " + request.target);
    EXPECT_EQ(seen, c.requests);
  }
}

TEST_F(UpdateTest, AddressRule) {
  // Both paths would answer if asked, so a refusal in the table comes from the address rule and
  // not from a 404.
  auto server = host({{"/rel/setup.exe", {.body = "x"}}, {"/dl/setup.exe", {.body = "x"}}});
  auto other = host({});
  const std::string port = std::to_string(server->port());
  const std::string base = base_of(*server);
  const std::string foreign = "error: internal: refusing to download from a foreign host: ";
  const std::string nameless = "error: internal: no file name in url: ";
  // Scheme, host and port must all match the base, so "localhost.example", plain http and another
  // port are foreign. A base path matches by whole segments: "/dl" does not admit "/dlx". Host
  // case is ignored, as the LOCALHOST row shows. An address that passes still needs a usable last
  // segment: empty, ".", "..", a colon or a leading dot is refused.
  const struct {
    std::string base;
    std::string url;
    std::string expected;
  } cases[] = {
      {base, "https://localhost.example:" + port + "/setup.exe", foreign + "https://localhost.example:" + port + "/setup.exe"},
      {base, "http://localhost:" + port + "/setup.exe", foreign + "http://localhost:" + port + "/setup.exe"},
      {base, base_of(*other) + "/setup.exe", foreign + base_of(*other) + "/setup.exe"},
      {base, "setup.exe", foreign + "setup.exe"},
      {base, "", foreign},
      {base + "/dl", base + "/dlx/setup.exe", foreign + base + "/dlx/setup.exe"},
      {base + "/dl", "https://LOCALHOST:" + port + "/dl/setup.exe", (downloads / "setup.exe").string()},
      {base, base + "/rel/", nameless + base + "/rel/"},
      {base, base + "/rel/.", nameless + base + "/rel/."},
      {base, base + "/rel/..", nameless + base + "/rel/.."},
      {base, base + "/rel/a:b.exe", nameless + base + "/rel/a:b.exe"},
      {base, base + "/rel/.profile", nameless + base + "/rel/.profile"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(update_download(context(c.base), c.url)), c.expected) << c.url;
  // Only the accepted address reached a host.
  ASSERT_EQ(server->requests().size(), 1u);
  // The single request came from the LOCALHOST row, the one row that expects a saved file.
  EXPECT_EQ(server->requests()[0].target, "/dl/setup.exe");
  EXPECT_TRUE(other->requests().empty());
}

TEST_F(UpdateTest, Saving) {
  // The explicit length of 5 keeps the zero byte and what follows it; without it the text would
  // end after "MZ". The content therefore shows that bytes are saved unchanged, and at about 100
  // KB it is larger than a short text body.
  const std::string installer = std::string("MZ\0\x01\xFF", 5) + "installer" + std::string(100'000, 'i');
  auto server = host({{"/rel/setup.exe?x=1", {.body = installer}},
                      {"/rel/%5Csetup.exe", {.body = "escaped"}},
                      {"/rel/again.exe", {.body = "first"}},
                      {"/rel/held.exe", {.body = "partial", .ending = ScriptedReply::Ending::Never}}});
  const std::string base = base_of(*server);
  // Fixes the permission mask so the expected mode does not depend on who runs the test: 0666
  // without 022 is 0644. The mask belongs to the whole process, hence the restore at the end.
  const mode_t previous_mask = ::umask(022);
  const auto restore_mask = [&] { ::umask(previous_mask); };

  // The query is sent to the host but the fragment is not, which is why the table key ends at
  // "x=1". Neither becomes part of the file name, while the log keeps the address in full.
  const std::string url = base + "/rel/setup.exe?x=1#f";
  ::testing::internal::CaptureStdout();
  const std::string saved = outcome(update_download(context(base), url));
  const std::string output = ::testing::internal::GetCapturedStdout();
  const fs::path setup = downloads / "setup.exe";
  EXPECT_EQ(saved, setup.string());
  EXPECT_EQ(read_file(setup), installer);
  EXPECT_EQ(log_lines(output, "update"),
            (std::vector<std::string>{"INFO downloading " + url + " -> " + setup.string(), "INFO downloaded " + setup.string()}));
  struct stat status {};
  ASSERT_EQ(::stat(setup.c_str(), &status), 0);
  // The mask drops the file type bits and leaves the permission bits. A temporary file readable by
  // its owner alone would fail here if its mode were carried over to the final name.
  EXPECT_EQ(status.st_mode & 07777, 0644u);

  // The escape is kept as written: decoding "%5C" would put a backslash into the file name.
  EXPECT_EQ(outcome(update_download(context(base), base + "/rel/%5Csetup.exe")), (downloads / "%5Csetup.exe").string());
  EXPECT_EQ(read_file(downloads / "%5Csetup.exe"), "escaped");
  // The old content is longer on purpose: writing over it in place without cutting it would leave
  // its tail behind "first".
  write_file(downloads / "again.exe", "an older download, longer than the new one");
  EXPECT_EQ(outcome(update_download(context(base), base + "/rel/again.exe")), (downloads / "again.exe").string());
  EXPECT_EQ(read_file(downloads / "again.exe"), "first");

  // While the body is held, only a temporary name is there; when the host
  // goes away it is gone too.
  std::expected<std::string, AppError> held = std::unexpected(AppError::internal("not run"));
  // Runs on its own thread so that this one can look into the folder while the transfer is stuck.
  // `held` is written there and read only after the join.
  std::thread download([&] { held = update_download(context(base), base + "/rel/held.exe"); });
  const auto part_seen = [&] {
    for (const auto& name : folder_names(downloads)) {
      // The size check pins the middle part to six characters, so a temporary name that included
      // the file's own name would not match.
      if (name.starts_with(".korvel-") && name.ends_with(".part") && name.size() == std::string(".korvel-XXXXXX.part").size()) return true;
    }
    return false;
  };
  // Polls for at most 200 times 50 ms, ten seconds, and stops as soon as the temporary file
  // appears.
  for (int wait = 0; wait < 200 && !part_seen(); ++wait) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(part_seen()) << ::testing::PrintToString(folder_names(downloads));
  EXPECT_FALSE(fs::exists(downloads / "held.exe"));
  download.join();  // the 1 s stall span ends it
  EXPECT_FALSE(held.has_value());
  // The three finished downloads remain; neither "held.exe" nor a ".part" file is left from the
  // stalled one.
  EXPECT_EQ(folder_names(downloads), (std::vector<std::string>{"%5Csetup.exe", "again.exe", "setup.exe"}));
  restore_mask();
}

TEST_F(UpdateTest, Failures) {
  // The slow body sends 60 bytes 50 ms apart, about 3 seconds in total. That is well over the 1
  // second stall span, yet no single gap comes near it, so it must succeed: the span limits
  // silence, not the whole duration. "/rel/setup.exe" is left out to get the 404.
  auto server = host({{"/rel/cut.exe", {.body = "part", .ending = ScriptedReply::Ending::Cut}},
                      {"/rel/moved.exe", {.status = 307, .body = "not the installer"}},
                      {"/rel/hop.exe", {.status = 302, .headers = {{"Location", "/rel/moved.exe"}}}},
                      {"/rel/big.exe", {.body = std::string(200'000, 'b')}},
                      {"/rel/silent.exe", {.ending = ScriptedReply::Ending::Never}},
                      {"/rel/slow.exe", {.body = std::string(60, 's'), .byte_interval = 50ms}}});
  auto silent = standin::Server::silent(ca.issue_for({"localhost", "127.0.0.1"}));
  const std::string base = base_of(*server);
  const std::string silent_base = base_of(*silent);
  const fs::path setup = downloads / "setup.exe";
  const struct {
    std::string name;
    std::string base;
    std::string url;
    std::string expected;  // @U@: the url
    // Null keeps the fixture's own Downloads folder.
    std::shared_ptr<const Folders> folders;
    // In bytes; empty means no limit. The limited row allows 50,000 for a body of 200,000, so
    // writing fails partway through.
    std::optional<rlim_t> file_size_limit;
  } cases[] = {
      {"404", base, base + "/rel/setup.exe",
       "error: internal: fetch @U@: HTTP status client error (404 Not Found) for url (@U@)"},
      {"cut short", base, base + "/rel/cut.exe",
       "error: internal: download failed: request or response body error for url (@U@)"},
      {"silent after the headers", base, base + "/rel/silent.exe",
       "error: internal: download failed: request or response body error for url (@U@)"},
      {"never answers", silent_base, silent_base + "/rel/setup.exe",
       "error: internal: fetch @U@: error sending request for url (@U@)"},
      {"slow but moving", base, base + "/rel/slow.exe", (downloads / "slow.exe").string()},
      {"no Downloads folder", base, base + "/rel/slow.exe",
       "error: internal: Downloads folder unavailable: unknown path", std::make_shared<TestFolders>(std::nullopt)},
      {"a 3xx without Location", base, base + "/rel/moved.exe",
       "error: internal: fetch @U@: error following redirect for url (@U@)"},
      {"a redirect to a 3xx without Location", base, base + "/rel/hop.exe",
       "error: internal: fetch @U@: error following redirect for url (" + base + "/rel/moved.exe)"},
      {"the file outgrows the size limit", base, base + "/rel/big.exe", "error: io: File too large (os error 27)",
       nullptr, 50'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Written afresh for each row, so the check after the download shows that this row left an
    // existing installer alone.
    write_file(setup, "the old installer");
    UpdateContext with = context(c.base);
    if (c.folders) with.folders = c.folders;
    const auto started = std::chrono::steady_clock::now();
    {
      // The inner block destroys the limit right after the download, so the test's own file writes
      // in later rows do not run under it.
      std::optional<FileSizeLimit> limit;
      if (c.file_size_limit) limit.emplace(*c.file_size_limit);
      EXPECT_EQ(outcome(update_download(with, c.url)), fill(c.expected, "@U@", c.url));
    }
    // Shows that stalled rows end through the 1 second span and not some longer timeout. The slow
    // row is exempt because its body alone takes about 3 seconds.
    if (c.name != "slow but moving") EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    EXPECT_EQ(read_file(setup), "the old installer");
    // Checked after every row, successful or not: a failure must remove its temporary file, and a
    // success must have renamed it.
    for (const auto& name : folder_names(downloads)) EXPECT_FALSE(name.ends_with(".part")) << name;
    EXPECT_EQ(descriptors_into(downloads), std::vector<std::string>{});
  }
  for (const char* name : {"moved.exe", "hop.exe", "big.exe"}) EXPECT_FALSE(fs::exists(downloads / name)) << name;
  EXPECT_EQ(read_file(downloads / "slow.exe"), std::string(60, 's'));

  // Downloads is a file: the temporary cannot be made.
  const fs::path file_folder = work / "file";
  write_file(file_folder, "not a folder");
  UpdateContext with = context(base);
  with.folders = std::make_shared<TestFolders>(file_folder);
  auto result = update_download(with, base + "/rel/slow.exe");
  ASSERT_FALSE(result.has_value());
  // Only the kind of error is checked: a local file problem must come back as Io, not as the
  // internal error used for failed transfers.
  EXPECT_TRUE(result.error().is<AppError::Io>()) << result.error().display();
}

TEST_F(UpdateTest, Redirects) {
  // A second host with a working file at the same path: had the redirect to it been followed, the
  // download would have succeeded and the request would be recorded.
  auto elsewhere = host({{"/rel/setup.exe", {.body = "elsewhere"}}});
  std::map<std::string, ScriptedReply> script = {
      {"/rel/setup.exe", {.status = 302, .headers = {{"Location", "/rel2/setup-1.2.3.exe"}}}},
      {"/rel2/setup-1.2.3.exe", {.body = "redirected"}},
      {"/rel/plain.exe", {.status = 302, .headers = {{"Location", "http://localhost:@P@/rel2/setup-1.2.3.exe"}}}},
      {"/rel/away.exe",
       {.status = 302, .headers = {{"Location", fmt::format("https://127.0.0.1:{}/rel/setup.exe", elsewhere->port())}}}},
  };
  // Each address redirects to the next. Going from hop0 to hop10 uses ten redirects; the one from
  // hop10 to hop11 is the eleventh and is refused, so hop11 is named in the error but not
  // requested.
  for (int hop = 0; hop <= 11; ++hop) {
    script[fmt::format("/rel/hop{}.exe", hop)] = {.status = 302, .headers = {{"Location", fmt::format("/rel/hop{}.exe", hop + 1)}}};
  }
  auto server = host(script);
  const std::string base = base_of(*server);
  const std::string port = std::to_string(server->port());
  // The message names two addresses: first the one asked for, then the redirect target at which
  // following stopped.
  const std::string redirect_error = "error: internal: fetch @U@: error following redirect for url (";
  const struct {
    std::string url;
    std::string expected;
  } cases[] = {
      {base + "/rel/setup.exe", (downloads / "setup.exe").string()},
      {base + "/rel/plain.exe", redirect_error + "http://localhost:" + port + "/rel2/setup-1.2.3.exe)"},
      {base + "/rel/away.exe", redirect_error + fmt::format("https://127.0.0.1:{}/rel/setup.exe)", elsewhere->port())},
      {base + "/rel/hop0.exe", redirect_error + base + "/rel/hop11.exe)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(update_download(context(base), c.url)), fill(c.expected, "@U@", c.url)) << c.url;
  }
  // The content comes from the redirect target, but the file is named after the address first
  // asked for: "setup.exe", not "setup-1.2.3.exe".
  EXPECT_EQ(read_file(downloads / "setup.exe"), "redirected");
  EXPECT_EQ(folder_names(downloads), std::vector<std::string>{"setup.exe"});
  EXPECT_TRUE(elsewhere->requests().empty());
  // The chain: the first address and its ten allowed redirects.
  const auto requests = server->requests();
  // Eleven requests are hop0 to hop10. Twelve would mean that one redirect too many was followed.
  EXPECT_EQ(std::count_if(requests.begin(), requests.end(), [](auto& r) { return r.target.starts_with("/rel/hop"); }), 11);
}

// A 3xx with no Location is the end of the download, whatever its code:
// one request, nothing saved, nothing held open.
TEST_F(UpdateTest, RedirectStatusWithoutLocation) {
  // 304 and 300 are not ordinary redirects, but they must fail with the same error as 307 rather
  // than be saved as a file.
  for (const int status : {300, 304, 307}) {
    SCOPED_TRACE(status);
    // Every address answers the same, so a second request would show.
    auto server = standin::Server::https(
        [status](const RecordedRequest&) {
          // HTTP allows no body in a 304 reply, so that one is sent empty.
          return ScriptedReply{.status = status, .body = status == 304 ? "" : "not the installer"};
        },
        ca.issue_for({"localhost", "127.0.0.1"}));
    const std::string base = base_of(*server);
    const std::string url = base + "/rel/setup.exe";
    EXPECT_EQ(outcome(update_download(context(base), url)),
              "error: internal: fetch " + url + ": error following redirect for url (" + url + ")");
    EXPECT_EQ(server->requests().size(), 1u);
    EXPECT_EQ(folder_names(downloads), std::vector<std::string>{});
    EXPECT_EQ(descriptors_into(downloads), std::vector<std::string>{});
  }
}

// The temporary name does not grow with the file's: every name the folder
// can hold downloads, and a longer one fails with the folder's own error.
TEST_F(UpdateTest, LongFileNames) {
  // 251 characters plus ".exe" make 255, the longest name common Linux file systems accept; the
  // next one has 256. A temporary name built by adding to the file's own name would already fail
  // at 255.
  const std::string longest = std::string(251, 'n') + ".exe";
  const std::string too_long = std::string(252, 'n') + ".exe";
  auto server = host({{"/rel/" + longest, {.body = "longest"}}, {"/rel/" + too_long, {.body = "too long"}}});
  const std::string base = base_of(*server);
  EXPECT_EQ(outcome(update_download(context(base), base + "/rel/" + longest)), (downloads / longest).string());
  EXPECT_EQ(read_file(downloads / longest), "longest");
  // Removed so that the folder must be empty at the end, which then shows that the failed download
  // left nothing behind.
  fs::remove(downloads / longest);
  EXPECT_EQ(outcome(update_download(context(base), base + "/rel/" + too_long)),
            "error: io: File name too long (os error 36)");
  EXPECT_EQ(folder_names(downloads), std::vector<std::string>{});
  EXPECT_EQ(descriptors_into(downloads), std::vector<std::string>{});
}

}  // namespace
}  // namespace korv::testing

// The analytics client against stand-in endpoints: the batch it posts, the
// device id file, the rate-limited failure warnings, and that nobody but the
// exit path waits for the network.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/analytics.hpp"
#include "app/jobs.hpp"
#include "app/outbound_build_settings.hpp"
#include "app/tests/bus_fixture.hpp"
#include "app/tests/standin/standin.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "testsupport/testsupport.hpp"

namespace korv::testing {
namespace {

using namespace std::chrono_literals;
using standin::ScriptedReply;

// The key is distinctive enough to search for, which the failure test does in both the log and the
// posted body.
constexpr std::string_view kKey = "f00dbabef00dbabef00dbabef00dbabe";
constexpr std::string_view kDeviceId = "0123456789abcdef0123456789abcdef";
constexpr std::int64_t kNewYear2026 = 1767225600000;

// regex_match must cover the whole string, so a trailing newline, an upper-case digit or a 33rd
// character makes this false.
bool is_new_device_id(const std::string& id) { return std::regex_match(id, std::regex("[0-9a-f]{32}")); }

class AnalyticsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    standin::clear_proxy_environment();
    log::init(log_folder.path());
  }

  std::string log_text() const { return read_file(log_folder / "logs" / "Korvel.log"); }

  // The messages of the analytics lines logged since `from` (a log size).
  std::vector<std::string> analytics_lines(std::size_t from) const {
    std::vector<std::string> lines;
    const std::string text = log_text().substr(from);
    // Takes only lines that end in a newline. Whatever stands before the level tag is cut off
    // along with the tag, so a line ending in "[analytics][WARN] send failed" yields "send
    // failed".
    for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
      const std::string line = text.substr(at, end - at);
      for (std::string_view level : {"[analytics][WARN] ", "[analytics][INFO] "}) {
        if (auto found = line.find(level); found != std::string::npos) lines.push_back(line.substr(found + level.size()));
      }
    }
    return lines;
  }

  // A client of a user who has accepted the terms.
  std::unique_ptr<Analytics> client(std::string endpoint, const std::filesystem::path& app_data) {
    // The clock reads clock_ms at each call, so a test can move the time between two events of one
    // client. The client keeps pointers into the fixture, which is fine for a client local to a
    // test body, as that is destroyed before the fixture's members.
    auto made = std::make_unique<Analytics>(
        app_data, "0.19.0",
        Analytics::Options{.outbound = {.analytics_endpoint = std::move(endpoint), .analytics_api_key = std::string(kKey)},
                           .channel = "beta",
                           .runtime = runtime,
                           .failures = &failures,
                           .clock = [this] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(clock_ms.load())); }});
    made->give_consent();
    return made;
  }

  // An Analytics whose device id is kDeviceId.
  std::unique_ptr<Analytics> known_client(std::string endpoint) {
    // The file must be there before the client looks for its id; otherwise it would make a new one
    // and the posted text could not be compared with a fixed string.
    write_file(app_data / "analytics_device_id", kDeviceId);
    return client(std::move(endpoint), app_data.path());
  }

  TempDir log_folder;
  TempDir app_data;
  std::shared_ptr<Runtime> runtime = std::make_shared<Runtime>();
  // The failure count lives in the fixture and is handed to clients by pointer, so a test can read
  // it, reset it and share it between several targets.
  std::atomic<std::uint64_t> failures{0};
  std::atomic<std::int64_t> clock_ms{kNewYear2026};
};

TEST_F(AnalyticsTest, BatchTable) {
  auto server = standin::Server::http([](const standin::RecordedRequest&) { return ScriptedReply{}; });
  auto analytics = known_client(server->url("/2/httpapi"));

  // Sending happens in the background, so the request may be read only after the wait below has
  // seen it arrive.
  analytics_event(*analytics, "button pressed", R"({"button":"Run"})");
  ASSERT_TRUE(server->wait_for_requests(1));
  const standin::RecordedRequest first = server->requests()[0];
  EXPECT_EQ(first.method, "POST");
  EXPECT_EQ(first.target, "/2/httpapi");
  EXPECT_EQ(first.header("content-type"), "application/json");
  // Compared as text, which also pins the key order: sorted at each level, with channel, os and
  // version merged in among the caller's own properties.
  EXPECT_EQ(first.body, R"({"api_key":"f00dbabef00dbabef00dbabef00dbabe","events":[{"device_id":)"
                        R"("0123456789abcdef0123456789abcdef","event_properties":{"button":"Run","channel":"beta",)"
                        R"("os":"linux","version":"0.19.0"},"event_type":"button pressed","time":1767225600000}]})");

  const std::string fixed = R"({"channel":"beta","os":"linux","version":"0.19.0"})";
  // A caller's property wins over a fixed one of the same name, so "os":"x" replaces "linux".
  // Properties that are not an object add nothing and leave just the fixed three. A clock before
  // 1970 is sent as time 0.
  const struct {
    std::string properties;
    std::int64_t clock_ms;
    std::string event_properties;
    std::uint64_t time;
  } cases[] = {
      {R"({"os":"x","n":{"b":1,"a":[2]}})", kNewYear2026, R"({"channel":"beta","n":{"a":[2],"b":1},"os":"x","version":"0.19.0"})", 1767225600000},
      {"[1]", kNewYear2026, fixed, 1767225600000},
      {R"("s")", kNewYear2026, fixed, 1767225600000},
      {"7", kNewYear2026, fixed, 1767225600000},
      {"true", kNewYear2026, fixed, 1767225600000},
      {"null", kNewYear2026, fixed, 1767225600000},
      {"{}", -86'400'000, fixed, 0},  // a clock before 1970
      {"{}", 1, fixed, 1},
  };
  // Starts at 1 for the request already checked above. Waiting for one more request in each pass
  // guarantees that the last one recorded belongs to the current case.
  std::size_t sent = 1;
  for (const auto& c : cases) {
    clock_ms = c.clock_ms;
    analytics_event(*analytics, "error", c.properties);
    ASSERT_TRUE(server->wait_for_requests(++sent));
    auto body = json::parse(server->requests().back().body);
    ASSERT_TRUE(body) << server->requests().back().body;
    const json::Value& event = (*body)["events"][0];
    EXPECT_EQ(json::to_text(event["event_properties"]), c.event_properties) << c.properties;
    EXPECT_EQ(event["time"].get<std::uint64_t>(), c.time) << c.clock_ms;
    EXPECT_EQ(event["event_type"], "error");
  }
  EXPECT_EQ(failures.load(), 0u);
}

TEST_F(AnalyticsTest, AReplyWhoseBodyNeverEndsIsASuccessAtOnce) {
  auto server = standin::Server::http([](const standin::RecordedRequest&) {
    // The reply has a good status but its body stays open, so a client that read the body to its
    // end would hang here.
    return ScriptedReply{.body = "{\"code\":", .ending = ScriptedReply::Ending::Never};
  });
  auto analytics = known_client(server->url("/2/httpapi"));
  const auto started = std::chrono::steady_clock::now();
  // Posts on the calling thread, unlike analytics_event, so the time measured covers the whole
  // send.
  analytics_post_batch(*analytics->target(), analytics_batch_json(*analytics, "x", json::Value()));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  EXPECT_EQ(failures.load(), 0u);
}

TEST_F(AnalyticsTest, DeviceIdTable) {
  struct Case {
    std::optional<std::string> stored;  // none: no file
    std::optional<std::string> id;      // none: a new one
  };
  // A stored id is trimmed, also of white space outside ASCII, and then used whatever its length:
  // "short" is accepted. A missing file, one that is blank after trimming, and one that is not
  // valid UTF-8 each lead to a new id.
  const Case cases[] = {
      {"abc\n", "abc"},     {"  id  ", "id"}, {"short", "short"}, {"\xE3\x80\x80id\xC2\xA0", "id"},
      {std::nullopt, {}},   {"", {}},         {"  \n", {}},       {"\xFF\xFE", {}},
  };
  for (const Case& c : cases) {
    TempDir xdg;  // a fresh XDG_DATA_HOME: the folder itself does not exist yet
    const std::filesystem::path folder = xdg / "com.ostrel.korvel";
    const std::filesystem::path file = folder / "analytics_device_id";
    // The file is dated 400 days back, so a rewrite would show in its time even if the same bytes
    // were written.
    const auto long_ago = std::filesystem::file_time_type::clock::now() - std::chrono::hours(24 * 400);
    if (c.stored) {
      std::filesystem::create_directories(folder);
      write_file(file, *c.stored);
      std::filesystem::last_write_time(file, long_ago);
    }
    const std::string label = c.stored ? ::testing::PrintToString(*c.stored) : "no file";
    // The client is a temporary that is gone at the end of this statement, so the checks below see
    // what it left on disk.
    const std::string id = client("http://127.0.0.1:9/", folder)->device_id();
    if (c.id) {
      EXPECT_EQ(id, *c.id) << label;
      EXPECT_EQ(read_file(file), *c.stored) << label;
      EXPECT_EQ(std::filesystem::last_write_time(file), long_ago) << label << ": the file was rewritten";
    } else {
      EXPECT_TRUE(is_new_device_id(id)) << label << ": " << id;
      // In the case without a file the folder is missing as well, so this also shows that the
      // client creates it. The id is stored bare, with no newline.
      EXPECT_EQ(read_file(file), id) << label;
      EXPECT_EQ(client("http://127.0.0.1:9/", folder)->device_id(), id) << label << ": the next start";
    }
  }

  // An application-data "folder" that is a regular file: nothing can be
  // stored, so each start warns once and makes an id of its own.
  const std::size_t from = log_text().size();
  // A path below a regular file cannot be created, and Linux reports that as error 20, "Not a
  // directory".
  write_file(app_data / "blocked", "a file");
  const std::string first = client("http://127.0.0.1:9/", app_data / "blocked")->device_id();
  const std::string second = client("http://127.0.0.1:9/", app_data / "blocked")->device_id();
  EXPECT_TRUE(is_new_device_id(first) && is_new_device_id(second)) << first << " " << second;
  EXPECT_NE(first, second);
  // Two starts give exactly two lines, so a start that cannot store its id warns once and carries
  // on with the id in memory.
  EXPECT_EQ(analytics_lines(from), std::vector<std::string>(2, "device id not persisted: Not a directory (os error 20)"));
}

TEST_F(AnalyticsTest, FailedSendsWarnTenTimesThenFallSilent) {
  const auto answering = [](int status) {
    return standin::Server::http([status](const standin::RecordedRequest&) { return ScriptedReply{.status = status}; });
  };
  auto busy = answering(503);
  auto fine = answering(200);
  auto no_content = answering(204);
  auto bad = answering(400);
  standin::RefusedPort refused;
  const std::string busy_url = busy->url("/2/httpapi");
  const std::string bad_url = bad->url("/2/httpapi");
  const std::string refused_url = refused.url("/2/httpapi");
  // This client serves to build the batch; the posts below go to targets made for each endpoint,
  // not to its own address.
  auto analytics = known_client(busy_url);
  const json::Value batch = analytics_batch_json(*analytics, "button pressed", json::Value());

  const std::string busy_warning =
      "send failed: HTTP status server error (503 Service Unavailable) for url (" + busy_url + ")";
  const std::string suppressed = "further send failures suppressed";
  // The first ten failures each log a warning, the eleventh logs the closing line, and later ones
  // log nothing. Twelve failures therefore give eleven lines but a count of 12.
  std::vector<std::string> ten_then_suppressed(10, busy_warning);
  ten_then_suppressed.push_back(suppressed);
  std::vector<std::string> nine_busy(9, busy_url);

  struct Case {
    std::string label;
    std::vector<std::string> endpoints;
    std::vector<std::string> lines;
    std::uint64_t failures;
  };
  std::vector<Case> cases = {
      {"twelve failures", std::vector<std::string>(12, busy_url), ten_then_suppressed, 12},
      {"successes", {fine->url("/2/httpapi"), no_content->url("/2/httpapi")}, {}, 0},
      {"400 and a refused port", {bad_url, refused_url},
       {"send failed: HTTP status client error (400 Bad Request) for url (" + bad_url + ")",
        "send failed: error sending request for url (" + refused_url + ")"},
       2},
      {"successes in between", nine_busy, ten_then_suppressed, 12},
  };
  // Nine failures, a success, the tenth failure, then a mix that stays silent.
  for (const std::string& endpoint : {fine->url("/2/httpapi"), busy_url, no_content->url("/2/httpapi"), busy_url,
                                      fine->url("/2/httpapi"), busy_url}) {
    // Extends the last case, so "successes in between" has to stay at the end of the list. Its
    // nine failures are followed by three more with successes around them: 12 in all and the same
    // eleven lines, because a success does not reset the count.
    cases.back().endpoints.push_back(endpoint);
  }
  for (const Case& c : cases) {
    // Starting again from 0 also brings the warnings back; without it the third case would stay
    // silent after the twelve failures of the first.
    failures = 0;
    const std::size_t from = log_text().size();
    for (const std::string& endpoint : c.endpoints) {
      // The post returns after the outcome has been logged and counted, so both can be checked
      // straight after the loop without waiting.
      analytics_post_batch(AnalyticsTarget{.endpoint = endpoint, .failures = &failures}, batch);
    }
    EXPECT_EQ(analytics_lines(from), c.lines) << c.label;
    EXPECT_EQ(failures.load(), c.failures) << c.label;
  }
  EXPECT_EQ(log_text().find(kKey), std::string::npos) << "the key reached the log";
  ASSERT_FALSE(busy->requests().empty());
  // Shows that the key really was in use, so its absence from the log means something.
  EXPECT_NE(busy->requests()[0].body.find(kKey), std::string::npos) << "the key travels in the body";
}

TEST_F(AnalyticsTest, OnlyTheExitPathWaitsForTheNetwork) {
  auto slow = standin::Server::http([](const standin::RecordedRequest&) { return ScriptedReply{.delay = 2s}; });
  auto silent = standin::Server::silent();
  standin::RefusedPort refused;
  const std::size_t from = log_text().size();

  auto analytics = known_client(slow->url("/2/httpapi"));
  auto started = std::chrono::steady_clock::now();
  analytics_event(*analytics, "application start", "null");
  // The server holds its answer back for 2 s, so returning within 50 ms proves that the caller did
  // not wait for it.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 50ms);
  EXPECT_TRUE(slow->wait_for_requests(1)) << "the event arrives later";

  // The silent server never answers, so the closing event must wait a while for it, at least 2.5
  // s, and then give up by 4.5 s. A refused connection fails at once and must not use up that
  // time.
  const struct {
    std::string endpoint;
    std::chrono::milliseconds at_least;
    std::chrono::milliseconds at_most;
  } cases[] = {
      {silent->url("/2/httpapi"), 2500ms, 4500ms},
      {refused.url("/2/httpapi"), 0ms, 1000ms},
  };
  for (const auto& c : cases) {
    auto closing = client(c.endpoint, app_data.path());
    started = std::chrono::steady_clock::now();
    analytics_event_blocking(*closing, "application close");
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, c.at_least) << c.endpoint;
    EXPECT_LE(took, c.at_most) << c.endpoint;
  }
  // The closing event was sent once and not tried again while the client waited.
  EXPECT_EQ(silent->requests().size(), 1u);
  const std::vector<std::string> lines = analytics_lines(from);
  // The lines below are read by index, so there must be three of them. More may follow, since the
  // refused port is logged too.
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "application start null");
  EXPECT_EQ(lines[1], "application close");
  // A wait that runs out is reported with the same words as a refused connection. The slow
  // server's event leaves no warning ahead of this one, as a late answer is still a success.
  EXPECT_TRUE(lines[2].starts_with("send failed: error sending request for url (" + silent->url("/2/httpapi")))
      << lines[2];
}

TEST(AnalyticsCommand, NeedsARegisteredClient) {
  // This bus has no analytics client registered. The command then fails with a plain string as its
  // error, not with an object holding a kind and a message.
  InProcessBus bus;
  EXPECT_EQ(bus.invoke("analytics_event", R"({"name":"error","props":null})"),
            R"({"ok":false,"error":"no state `analytics` is registered for command `analytics_event`"})");
}

// The hosts a default build sends to: all of them this machine.
TEST(OutboundSettings, ADefaultBuildStaysOnThisMachine) {
  // A build configured with its own addresses is expected to differ, so the test is skipped there
  // instead of failing.
  if (!build_settings::all_defaults) GTEST_SKIP() << "this build sets its outside addresses";
  const auto host_of = [](std::string_view url) {
    const auto start = url.find("://");
    if (start == std::string_view::npos) return std::string("<no scheme>");
    const std::string_view rest = url.substr(start + 3);
    return std::string(rest.substr(0, rest.find_first_of(":/")));
  };
  const OutboundSettings settings = product_outbound_settings();
  // Looks at the build constants and at the settings made from them, so an address altered on the
  // way between the two would be noticed as well.
  for (std::string_view url : {build_settings::download_base_url, build_settings::analytics_endpoint,
                               build_settings::issue_tracker_base_url, std::string_view(settings.download_base_url),
                               std::string_view(settings.analytics_endpoint),
                               std::string_view(settings.issue_tracker_base_url)}) {
    EXPECT_EQ(host_of(url), "127.0.0.1") << url;
  }
  EXPECT_EQ(settings.analytics_endpoint, "https://127.0.0.1:9/2/httpapi");
  EXPECT_EQ(settings.analytics_api_key, std::string(32, '0'));
  EXPECT_EQ(settings.issue_collector_id, "00000000");
  EXPECT_FALSE(settings.test_ca_file);
}

}  // namespace
}  // namespace korv::testing

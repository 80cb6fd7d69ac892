// korvel-harness as a child process with its outbound flags pointed at
// stand-in servers: the analytics command, the start event and the ingest
// event reach the endpoint; without flags nothing leaves 127.0.0.1.

#include <signal.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/file.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/commands/project/user_settings.hpp"
#include "app/http.hpp"
#include "app/tests/standin/standin.hpp"
#include "core/json.hpp"
#include "testsupport/testsupport.hpp"

namespace korv::testing {
namespace {

using namespace std::chrono_literals;
using standin::RecordedRequest;
using standin::ScriptedReply;

constexpr std::string_view kListening = "listening on ";

// The harness on a free port with its own XDG_DATA_HOME; its standard output
// is collected as it comes. Ended with SIGTERM.
class Harness {
 public:
  // A constructor cannot return an error, so every failure here leaves url_ empty. That is why
  // each test asserts that url() is not empty before it goes on.
  Harness(const std::vector<std::string>& flags, const std::filesystem::path& data_home,
          const std::vector<std::string>& environment = {}) {
    // Port 0 takes any free port, so the real one is known only from the line the child prints.
    std::vector<std::string> arguments = {KORV_HARNESS, "--port", "0"};
    arguments.insert(arguments.end(), flags.begin(), flags.end());
    int out[2];
    // Close-on-exec keeps these two descriptors from leaking into other children. On failure pid_
    // is still -1 and no thread runs, so the destructor has nothing to do.
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    std::vector<std::string> variables = {"XDG_DATA_HOME=" + data_home.string()};
    variables.insert(variables.end(), environment.begin(), environment.end());
    // The parent's copy of the write end is closed right after the spawn, whether or not it
    // worked. While it stayed open, read() in collect() would never see the end of the output and
    // the join in end() would hang.
    pid_ = spawn_process(arguments, variables, out[1]);
    ::close(out[1]);
    if (pid_ < 0) {
      ::close(out[0]);
      return;
    }
    // The descriptor is copied into the lambda because `out` dies with the constructor. From here
    // on collect() owns it and closes it.
    reader_ = std::thread([this, fd = out[0]] { collect(fd); });
    // Waiting for the newline, not for the prefix, makes sure that the whole address has arrived,
    // as the pipe may deliver a line in pieces.
    if (wait_for_output("\n", 10s)) {
      const std::string first = output().substr(0, output().find('\n'));
      if (first.starts_with(kListening)) url_ = first.substr(kListening.size());
    }
  }

  ~Harness() { end(SIGTERM); }

  // Ends the process with `signal` and waits for it.
  void end(int signal) {
    // The guard and the exchange let end() run twice: a test may kill the child itself, and the
    // destructor then finds -1 and signals nothing. Without the guard, kill(-1, ...) would signal
    // every process this user may signal.
    if (pid_ > 0) {
      ::kill(pid_, signal);
      int status = 0;
      ::waitpid(std::exchange(pid_, -1), &status, 0);
    }
    // The join comes after the wait because the reader stops only at the end of the output, which
    // comes when the child's write end is gone. It also has to finish before the members that
    // collect() uses are destroyed.
    if (reader_.joinable()) reader_.join();
  }

  // "http://127.0.0.1:P" from the first line, or empty.
  const std::string& url() const { return url_; }

  // Returns a copy, because the reader thread may append to output_ as soon as the lock is
  // released.
  std::string output() const {
    std::lock_guard lock(mutex_);
    return output_;
  }

  // Searches all output since the start, so text printed before the call counts at once, and a
  // text expected a second time would match its first appearance.
  bool wait_for_output(std::string_view text, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return grown_.wait_for(lock, timeout, [&] { return output_.find(text) != std::string::npos; });
  }

  // POST /invoke: the reply envelope.
  std::string invoke(std::string_view command, std::string_view args) const {
    // Each call builds its own client and only reads url_, so a test can run invoke() on another
    // thread while it watches files or requests.
    auto client = http_client_builder(OutboundSettings{}).total_limit(30s).build();
    // Failures come back as text in angle brackets. No JSON reply starts with "<", so the
    // comparison in the test fails and its message shows the cause.
    if (!client) return "<no client>";
    std::string reply;
    // The command is quoted as JSON, but `args` is pasted in as it stands, so the caller must pass
    // valid JSON text, such as {"name":"error","props":7}.
    auto sent = std::move(*client).send(
        HttpRequest{.method = "POST",
                    .url = url_ + "/invoke",
                    .headers = {{"Content-Type", "application/json"}},
                    .body = "{\"cmd\":" + json::to_text(json::Value(std::string(command))) + ",\"args\":" +
                            std::string(args) + "}"},
        [&reply](std::string_view piece) {
          reply.append(piece);
          return true;
        });
    return sent ? reply : "<" + sent.error().display() + ">";
  }

 private:
  // Runs on reader_ until read() reports the end or an error. The lock is taken only after read()
  // returns, so output() and wait_for_output() are not blocked while the child is silent.
  void collect(int fd) {
    char buffer[4096];
    for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) {
      std::lock_guard lock(mutex_);
      output_.append(buffer, static_cast<std::size_t>(got));
      grown_.notify_all();
    }
    ::close(fd);
  }

  // -1 means that there is no child to signal or wait for: not started, failed to start, or
  // already ended.
  pid_t pid_ = -1;
  std::string url_;
  std::thread reader_;
  // Guards output_, the one member that both threads touch. It is mutable, like grown_, so that
  // the const readers can lock and wait.
  mutable std::mutex mutex_;
  mutable std::condition_variable grown_;
  std::string output_;
};

// The event of a recorded batch: {"event_type", "event_properties"}.
json::Value event_of(const RecordedRequest& request) {
  // Only the first event of a batch is looked at. A body that is no batch becomes a string, not an
  // object: type_of() then gives "" and properties_of() gives the body itself, which shows up in
  // the failure message.
  auto body = json::parse(request.body);
  if (!body || !body->contains("events")) return json::Value("<not a batch: " + request.body + ">");
  return (*body)["events"][0];
}

std::string type_of(const RecordedRequest& request) {
  const json::Value event = event_of(request);
  // The empty type equals none of the expected names, so a search through the requests passes over
  // a body that is no batch.
  return event.is_object() ? event["event_type"].get<std::string>() : "";
}

// Compared as text, so the expected strings must have the same key order and spacing: in the first
// case below "error" stands between "channel" and "os".
std::string properties_of(const RecordedRequest& request) {
  const json::Value event = event_of(request);
  return event.is_object() ? json::to_text(event["event_properties"]) : json::to_text(event);
}

// What `unzip -t` says of an archive.
std::string run_zip_test(const std::filesystem::path& archive) {
  // Stays empty when the command cannot be started, so the caller's search for "No errors
  // detected" fails then too.
  std::string out;
  if (std::FILE* pipe = ::popen(("unzip -t '" + archive.string() + "' 2>&1").c_str(), "r")) {
    char buffer[4096];
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, got);
    ::pclose(pipe);
  }
  return out;
}

// Each test gets a new endpoint and data folder. The Harness objects are local to the test bodies,
// so their processes end before these members are destroyed.
class HarnessOutbound : public ::testing::Test {
 protected:
  // The terms were accepted at an earlier run: usage events go out from the
  // start.
  void SetUp() override {
    standin::clear_proxy_environment();
    // Written under the folder that Harness passes on as XDG_DATA_HOME, so it has to be in place
    // before a test starts its process.
    ASSERT_TRUE(tos_accept(data_home / "com.ostrel.korvel"));
  }

  std::unique_ptr<standin::Server> endpoint =
      standin::Server::http([](const RecordedRequest&) { return ScriptedReply{}; });
  TempDir data_home;
  // The properties an event has when its caller adds none, in the order in which properties_of()
  // gives them.
  const std::string fixed = R"({"channel":"beta","os":"linux","version":"0.19.0"})";
};

TEST_F(HarnessOutbound, CommandEventsReachTheEndpoint) {
  Harness harness({"--analytics-endpoint", endpoint->url("/2/httpapi")}, data_home.path());
  ASSERT_FALSE(harness.url().empty()) << harness.output();
  // The start event first, with only the three fixed properties.
  ASSERT_TRUE(endpoint->wait_for_requests(1));
  EXPECT_EQ(type_of(endpoint->requests()[0]), "application start");
  EXPECT_EQ(properties_of(endpoint->requests()[0]), fixed);

  const struct {
    std::string args;
    std::string reply;
    std::string properties;  // of the event sent; empty: none is sent
  } cases[] = {
      {R"({"name":"error","props":{"error":"x"}})", R"({"ok":true,"value":null})",
       R"({"channel":"beta","error":"x","os":"linux","version":"0.19.0"})"},
      {"{}",
       R"({"ok":false,"error":"invalid args `name` for command `analytics_event`: command analytics_event missing required key name"})",
       ""},
      {R"({"name":"error","props":7})", R"({"ok":true,"value":null})", fixed},
      {R"({"name":"error"})", R"({"ok":true,"value":null})", fixed},
  };
  // Counts the requests expected so far, beginning with the start event. Three of the four cases
  // send one, so it ends at 4, and the size check after the loop would notice an event sent by the
  // refused call.
  std::size_t sent = 1;
  for (const auto& c : cases) {
    EXPECT_EQ(harness.invoke("analytics_event", c.args), c.reply) << c.args;
    if (c.properties.empty()) continue;
    // The reply does not show that the event has arrived, so its arrival is awaited before back()
    // is read. Cases run one at a time, which makes the last request the one of this case.
    ASSERT_TRUE(endpoint->wait_for_requests(++sent)) << c.args;
    EXPECT_EQ(type_of(endpoint->requests().back()), "error");
    EXPECT_EQ(properties_of(endpoint->requests().back()), c.properties) << c.args;
  }
  EXPECT_EQ(endpoint->requests().size(), sent);
}

TEST_F(HarnessOutbound, AnIngestSendsDataUploadedAndAFailedOneNothing) {
  Harness harness({"--analytics-endpoint", endpoint->url("/2/httpapi")}, data_home.path());
  ASSERT_FALSE(harness.url().empty()) << harness.output();
  const std::filesystem::path project = data_home / "project";
  const std::filesystem::path survey = data_home / "survey.csv";
  write_file(survey,
             "Date,Time,Pitch,Roll,Heading,Latitude,Longitude,Altitude,Velocity,GAS:Methane,Note\n"
             "2024/03/05,12:00:01.250,1.5,-0.5,180,48.1,11.0,500,12,50,a\n"
             "2024/03/05,12:00:02.250,1.5,-0.5,180,48.1,11.00001,500,12,51,b\n");
  // Used as the template name of the ingest, and expected again as the "sensor" property of the
  // event.
  const std::string name = "Pergam Falcon Plus (position CSV)";
  // The first 11 characters are exactly {"ok":true, and the rest of the reply is left unchecked.
  ASSERT_EQ(harness.invoke("project_new", R"({"path":)" + json::to_text(json::Value(project.string())) + "}").substr(0, 11),
            R"({"ok":true,)");
  auto layer = json::parse(harness.invoke("layer_create", R"({"name":"survey","kind":"sensor"})"));
  ASSERT_TRUE(layer && (*layer)["ok"] == true);
  // The id goes from the reply into the arguments as JSON text, so it keeps its type, be it number
  // or string.
  const std::string ingest_args = R"({"layerId":)" + json::to_text((*layer)["value"]["id"]) + R"(,"path":)" +
                                  json::to_text(json::Value(survey.string())) + R"(,"templateName":)" +
                                  json::to_text(json::Value(name)) + R"(,"prewarm":false})";
  auto ingested = json::parse(harness.invoke("ingest_csv", ingest_args));
  ASSERT_TRUE(ingested && (*ingested)["ok"] == true) << harness.invoke("project_active", "{}");
  // The start event goes to the same endpoint, so the upload is searched for by type and not by
  // position.
  ASSERT_TRUE(endpoint->wait_until([](const auto& requests) {
    return std::any_of(requests.begin(), requests.end(), [](const auto& r) { return type_of(r) == "data uploaded"; });
  }));
  // A copy of the list. `upload` points into it and must not be used after `requests` is assigned
  // again below.
  std::vector<RecordedRequest> requests = endpoint->requests();
  const auto upload = std::find_if(requests.begin(), requests.end(), [](auto& r) { return type_of(r) == "data uploaded"; });
  ASSERT_NE(upload, requests.end());
  EXPECT_EQ(properties_of(*upload),
            R"j({"channel":"beta","os":"linux","sensor":"Pergam Falcon Plus (position CSV)","version":"0.19.0"})j");

  // A failed ingest, then a marker: the marker arrives and nothing else.
  const std::string missing = replaced(ingest_args, "survey.csv", "missing.csv");
  EXPECT_EQ(json::parse(harness.invoke("ingest_csv", missing)).value()["ok"], false);
  // An event that never comes cannot be waited for. The marker is sent after the failed ingest,
  // and its arrival sets the moment to count; the one "data uploaded" left is from the first
  // ingest.
  EXPECT_EQ(harness.invoke("analytics_event", R"({"name":"marker","props":null})"), R"({"ok":true,"value":null})");
  ASSERT_TRUE(endpoint->wait_until([](const auto& recorded) {
    return std::any_of(recorded.begin(), recorded.end(), [](const auto& r) { return type_of(r) == "marker"; });
  }));
  requests = endpoint->requests();
  EXPECT_EQ(std::count_if(requests.begin(), requests.end(), [](auto& r) { return type_of(r) == "data uploaded"; }), 1);
}

TEST_F(HarnessOutbound, WithoutFlagsNothingLeavesThisMachine) {
  Harness harness({}, data_home.path());
  ASSERT_FALSE(harness.url().empty()) << harness.output();
  EXPECT_TRUE(harness.wait_for_output("[analytics][INFO] application start null\n", 10s)) << harness.output();
  // Once this line is out, the attempt to send has ended, so the check for an empty endpoint does
  // not merely run too early. The endpoint is up, but the process was never given its address.
  EXPECT_TRUE(harness.wait_for_output(
      "[analytics][WARN] send failed: error sending request for url (https://127.0.0.1:9/2/httpapi)\n", 10s))
      << harness.output();
  EXPECT_TRUE(endpoint->requests().empty());
}

// A download host on https://localhost:P and a Downloads folder named the
// way xdg-user-dirs names it.
TEST_F(HarnessOutbound, UpdateCheckAndDownload) {
  standin::TestCa ca;
  ca.write_certificate(data_home / "ca.pem");
  const std::filesystem::path config = data_home / "config";
  const std::filesystem::path downloads = data_home / "Downloads";
  std::filesystem::create_directories(config);
  std::filesystem::create_directories(downloads);
  // Harness sets XDG_CONFIG_HOME to this folder, so the download lands in the test's own folder
  // and not in the user's Downloads.
  write_file(config / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"" + downloads.string() + "\"\n");
  auto latest = std::make_shared<std::atomic<bool>>(false);
  // The handler needs the port for the url in its reply, but the port is known only once the
  // server exists. It is stored before the harness starts, so no request sees the 0.
  auto port = std::make_shared<std::atomic<unsigned short>>(0);
  auto host = standin::Server::https(
      [latest, port](const RecordedRequest& request) {
        const std::string base = "https://localhost:" + std::to_string(port->load());
        if (request.target == "/latest.json") {
          // While `latest` is false the offer is v1.2.3, newer than the running 0.19.0. Once it is
          // true the offer equals the running version, and update_check answers null.
          return ScriptedReply{.body = std::string(R"({"version":")") + (*latest ? "0.19.0" : "v1.2.3") +
                                       R"(","platforms":{"linux-x86_64":{"url":")" + base + R"(/rel/setup.exe"}}})"};
        }
        // Two sections, of which the expected notes hold only the first: v1.2.3 is matched to the
        // heading "## 1.2.3", and the part for 0.19.0 is left out.
        if (request.target == "/RELEASE_NOTES.md") return ScriptedReply{.body = "## 1.2.3\n- fixed\n## 0.19.0\n- old\n"};
        if (request.target == "/rel/setup.exe") return ScriptedReply{.body = "installer bytes"};
        return ScriptedReply{.status = 404};
      },
      ca.issue_for({"localhost", "127.0.0.1"}));
  port->store(host->port());
  const std::string base = "https://localhost:" + std::to_string(host->port());
  Harness harness({"--download-base-url", base, "--test-ca", (data_home / "ca.pem").string()}, data_home.path(),
                  {"XDG_CONFIG_HOME=" + config.string()});
  ASSERT_FALSE(harness.url().empty()) << harness.output();

  const std::string setup = (downloads / "setup.exe").string();
  const struct {
    std::string command;
    std::string args;
    std::string reply;
  } cases[] = {
      {"update_check", "{}",
       R"({"ok":true,"value":{"version":"v1.2.3","url":")" + base + R"(/rel/setup.exe","notes":"## 1.2.3\n- fixed"}})"},
      {"update_download", R"({"url":")" + base + R"(/rel/setup.exe"})",
       R"({"ok":true,"value":)" + json::to_text(json::Value(setup)) + "}"},
      {"update_download", "{}",
       R"({"ok":false,"error":"invalid args `url` for command `update_download`: command update_download missing required key url"})"},
      {"update_download", R"({"url":5})",
       R"({"ok":false,"error":"invalid args `url` for command `update_download`: invalid type: integer `5`, expected a string"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(harness.invoke(c.command, c.args), c.reply) << c.command << " " << c.args;
  EXPECT_EQ(read_file(setup), "installer bytes");
  latest->store(true);
  EXPECT_EQ(harness.invoke("update_check", "{}"), R"({"ok":true,"value":null})");
}

// A ticket filed with a stand-in collector: the upload of the archive, held
// a while so its temporary file can be looked at, then the form.
TEST_F(HarnessOutbound, SupportTicketReachesTheCollector) {
  standin::TestCa ca;
  ca.write_certificate(data_home / "ca.pem");
  // Passed on as TMPDIR, so the archive is the only entry to be found here, and an empty folder
  // proves that it was removed.
  const std::filesystem::path temp = data_home / "tmp";
  std::filesystem::create_directories(temp);
  auto empty_form = std::make_shared<std::atomic<bool>>(false);
  auto tracker = standin::Server::https(
      [empty_form](const RecordedRequest& request) {
        if (request.target.starts_with("/rest/collectors/1.0/tempattachment/")) {
          // The delay keeps the command waiting for its upload reply, and so keeps the archive on
          // disk while the test looks at it.
          return ScriptedReply{.body = R"({"id":"tmp-9"})", .delay = std::chrono::milliseconds(1500)};
        }
        return ScriptedReply{.body = *empty_form ? "" : R"({"issueKey":"KOR-1"})"};
      },
      ca.issue("127.0.0.1"));
  Harness harness({"--issue-tracker-base-url", tracker->url(""), "--test-ca", (data_home / "ca.pem").string()},
                  data_home.path(), {"TMPDIR=" + temp.string()});
  ASSERT_FALSE(harness.url().empty()) << harness.output();

  // Runs on its own thread because invoke() returns only when the ticket is finished, by which
  // time the archive is gone.
  auto answer = std::async(std::launch::async, [&] { return harness.invoke("support_submit_ticket", R"({"includeDatabase":false})"); });
  ASSERT_TRUE(tracker->wait_for_requests(1, 30s));
  std::vector<std::filesystem::path> archives;
  for (const auto& entry : std::filesystem::directory_iterator(temp)) archives.push_back(entry.path());
  ASSERT_EQ(archives.size(), 1u);
  // Exactly read and write for the owner, nothing for group or others. The mask drops the special
  // bits from the comparison.
  EXPECT_EQ(std::filesystem::status(archives[0]).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(answer.get(), R"({"ok":true,"value":{"issueKey":"KOR-1"}})");
  EXPECT_TRUE(harness.wait_for_output(R"(support ticket submitted (issue=Some("KOR-1")))", 10s)) << harness.output();

  const auto requests = tracker->requests();
  ASSERT_EQ(requests.size(), 2u);
  const RecordedRequest& upload = requests[0];
  const std::string name = archives[0].filename().string();
  EXPECT_EQ(upload.method, "POST");
  EXPECT_EQ(upload.target, "/rest/collectors/1.0/tempattachment/00000000?filename=" + name +
                               "&size=" + std::to_string(upload.body.size()));
  EXPECT_TRUE(name.starts_with("korvel-support-") && name.ends_with(".zip")) << name;
  // Between the prefix of 15 characters and the ending of 11 there must be exactly 13 more, 39 in
  // all.
  EXPECT_EQ(name.size() - std::string("korvel-support-").size() - std::string("-XXXXXX.zip").size(), 13u) << name;
  std::vector<std::string> header_names;
  for (const auto& [header, value] : upload.headers) header_names.push_back(header);
  const auto token = std::find(header_names.begin(), header_names.end(), "x-atlassian-token");
  const auto type = std::find(header_names.begin(), header_names.end(), "content-type");
  // Checks presence and order together: if the token header were missing, `token` would be the end
  // iterator, which is not less than any `type`.
  EXPECT_TRUE(token < type && type != header_names.end());
  EXPECT_EQ(upload.header("x-atlassian-token"), "no-check");
  EXPECT_EQ(upload.header("content-type"), "application/zip");
  EXPECT_EQ(upload.header("user-agent"), "Korvel/0.1.0");
  EXPECT_TRUE(upload.body.starts_with("PK\x03\x04"));
  // Written to data_home and not to `temp`, which has to be empty when it is checked below.
  write_file(data_home / "uploaded.zip", upload.body);
  EXPECT_NE(run_zip_test(data_home / "uploaded.zip").find("No errors detected"), std::string::npos);

  const RecordedRequest& form = requests[1];
  EXPECT_EQ(form.target, "/rest/collectors/1.0/template/custom/00000000");
  EXPECT_EQ(form.header("x-atlassian-token"), "no-check");
  EXPECT_EQ(form.header("content-type"), "application/x-www-form-urlencoded");
  // The last field, tmp-9, is the id from the upload's reply and ties the form to the archive.
  // Decoded, the description is "(no message provided)", an empty line, "---" and "Korvel 0.19.0
  // (beta)".
  EXPECT_EQ(form.body,
            "customfield_12517=KORVEL&summary=Korvel+support+request&description=%28no+message+provided%29%0A%0A---%0A"
            "Korvel+0.19.0+%28beta%29&fullname=&email=&filetoconvert=tmp-9");
  EXPECT_TRUE(std::filesystem::is_empty(temp));

  // With an empty reply to the form the ticket still counts as sent: ok stays true, and only the
  // issue key is null.
  empty_form->store(true);
  EXPECT_EQ(harness.invoke("support_submit_ticket", R"({"includeDatabase":false})"),
            R"({"ok":true,"value":{"issueKey":null}})");
  EXPECT_TRUE(harness.wait_for_output("support ticket submitted (issue=None)", 10s)) << harness.output();
  EXPECT_TRUE(std::filesystem::is_empty(temp));
}

// The download temporaries in a folder, by name and size.
std::map<std::string, std::uintmax_t> parts_in(const std::filesystem::path& folder) {
  std::map<std::string, std::uintmax_t> parts;
  // With the error code a missing folder gives an empty map, and a part that vanishes between
  // listing and sizing does not throw, which matters while a download is running.
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    const std::string name = entry.path().filename().string();
    if (name.ends_with(".part")) parts[name] = entry.file_size(error);
  }
  return parts;
}

// Downloads killed part way leave their temporary; the next download's
// start removes it, but not one whose lock another process holds.
TEST_F(HarnessOutbound, ADownloadRemovesThePartsOfKilledOnes) {
  const std::filesystem::path config = data_home / "config";
  const std::filesystem::path downloads = data_home / "Downloads";
  std::filesystem::create_directories(config);
  std::filesystem::create_directories(downloads);
  write_file(config / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"" + downloads.string() + "\"\n");
  // 40 MB, then the connection is held without the rest its length promises.
  const std::string body(40u << 20, 'b');
  // The handlers refer to `body` instead of copying 40 MB for each server, so `body` must outlive
  // them all.
  auto host = [&body] {
    return standin::Server::http([&body](const RecordedRequest& request) {
      if (request.target == "/rel/big.exe") return ScriptedReply{.body = body, .ending = ScriptedReply::Ending::Never};
      return ScriptedReply{.body = "installer bytes"};
    });
  };
  const auto start = [&](const standin::Server& server) {
    return std::make_unique<Harness>(std::vector<std::string>{"--download-base-url", server.url("")}, data_home.path(),
                                     std::vector<std::string>{"XDG_CONFIG_HOME=" + config.string()});
  };
  const auto download = [](const Harness& harness, const standin::Server& server, std::string_view name) {
    return harness.invoke("update_download", R"({"url":")" + server.url("/rel/") + std::string(name) + R"("})");
  };

  // One file for each outcome: Gone01 is an unlocked part and goes, Held01 is locked and stays,
  // and the last two do not end in .part and stay.
  for (const char* name : {".korvel-Gone01.part", ".korvel-Held01.part", ".korvel-Kept01.tmp", "setup.exe.7.1.tmp"}) {
    write_file(downloads / name, "part");
  }
  // A flock lock belongs to the open file, so the harness, which opens the file itself, meets it
  // as held by another. Close-on-exec keeps the child from inheriting this descriptor. If open()
  // failed, flock(-1) fails the assertion.
  const int held = ::open((downloads / ".korvel-Held01.part").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  {
    auto server = host();
    auto harness = start(*server);
    ASSERT_FALSE(harness->url().empty()) << harness->output();
    EXPECT_EQ(download(*harness, *server, "setup.exe"),
              R"({"ok":true,"value":)" + json::to_text(json::Value((downloads / "setup.exe").string())) + "}");
  }
  ::close(held);
  EXPECT_EQ(parts_in(downloads), (std::map<std::string, std::uintmax_t>{{".korvel-Held01.part", 4}}));
  EXPECT_TRUE(std::filesystem::exists(downloads / ".korvel-Kept01.tmp")) << "only download temporaries go";
  EXPECT_TRUE(std::filesystem::exists(downloads / "setup.exe.7.1.tmp"));
  // Removed by hand, because round 1 expects to find no part at all.
  std::filesystem::remove(downloads / ".korvel-Held01.part");

  // Killed at a point that moves from round to round; each next start
  // finds the part the last one left.
  for (int round = 1; round <= 11; ++round) {
    SCOPED_TRACE(round);
    auto server = host();
    auto harness = start(*server);
    ASSERT_FALSE(harness->url().empty()) << harness->output();
    // Taken after the process is up but before its download, which shows that the download and not
    // the start of the program does the removing.
    const auto left = parts_in(downloads);
    EXPECT_EQ(left.size(), round == 1 ? 0u : 1u);
    const std::string name = round == 11 ? "setup.exe" : "big.exe";
    // big.exe never completes, so this call stays blocked until the process is killed.
    auto answer = std::async(std::launch::async, [&] { return download(*harness, *server, name); });
    if (round == 11) {
      EXPECT_EQ(answer.get().substr(0, 11), R"({"ok":true,)");
      break;
    }
    // One byte short of round times 4 MiB: 4194303 in round 1 and 41943039 in round 10. The body
    // has 41943040 bytes, so even the last threshold can be reached.
    const std::uintmax_t kill_at = static_cast<std::uintmax_t>(round) * (4u << 20) - 1;
    std::map<std::string, std::uintmax_t> growing;
    for (int wait = 0; wait < 2000; ++wait) {
      growing = parts_in(downloads);
      // Leaves out the part of the round before, which is already past its own threshold and could
      // otherwise end the wait too soon.
      std::erase_if(growing, [&](const auto& part) { return left.contains(part.first); });
      if (!growing.empty() && growing.begin()->second >= kill_at) break;
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(growing.size(), 1u);
    EXPECT_GE(growing.begin()->second, kill_at);
    for (const auto& [part, size] : left) EXPECT_FALSE(parts_in(downloads).contains(part)) << part;
    // SIGKILL cannot be caught, so the process has no chance to remove its part, and the next
    // round finds it.
    harness->end(SIGKILL);
    // Only waits for the call to return; the text of the broken connection does not matter.
    answer.get();
  }
  // Round 11 removed the part of round 10 and finished its own download, so none is left. That
  // big.exe is missing shows that a broken download never appears under its final name.
  EXPECT_EQ(parts_in(downloads), (std::map<std::string, std::uintmax_t>{}));
  EXPECT_FALSE(std::filesystem::exists(downloads / "big.exe"));
  EXPECT_EQ(read_file(downloads / "setup.exe"), "installer bytes");
}

}  // namespace
}  // namespace korv::testing

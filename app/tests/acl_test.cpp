/*
 * Sends plugin and program commands through route_request and compares the exact JSON envelopes
 * that come back, so the wording of errors is part of what is tested. The fixture puts the command
 * tables and a bus around a fake shell and a stub desktop. The stub notes its calls in order,
 * which lets a test show that a refused command went no further. The grant table and the address
 * scope are also checked directly, and the last test builds a bus without a desktop.
 */
#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/acl.hpp"
#include "app/state.hpp"
#include "app/window_shell.hpp"
#include "core/log.hpp"
#include "testsupport/testsupport.hpp"

namespace korv::testing {
namespace {

// Records what reached the desktop; dialogs answer with `dialog_answer`.
class StubDesktop final : public DesktopServices {
 public:
  void show_dialog(DialogRequest request, std::function<void(DialogResult)> done) override {
    record("dialog");
    // Stored before done runs, because done may complete the reply and let the waiting test read
    // this field.
    last_dialog = request;
    done(dialog_answer);
  }
  std::expected<void, std::string> open_url(std::string_view url) override {
    record("open_url " + std::string(url));
    return {};
  }
  std::expected<void, std::string> reveal_item(std::string_view path) override {
    record("reveal " + std::string(path));
    return {};
  }
  // Only noted, since really exiting would end the test run.
  void exit_process(int code) override { record("exit " + std::to_string(code)); }
  void restart_process() override { record("restart"); }

  std::vector<std::string> calls() {
    std::lock_guard lock(mutex);
    return calls_;
  }

  // Unlike calls_, this field and last_dialog have no lock: set the answer before invoke, and read
  // the request after it has returned.
  DialogResult dialog_answer = std::vector<std::string>{};
  DialogRequest last_dialog;

 private:
  void record(std::string call) {
    std::lock_guard lock(mutex);
    calls_.push_back(std::move(call));
  }
  std::mutex mutex;
  std::vector<std::string> calls_;
};

class AclFixture : public ::testing::Test {
 protected:
  AclFixture() {
    CommandTable table(product_command_rows());
    table.add(plugin_command_rows());
    ManagedStates states;
    states.manage(new_app_state(app_data.path()));
    states.manage(listeners);
    states.manage(std::static_pointer_cast<DesktopServices>(desktop));
    bus = std::make_unique<CommandBus>(std::make_shared<FakeShell>(), std::move(table), std::move(states),
                                       std::make_shared<Runtime>());
  }

  // Routes one command and blocks until its envelope arrives. The promise is shared because
  // std::function needs a copyable callable and a promise can only be moved; sharing also keeps it
  // alive for a reply that comes after the wait has given up.
  std::string invoke(const std::string& command, const std::string& args_json) {
    auto answered = std::make_shared<std::promise<Reply>>();
    auto reply = answered->get_future();
    route_request(*bus, Request{command, JsonPayload{args_json},
                                Responder([answered](Reply r) { answered->set_value(std::move(r)); })});
    // This text equals no envelope, so a lost reply fails the comparison instead of hanging the
    // run.
    if (reply.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return "<no reply>";
    return reply_envelope(reply.get());
  }

  // Members are destroyed in reverse order, so the bus goes first, while the folder, the listeners
  // and the desktop still exist. Keep bus last.
  TempDir app_data;
  std::shared_ptr<EventListeners> listeners = std::make_shared<EventListeners>();
  std::shared_ptr<StubDesktop> desktop = std::make_shared<StubDesktop>();
  std::unique_ptr<CommandBus> bus;
};

TEST(GrantTable, HoldsTheMainWindowsGrantsSorted) {
  auto names = granted_plugin_commands();
  // An exact count: granting or withdrawing a command means changing this number too.
  EXPECT_EQ(names.size(), 104u);
  EXPECT_TRUE(std::ranges::is_sorted(names));
  // is_sorted accepts equal neighbours. The set drops repeats, so its size falls short if a name
  // is listed twice.
  EXPECT_EQ(std::set<std::string_view>(names.begin(), names.end()).size(), names.size());
  std::set<std::string_view> areas;
  for (std::string_view name : names) {
    ASSERT_TRUE(name.starts_with("plugin:")) << name;
    // The prefix has 7 characters. In "plugin:app|version" the bar is at 10, so 10 - 7 = 3
    // characters from 7 give "app". The assertion above guards this, as substr throws when it
    // starts past the end.
    areas.insert(name.substr(7, name.find('|') - 7));
  }
  EXPECT_EQ(areas.size(), 14u);
  for (const char* name : {"plugin:app|version", "plugin:dialog|open", "plugin:dialog|save",
                           "plugin:event|listen", "plugin:event|unlisten", "plugin:log|log",
                           "plugin:opener|reveal_item_in_dir", "plugin:process|exit"}) {
    EXPECT_TRUE(is_granted_plugin_command(name)) << name;
  }
  EXPECT_FALSE(is_granted_plugin_command("plugin:window|set_title"));
}

TEST(OpenerScope, AllowsWebMailAndPhoneAddressesOnly) {
  for (const char* url : {"https://example.org/", "http://a", "mailto:a@b.c", "tel:+4912"}) {
    EXPECT_TRUE(opener_allows(url)) << url;
  }
  for (const char* url : {"file:///etc/passwd", "ftp://x", "javascript:alert(1)", "HTTPS://x", ""}) {
    EXPECT_FALSE(opener_allows(url)) << url;
  }
}

TEST_F(AclFixture, TheUsedNamesReachTheirStubs) {
  EXPECT_EQ(invoke("plugin:app|version", "{}"), R"({"ok":true,"value":"0.19.0"})");
  // The first listener gets id 1, which unlisten must name below; 7 is the handler number the
  // request brought and is kept apart from the id.
  EXPECT_EQ(invoke("plugin:event|listen", R"({"event":"korv://progress","target":{"kind":"Any"},"handler":7})"),
            R"({"ok":true,"value":1})");
  ASSERT_EQ(listeners->listeners_of("korv://progress").size(), 1u);
  EXPECT_EQ(listeners->listeners_of("korv://progress")[0].handler, 7);
  EXPECT_EQ(invoke("plugin:event|unlisten", R"({"event":"korv://progress","eventId":1})"),
            R"({"ok":true,"value":null})");
  EXPECT_TRUE(listeners->listeners_of("korv://progress").empty());

  desktop->dialog_answer = std::vector<std::string>{"/data/a.csv"};
  EXPECT_EQ(invoke("plugin:dialog|open",
                   R"({"options":{"title":"Pick","filters":[{"name":"CSV","extensions":["csv"]}]}})"),
            R"({"ok":true,"value":"/data/a.csv"})");
  EXPECT_EQ(desktop->last_dialog.title, "Pick");
  ASSERT_EQ(desktop->last_dialog.filters.size(), 1u);
  EXPECT_EQ(desktop->last_dialog.filters[0].extensions, std::vector<std::string>{"csv"});
  desktop->dialog_answer = std::vector<std::string>{"/data/out.kml"};
  EXPECT_EQ(invoke("plugin:dialog|save", R"({"options":{"defaultPath":"out.kml"}})"),
            R"({"ok":true,"value":"/data/out.kml"})");
  EXPECT_EQ(desktop->last_dialog.kind, DialogRequest::Kind::Save);

  EXPECT_EQ(invoke("plugin:opener|reveal_item_in_dir", R"({"paths":["/tmp/report.zip"]})"),
            R"({"ok":true,"value":null})");
  EXPECT_EQ(invoke("plugin:process|exit", R"({"code":0})"), R"({"ok":true,"value":null})");
  // Two dialogs, then the reveal and the exit: the version and event commands leave no desktop
  // call.
  EXPECT_EQ(desktop->calls(), (std::vector<std::string>{"dialog", "dialog", "reveal /tmp/report.zip", "exit 0"}));
}

TEST_F(AclFixture, DialogResultsArePathsListsOrNull) {
  desktop->dialog_answer = std::vector<std::string>{"/a", "/b"};
  EXPECT_EQ(invoke("plugin:dialog|open", R"({"options":{"multiple":true}})"), R"({"ok":true,"value":["/a","/b"]})");
  EXPECT_TRUE(desktop->last_dialog.multiple);
  // An empty list is still a success and becomes null, while the unexpected value further down
  // becomes a failure envelope.
  desktop->dialog_answer = std::vector<std::string>{};
  EXPECT_EQ(invoke("plugin:dialog|open", R"({"options":{"directory":true}})"), R"({"ok":true,"value":null})");
  EXPECT_TRUE(desktop->last_dialog.directory);
  desktop->dialog_answer = std::unexpected(std::string("the chosen name is not valid UTF-8"));
  EXPECT_EQ(invoke("plugin:dialog|open", "{}"), R"({"ok":false,"error":"the chosen name is not valid UTF-8"})");
}

TEST_F(AclFixture, UngrantedShellCommandsAreRefusedBeforeTheyRun) {
  EXPECT_EQ(invoke("plugin:window|set_title", R"({"value":"Evil"})"),
            R"({"ok":false,"error":"Command plugin:window|set_title not allowed by ACL"})");
  EXPECT_EQ(invoke("plugin:unknown|thing", "{}"),
            R"({"ok":false,"error":"Command plugin:unknown|thing not allowed by ACL"})");
  // This one passes the grant check and fails later, hence the other message. The unknown plugin
  // name above gets the same refusal as a known command without a grant.
  EXPECT_EQ(invoke("plugin:window|title", "{}"),
            R"({"ok":false,"error":"Command plugin:window|title is not available on this platform"})");
  EXPECT_TRUE(desktop->calls().empty());
}

TEST_F(AclFixture, ProgramCommandsPassWithoutGrants) {
  EXPECT_EQ(invoke("progress_cancel", R"({"jobId":"x"})"), R"({"ok":true,"value":null})");
  // An unknown name without the plugin prefix is reported as not found, not as refused by the ACL.
  // Cancelling the unregistered job "x" above succeeds because an unknown id changes nothing.
  EXPECT_EQ(invoke("nope", "{}"), R"({"ok":false,"error":"Command nope not found"})");
}

TEST_F(AclFixture, OpenUrlHonoursTheScope) {
  EXPECT_EQ(invoke("plugin:opener|open_url", R"({"url":"https://example.org/"})"), R"({"ok":true,"value":null})");
  EXPECT_EQ(invoke("plugin:opener|open_url", R"({"url":"mailto:a@b.c"})"), R"({"ok":true,"value":null})");
  EXPECT_EQ(invoke("plugin:opener|open_url", R"({"url":"file:///etc/passwd"})"),
            R"({"ok":false,"error":"Not allowed to open url file:///etc/passwd"})");
  // Three requests but two calls: the refused address never reached the desktop.
  EXPECT_EQ(desktop->calls(), (std::vector<std::string>{"open_url https://example.org/", "open_url mailto:a@b.c"}));
}

TEST_F(AclFixture, PageLogRecordsKeepTheirLevelAndLocation) {
  // Has to come before the requests, so that their records land in the log file under the
  // temporary folder read below.
  log::init(app_data.path());
  EXPECT_EQ(invoke("plugin:log|log", R"({"level":4,"message":"careful","location":"korv-app://localhost/x.js:3:1"})"),
            R"({"ok":true,"value":null})");
  // Level 2 is answered with success like the others, yet its text must be missing from the file,
  // while 4 appears as WARN and 5 as ERROR.
  EXPECT_EQ(invoke("plugin:log|log", R"({"level":2,"message":"chatter","location":"here"})"),
            R"({"ok":true,"value":null})");
  EXPECT_EQ(invoke("plugin:log|log", R"({"level":5,"message":"broken"})"), R"({"ok":true,"value":null})");
  const std::string text = read_file(app_data.path() / "logs" / "Korvel.log");
  EXPECT_NE(text.find("[webview:korv-app://localhost/x.js:3:1][WARN] careful"), std::string::npos) << text;
  EXPECT_NE(text.find("[webview][ERROR] broken"), std::string::npos) << text;
  EXPECT_EQ(text.find("chatter"), std::string::npos) << text;
}

// Uses no fixture, because the fixture registers a desktop. The dialog command is granted, so it
// passes the ACL, and the absent desktop service must then produce an error reply rather than a
// crash or silence.
TEST(PluginRowsWithoutADesktop, AnswerNotAvailable) {
  CommandTable table(plugin_command_rows());
  ManagedStates states;
  states.manage(std::make_shared<EventListeners>());
  CommandBus bus(std::make_shared<FakeShell>(), std::move(table), std::move(states), std::make_shared<Runtime>());
  auto answered = std::make_shared<std::promise<Reply>>();
  auto reply = answered->get_future();
  route_request(bus, Request{"plugin:dialog|open", JsonPayload{"{}"},
                             Responder([answered](Reply r) { answered->set_value(std::move(r)); })});
  EXPECT_EQ(reply_envelope(reply.get()),
            R"({"ok":false,"error":"Command plugin:dialog|open is not available on this platform"})");
}

}  // namespace
}  // namespace korv::testing

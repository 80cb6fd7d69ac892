#include <chrono>
#include <future>
#include <optional>
#include <thread>
#include <string>

#include <gtest/gtest.h>

#include "app/acl.hpp"
#include "app/activity.hpp"
#include "app/analytics.hpp"
#include "app/commands/project/user_settings.hpp"
#include "app/run_app.hpp"
#include "app/state.hpp"
#include "app/tests/standin/standin.hpp"
#include "core/json.hpp"
#include "app/mcp/manager.hpp"
#include "app/tests/mcp_testing.hpp"
#include "storage/ingest_sink.hpp"
#include "storage/tests/integrity_check.hpp"
#include "storage/wind_samples.hpp"
#include "testsupport/testsupport.hpp"

namespace korv::testing {
namespace {

// Setting the title works even when reading it is switched off, so a test can make title() fail
// and still see in current what set-up wrote.
class FakeWindow final : public AppWindow {
 public:
  void hide_menu_bar() override { menu_hidden = true; }
  std::optional<std::string> title() const override { return readable ? std::optional(current) : std::nullopt; }
  void set_title(std::string_view title) override { current = std::string(title); }

  std::string current = "Korvel";
  bool readable = true;
  bool menu_hidden = false;
};

// Hands back its path unchecked, even an empty or relative one, so that refusing such a folder is
// left to setup_app. The downloads folder can't be resolved here.
class FixedFolders final : public Folders {
 public:
  explicit FixedFolders(std::filesystem::path path) : path_(std::move(path)) {}
  std::expected<std::filesystem::path, std::string> app_data_dir() const override { return path_; }
  std::expected<std::filesystem::path, std::string> downloads_dir() const override {
    return std::unexpected(std::string("unknown path"));
  }

 private:
  std::filesystem::path path_;
};

// The window object exists either way, and has_window_ only decides whether main_window() shows it
// or returns null. Members are destroyed in reverse order, so the handle lets go of its states
// before the window goes.
class FakeApp final : public AppHandle {
 public:
  FakeApp(std::filesystem::path folder, bool with_window)
      : folders_(std::make_shared<FixedFolders>(std::move(folder))), has_window_(with_window) {}
  AppWindow* main_window() override { return has_window_ ? &window : nullptr; }
  ManagedStates& states() override { return states_; }
  std::shared_ptr<Folders> folders() const override { return folders_; }
  std::string_view version() const override { return app_version; }

  FakeWindow window;

 private:
  ManagedStates states_;
  std::shared_ptr<FixedFolders> folders_;
  bool has_window_;
};

// Set-up starts the MCP server: on a free port here, and the test waits for
// that start so that it ends with nothing half done.
void free_port_settings(const std::filesystem::path& app_data_dir) {
  // The fixed token lets a test recognise that the running server took its settings from this
  // file.
  write_free_port_settings(app_data_dir, "run-app-test-token");
}

// Polls for up to 500 * 10 ms = 5 s. A recorded error also ends the wait, since a failed start is
// finished too, so callers that need a running server must check that themselves. The ASSERT and
// FAIL macros require a void function and leave only this helper, not the calling test.
void wait_for_mcp_start(AppHandle& app) {
  auto manager = app.states().find<McpManager>();
  ASSERT_NE(manager, nullptr);
  for (int attempt = 0; attempt < 500; ++attempt) {
    const McpStatus status = manager->status();
    if (status.running || status.last_error) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  FAIL() << "the MCP start-up task did not run";
}

TEST(WindowTitle, BetaChannelTexts) {
  struct Case {
    std::string_view channel;
    std::string_view title;
  };
  // Blanks and line ends around the channel are dropped and case is ignored, but the rest must be
  // the whole word: "beta1", "beta-2" and "b eta" leave the plain title.
  const Case cases[] = {
      {"beta\r\n", "Korvel (0.19.0 Beta)"}, {"beta", "Korvel (0.19.0 Beta)"},
      {"BETA", "Korvel (0.19.0 Beta)"},     {" beta\t", "Korvel (0.19.0 Beta)"},
      {"beta1", "Korvel"},                  {"beta-2", "Korvel"},
      {"b eta", "Korvel"},                  {"", "Korvel"},
  };
  for (const Case& c : cases) {
    // Each case sets up a complete app in a folder of its own, so neither states nor settings
    // carry over from the case before.
    TempDir folder;
    free_port_settings(folder.path());
    FakeApp app(folder.path(), true);
    ASSERT_TRUE(setup_app(app, {.channel = c.channel}).has_value());
    wait_for_mcp_start(app);
    EXPECT_EQ(app.window.current, c.title) << "channel '" << c.channel << "'";
    EXPECT_TRUE(app.window.menu_hidden);
  }
}

TEST(WindowTitle, ThisBuildIsBeta) {
  // The channel text of the build ends in a line break, so the title below comes out as Beta only
  // because the text is trimmed before it is compared.
  EXPECT_EQ(release_channel(), "beta\r\n");
  EXPECT_EQ(window_title_for_channel("Korvel", "0.19.0"), "Korvel (0.19.0 Beta)");
}

TEST(SetupApp, UnreadableTitleFallsBackToTheProductName) {
  TempDir folder;
  free_port_settings(folder.path());
  FakeApp app(folder.path(), true);
  // This text must not turn up in the result: with the title unreadable, the suffix is added to
  // the product name instead.
  app.window.current = "something else";
  app.window.readable = false;
  ASSERT_TRUE(setup_app(app, {.channel = "beta"}).has_value());
  wait_for_mcp_start(app);
  EXPECT_EQ(app.window.current, "Korvel (0.19.0 Beta)");
}

TEST(SetupApp, RegistersTheStatesWithoutAMainWindow) {
  TempDir folder;
  free_port_settings(folder.path() / "com.ostrel.korvel");
  FakeApp app(folder.path() / "com.ostrel.korvel", false);
  // A null main window is no error. Set-up has no title to change and registers its states all the
  // same.
  ASSERT_TRUE(setup_app(app, {.channel = "beta"}).has_value());
  wait_for_mcp_start(app);
  auto state = app.states().find<AppState>();
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(state->app_data_dir, folder.path() / "com.ostrel.korvel");
  // The activity log, empty, as a state of its own.
  auto activity = app.states().find<ActivityLog>();
  ASSERT_NE(activity, nullptr);
  EXPECT_TRUE(activity->snapshot().empty());
  // The logger opened its file under the folder.
  EXPECT_TRUE(std::filesystem::exists(folder.path() / "com.ostrel.korvel" / "logs"));
}

TEST(SetupApp, StartsTheMcpServerLastOnTheSharedRuntime) {
  TempDir folder;
  free_port_settings(folder.path());
  FakeApp app(folder.path(), false);
  ASSERT_TRUE(setup_app(app, {.channel = "beta"}).has_value());
  EXPECT_NE(app.states().find<Runtime>(), nullptr);
  wait_for_mcp_start(app);
  const McpStatus status = app.states().find<McpManager>()->status();
  // The wait above also returns after a failed start, so running is checked on its own, with the
  // recorded error as the message.
  EXPECT_TRUE(status.running) << status.last_error.value_or("");
  EXPECT_EQ(status.token, "run-app-test-token");
}

TEST(SetupApp, SettingsThatCannotBeLoadedLeaveTheProgramWithoutTheServer) {
  TempDir folder;
  // A directory in the place of the settings file makes reading it fail with "Is a directory",
  // error 21 on Linux, whatever rights the test runs with.
  std::filesystem::create_directories(folder / "mcp.json");
  FakeApp app(folder.path(), false);
  ::testing::internal::CaptureStderr();
  // There is no wait for the server here: without a registered manager the helper itself would
  // fail. Set-up still reports success, because only the server is given up.
  const auto done = setup_app(app, {.channel = "beta"});
  const std::string errors = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(errors, "mcp: failed to init manager: io: Is a directory (os error 21)\n");
  EXPECT_EQ(app.states().find<McpManager>(), nullptr);
  EXPECT_NE(app.states().find<AppState>(), nullptr);
}

TEST(SetupApp, EmptyOrRelativeFolderIsFatal) {
  // Both paths are refused before any state is registered, so the caller is not left with a
  // half-built program.
  for (const char* folder : {"", "relative/folder"}) {
    FakeApp app(folder, true);
    auto done = setup_app(app, {.channel = "beta"});
    ASSERT_FALSE(done.has_value()) << folder;
    EXPECT_EQ(done.error(), "app-data directory resolves on supported platforms");
    EXPECT_EQ(app.states().find<AppState>(), nullptr);
    EXPECT_EQ(app.states().find<ActivityLog>(), nullptr);
  }
}

// With the terms accepted at an earlier run, set-up sends "application
// start" at once and registers the one client for the command and the
// ingest jobs; the exit event sends "application close".
TEST(SetupApp, StartAndExitReachTheAnalyticsEndpoint) {
  // A proxy set in the environment could divert the requests meant for the local server.
  standin::clear_proxy_environment();
  auto server = standin::Server::http([](const standin::RecordedRequest&) { return standin::ScriptedReply{}; });
  TempDir folder;
  // Has to come before setup_app, which sends the start event at once only if the terms are
  // already accepted.
  ASSERT_TRUE(tos_accept(folder.path() / "com.ostrel.korvel"));  // at an earlier run
  FakeApp app(folder.path() / "com.ostrel.korvel", false);
  const OutboundSettings outbound{.analytics_endpoint = server->url("/2/httpapi"),
                                  .analytics_api_key = std::string(32, 'a')};
  ASSERT_TRUE(setup_app(app, {.channel = " beta\r\n", .outbound = outbound}).has_value());
  // Waiting for the first request before the exit event fixes the order in which the two are
  // recorded.
  ASSERT_TRUE(server->wait_for_requests(1));

  auto analytics = app.states().find<Analytics>();
  ASSERT_NE(analytics, nullptr);
  // The state's client and the registered one must be the same object, not two clients with equal
  // settings.
  EXPECT_EQ(analytics_client(*app.states().find<AppState>()), analytics);
  ASSERT_NE(app.states().find<OutboundSettings>(), nullptr);
  EXPECT_EQ(app.states().find<OutboundSettings>()->analytics_endpoint, outbound.analytics_endpoint);
  EXPECT_NE(app.states().find<Runtime>(), nullptr);

  // Ready sends nothing: the count below stays at two, one request for the start and one for the
  // close.
  on_run_event(app.states(), RunEvent::Ready);
  on_run_event(app.states(), RunEvent::Exit);
  const auto requests = server->requests();
  ASSERT_EQ(requests.size(), 2u);
  // Both events carry the same properties. The channel was passed with blanks and a line end
  // around it and arrives trimmed to "beta".
  const std::string fixed = R"({"channel":"beta","os":"linux","version":"0.19.0"})";
  for (std::size_t index = 0; index < 2; ++index) {
    auto body = json::parse(requests[index].body);
    ASSERT_TRUE(body);
    const json::Value& event = (*body)["events"][0];
    EXPECT_EQ(event["event_type"], index == 0 ? "application start" : "application close");
    EXPECT_EQ(json::to_text(event["event_properties"]), fixed);
    EXPECT_EQ(event["device_id"], analytics->device_id());
  }
  // The start is logged with its null properties, while the line for the close ends after the
  // name.
  const std::string log = read_file(folder.path() / "com.ostrel.korvel" / "logs" / "Korvel.log");
  EXPECT_NE(log.find("[analytics][INFO] application start null\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[analytics][INFO] application close\n"), std::string::npos) << log;
}

// The product's commands over the states set-up registered, as the window
// sends them.
class SetUpBus {
 public:
  // Build it only after setup_app has run, because the Runtime is looked up here and set-up is
  // what registers it.
  explicit SetUpBus(FakeApp& app)
      : bus_(std::make_shared<FakeShell>(), CommandTable(product_command_rows()), app.states(),
             app.states().find<Runtime>()) {}

  std::string invoke(const std::string& command, const std::string& args_json) {
    // The promise is shared with the responder, so a reply that comes after the ten-second limit
    // still has a valid place to go. On a timeout the returned text names the command and makes
    // the caller's comparison fail with a clear message.
    auto answered = std::make_shared<std::promise<Reply>>();
    auto reply = answered->get_future();
    dispatch_request(bus_, Request{command, Payload{JsonPayload{args_json}},
                                   Responder([answered](Reply r) { answered->set_value(std::move(r)); }), nullptr});
    if (reply.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return "<no reply to " + command + ">";
    return reply_envelope(reply.get());
  }

 private:
  CommandBus bus_;
};

// Reads the first event of each request, in the order the server recorded them. A body that can't
// be parsed becomes a marker in the list, so the comparison shows where it stood.
std::vector<std::string> event_types(const standin::Server& server) {
  std::vector<std::string> types;
  for (const auto& request : server.requests()) {
    auto body = json::parse(request.body);
    types.push_back(body ? (*body)["events"][0]["event_type"].get<std::string>() : "<not JSON>");
  }
  return types;
}

// Nothing leaves before the terms are accepted, not even what the page or an
// ingest reports; accepting starts it with "application start", once; a
// reset stops it again, the close event included.
TEST(SetupApp, TheTermsGateEverySend) {
  standin::clear_proxy_environment();
  auto server = standin::Server::http([](const standin::RecordedRequest&) { return standin::ScriptedReply{}; });
  TempDir folder;
  free_port_settings(folder.path());
  FakeApp app(folder.path(), false);
  const OutboundSettings outbound{.analytics_endpoint = server->url("/2/httpapi"),
                                  .analytics_api_key = std::string(32, 'a')};
  ASSERT_TRUE(setup_app(app, {.channel = "beta", .outbound = outbound}).has_value());
  wait_for_mcp_start(app);
  SetUpBus bus(app);
  const std::string null_reply = R"({"ok":true,"value":null})";
  const std::string press = R"({"name":"button pressed","props":{"button":"tos-accept"}})";
  // The client exists before the terms are accepted; what the terms hold back is the sending.
  auto client = analytics_client(*app.states().find<AppState>());
  ASSERT_NE(client, nullptr);

  // The page gets the normal null reply although nothing is sent. The direct call after it takes
  // the path of an ingest job, which does not pass through the command bus.
  ASSERT_EQ(bus.invoke("analytics_event", press), null_reply);
  analytics_event(*client, "data uploaded", R"({"sensor":"Manual mapping"})");
  ASSERT_EQ(bus.invoke("tos_accept", "{}"), null_reply);
  ASSERT_TRUE(server->wait_for_requests(1));
  // The two earlier events are dropped, not kept for later: after acceptance the list holds the
  // start event alone.
  EXPECT_EQ(event_types(*server), std::vector<std::string>{"application start"});

  ASSERT_EQ(bus.invoke("tos_accept", "{}"), null_reply);  // accepted already: no second start
  ASSERT_EQ(bus.invoke("analytics_event", press), null_reply);
  ASSERT_TRUE(server->wait_for_requests(2));

  ASSERT_EQ(bus.invoke("tos_reset", "{}"), null_reply);
  ASSERT_EQ(bus.invoke("analytics_event", press), null_reply);
  analytics_event(*client, "data uploaded", R"({"sensor":"Manual mapping"})");
  on_run_event(app.states(), RunEvent::Exit);  // the close event is waited for when it is sent
  // Accepting again sends a new start event, which serves as an end mark. Anything wrongly sent
  // after the reset, the close event included, would stand before it in the list, which must hold
  // exactly three entries.
  ASSERT_EQ(bus.invoke("tos_accept", "{}"), null_reply);
  ASSERT_TRUE(server->wait_for_requests(3));
  EXPECT_EQ(event_types(*server),
            (std::vector<std::string>{"application start", "button pressed", "application start"}));
}

// A project open at exit is closed, so project.db alone holds its work: the
// store's last connection folds the log into it.
class ExitTest : public ::testing::Test {
 protected:
  // The store is moved into the active project, so from here on the tests reach it through the
  // project lock. A fatal failure in SetUp keeps GoogleTest from running the test body.
  void SetUp() override {
    free_port_settings(app_data_.path());
    ASSERT_TRUE(setup_app(app_, {.channel = "beta"}).has_value());
    wait_for_mcp_start(app_);
    state_ = app_.states().find<AppState>();
    auto store = ProjectStore::open(project_);
    ASSERT_TRUE(store) << store.error().display();
    ASSERT_TRUE(set_active_project(*state_, ActiveProject{project_, std::move(*store)}));
  }

  // A wind layer of one sample, then a layer made after the last
  // checkpoint: it is only in the log until the store closes.
  void make_layers() {
    // The guard holds the project lock until this function returns. It must be free again by then,
    // since the exit handler and the job threads need it.
    auto guard = lock_open_project(*state_);
    ASSERT_TRUE(guard);
    const ProjectStore& store = guard->store();
    auto wind = store.create_layer("wind", LayerKind::Wind);
    ASSERT_TRUE(wind);
    ASSERT_TRUE(store.insert_single_row_file(NewSourceFile{"w.csv", "w.csv", *wind, std::nullopt, std::nullopt},
                                             WindSampleRecord{}));
    // Must remain the last write: an insert after it could bring this layer into the database file
    // too, and the tests could no longer tell whether the exit did so.
    ASSERT_TRUE(store.create_layer("made last", LayerKind::Sensor));
  }

  // Each call copies into a new numbered folder, "1", then "2", so a later copy can't pick up
  // files from an earlier one. The names come in the order of the copy's contents.
  std::vector<std::string> lone_copy_layer_names() {
    const LoneCopy copy = read_lone_copy(project_, copies_ / std::to_string(++copies_made_));
    EXPECT_TRUE(copy.problems.empty()) << ::testing::PrintToString(copy.problems);
    std::vector<std::string> names;
    for (const auto& [id, layer] : copy.contents) names.push_back(layer.name);
    return names;
  }

  TempDir app_data_;
  TempDir work_;
  TempDir copies_;
  int copies_made_ = 0;
  // The order of these members matters: project_ is built from work_ and app_ from app_data_, so
  // the folders must come first. On destruction the state and the app go before the folders they
  // use.
  std::filesystem::path project_ = work_ / "survey";
  FakeApp app_{app_data_.path(), false};
  std::shared_ptr<AppState> state_;
};

TEST_F(ExitTest, TheDatabaseFileAloneHoldsEveryLayer) {
  make_layers();
  // Checks the starting point: if the last layer were already in the database file, the comparison
  // after the exit would prove nothing.
  ASSERT_EQ(lone_copy_layer_names(), std::vector<std::string>{"wind"}) << "the last layer is still only in the log";
  on_run_event(app_.states(), RunEvent::Exit);
  EXPECT_EQ(wal_file_bytes(project_), 0u);
  EXPECT_EQ(lone_copy_layer_names(), (std::vector<std::string>{"wind", "made last"}));
  const LoneCopy copy = read_lone_copy(project_, copies_ / "rows");
  ASSERT_EQ(copy.contents.size(), 2u);
  EXPECT_EQ(copy.contents.begin()->second.files.at(0).rows_present, 1);
  // The outer dereference unwraps the result of the call; the nullopt inside it means that no
  // project is open any more.
  EXPECT_EQ(*active_project_dir(*state_), std::nullopt);
}

// A job holding the project lock is asked to stop and lets go; the exit
// waits for it and then closes the project.
TEST_F(ExitTest, AJobHoldingTheProjectIsCancelledFirst) {
  make_layers();
  std::promise<void> holding;
  std::thread job([&] {
    // The lock is taken and the job registered before holding is signalled, so the exit is certain
    // to find the project locked and a job to cancel. The guard is released last, when the thread
    // function ends.
    auto guard = lock_open_project(*state_);
    const CancelFlag cancel = state_->jobs->register_job("ingest-1");
    holding.set_value();
    // The limit keeps the thread from spinning for ever if no cancel arrives. By then the exit has
    // passed its own bound of 5000 ms and left the project open, so the checks below fail instead
    // of hanging.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!cancel->load() && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
    state_->jobs->unregister_job("ingest-1", cancel);
  });
  holding.get_future().wait();
  on_run_event(app_.states(), RunEvent::Exit);
  // The job uses locals of this test, so it has to be joined before they go out of scope.
  job.join();
  EXPECT_EQ(wal_file_bytes(project_), 0u);
  EXPECT_EQ(lone_copy_layer_names(), (std::vector<std::string>{"wind", "made last"}));
}

// A lock that stays held does not hold up the exit beyond its bound; the
// project stays open and its work safe in the log.
TEST_F(ExitTest, ALockThatStaysHeldIsLeftAfterTheBound) {
  make_layers();
  std::promise<void> holding;
  std::promise<void> release;
  // This holder registers no job, so there is nothing to cancel and the lock stays held until
  // release is set. Only the exit's own time limit can end the wait.
  std::thread holder([&, released = release.get_future()] {
    auto guard = lock_open_project(*state_);
    holding.set_value();
    released.wait();
  });
  holding.get_future().wait();
  const auto started = std::chrono::steady_clock::now();
  on_run_event(app_.states(), RunEvent::Exit);
  // Measured before the holder is released, so the figure covers the exit call alone. The 30 s
  // allowed are well above the 5000 ms bound and leave room for a slow machine.
  const auto waited = std::chrono::steady_clock::now() - started;
  release.set_value();
  holder.join();
  EXPECT_LT(waited, std::chrono::seconds(30));
  // The project must still be open: it could not be closed without the lock, and the log has to
  // say why.
  EXPECT_TRUE((*active_project_dir(*state_)).has_value());
  const std::string log = read_file(app_data_ / "logs" / "Korvel.log");
  EXPECT_NE(log.find("[korv_app][WARN] project not closed at exit: its lock was still held after 5000 ms"),
            std::string::npos)
      << log;
}

TEST(AppContext, HoldsTheWindowAndTheEntryPage) {
  auto context = build_app_context({});
  ASSERT_TRUE(context.has_value());
  EXPECT_EQ(context->version, "0.19.0");
  EXPECT_EQ(context->identifier, "com.ostrel.korvel");
  EXPECT_EQ(context->window.label, "main");
  // The context holds the plain product name; the channel suffix is added later, when setup_app
  // sets the window's title.
  EXPECT_EQ(context->window.title, "Korvel");
  EXPECT_EQ(context->window.width, 1280);
  EXPECT_EQ(context->window.min_height, 600);
#ifndef KORV_DEV_BUILD
  // The page address and the developer flag are checked only when KORV_DEV_BUILD is not defined,
  // so these two values are not promised for developer builds.
  EXPECT_EQ(context->page_url, "korv-app://localhost/index.html");
  EXPECT_FALSE(context->developer_build);
#endif
}

}  // namespace
}  // namespace korv::testing

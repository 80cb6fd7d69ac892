#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "app/acl.hpp"
#include "app/activity.hpp"
#include "app/run_app.hpp"
#include "app/state.hpp"
#include "testsupport/testsupport.hpp"

namespace korv::testing {
namespace {

class FakeWindow final : public AppWindow {
 public:
  void hide_menu_bar() override { menu_hidden = true; }
  std::optional<std::string> title() const override { return readable ? std::optional(current) : std::nullopt; }
  void set_title(std::string_view title) override { current = std::string(title); }

  std::string current = "Korvel";
  bool readable = true;
  bool menu_hidden = false;
};

class FixedFolders final : public Folders {
 public:
  explicit FixedFolders(std::filesystem::path path) : path_(std::move(path)) {}
  std::expected<std::filesystem::path, std::string> app_data_dir() const override { return path_; }

 private:
  std::filesystem::path path_;
};

class FakeApp final : public AppHandle {
 public:
  FakeApp(std::filesystem::path folder, bool with_window) : folders_(std::move(folder)), has_window_(with_window) {}
  AppWindow* main_window() override { return has_window_ ? &window : nullptr; }
  ManagedStates& states() override { return states_; }
  const Folders& folders() const override { return folders_; }
  std::string_view version() const override { return app_version; }

  FakeWindow window;

 private:
  ManagedStates states_;
  FixedFolders folders_;
  bool has_window_;
};

TEST(WindowTitle, BetaChannelTexts) {
  struct Case {
    std::string_view channel;
    std::string_view title;
  };
  const Case cases[] = {
      {"beta\r\n", "Korvel (0.19.0 Beta)"}, {"beta", "Korvel (0.19.0 Beta)"},
      {"BETA", "Korvel (0.19.0 Beta)"},     {" beta\t", "Korvel (0.19.0 Beta)"},
      {"beta1", "Korvel"},                  {"beta-2", "Korvel"},
      {"b eta", "Korvel"},                  {"", "Korvel"},
  };
  for (const Case& c : cases) {
    TempDir folder;
    FakeApp app(folder.path(), true);
    ASSERT_TRUE(setup_app(app, c.channel).has_value());
    EXPECT_EQ(app.window.current, c.title) << "channel '" << c.channel << "'";
    EXPECT_TRUE(app.window.menu_hidden);
  }
}

TEST(WindowTitle, ThisBuildIsBeta) {
  EXPECT_EQ(release_channel(), "beta\r\n");
  EXPECT_EQ(window_title_for_channel("Korvel", "0.19.0"), "Korvel (0.19.0 Beta)");
}

TEST(SetupApp, UnreadableTitleFallsBackToTheProductName) {
  TempDir folder;
  FakeApp app(folder.path(), true);
  app.window.current = "something else";
  app.window.readable = false;
  ASSERT_TRUE(setup_app(app, "beta").has_value());
  EXPECT_EQ(app.window.current, "Korvel (0.19.0 Beta)");
}

TEST(SetupApp, RegistersTheStatesWithoutAMainWindow) {
  TempDir folder;
  FakeApp app(folder.path() / "com.ostrel.korvel", false);
  ASSERT_TRUE(setup_app(app, "beta").has_value());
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

TEST(SetupApp, EmptyOrRelativeFolderIsFatal) {
  for (const char* folder : {"", "relative/folder"}) {
    FakeApp app(folder, true);
    auto done = setup_app(app, "beta");
    ASSERT_FALSE(done.has_value()) << folder;
    EXPECT_EQ(done.error(), "app-data directory resolves on supported platforms");
    EXPECT_EQ(app.states().find<AppState>(), nullptr);
    EXPECT_EQ(app.states().find<ActivityLog>(), nullptr);
  }
}

TEST(AppContext, HoldsTheWindowAndTheEntryPage) {
  auto context = build_app_context({});
  ASSERT_TRUE(context.has_value());
  EXPECT_EQ(context->version, "0.19.0");
  EXPECT_EQ(context->identifier, "com.ostrel.korvel");
  EXPECT_EQ(context->window.label, "main");
  EXPECT_EQ(context->window.title, "Korvel");
  EXPECT_EQ(context->window.width, 1280);
  EXPECT_EQ(context->window.min_height, 600);
#ifndef KORV_DEV_BUILD
  EXPECT_EQ(context->page_url, "korv-app://localhost/index.html");
  EXPECT_FALSE(context->developer_build);
#endif
}

}  // namespace
}  // namespace korv::testing

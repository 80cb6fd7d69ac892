// The embedded front end in the real window: what the page shows and sends
// through the real shell and back end. One window for the whole run.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/tests/ui_window/ui_window_driver.hpp"
#include "platform/tests/window/window_testing.hpp"

namespace korv::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

class UiWindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    proxy = new RefusingProxy();
    window = UiWindow::open(*proxy).release();
  }
  static void TearDownTestSuite() {
    delete window;
    delete proxy;
  }
  void SetUp() override { ASSERT_NE(window, nullptr) << "the window did not open on the entry page"; }

  static RefusingProxy* proxy;
  static UiWindow* window;
};

RefusingProxy* UiWindowTest::proxy = nullptr;
UiWindow* UiWindowTest::window = nullptr;

const json::Value kTrue{{"ok", true}, {"v", true}};

// Before the entry page's 10 s crash timer: nothing mounted yet, so the
// window shows the page background.
TEST_F(UiWindowTest, EntryPageShowsTheBackgroundBeforeTheCrashScreen) {
  EXPECT_EQ(window->eval("return document.title;"), (json::Value{{"ok", true}, {"v", "Korvel"}}));
  const auto shot = window->snapshot("entry-window");
  ASSERT_TRUE(shot.has_value());
  ASSERT_GT(shot->width, 0);
  EXPECT_EQ(shot->rgb(shot->width / 2, shot->height / 2), kPageBackground);
  EXPECT_FALSE(window->painted("body"));
  EXPECT_EQ(window->eval("return document.querySelector('#root').childElementCount;"),
            (json::Value{{"ok", true}, {"v", 0}}));
}

TEST_F(UiWindowTest, DriverClicksByLabelAndSeesWhatIsPainted) {
  ASSERT_EQ(window->eval(R"(
    const probe = document.createElement("div");
    probe.id = "probe";
    probe.style.cssText = "position:fixed;left:40px;top:40px;width:60px;height:30px;background:#c0392b";
    const button = document.createElement("button");
    button.setAttribute("aria-label", "probe-button");
    button.style.cssText = "position:fixed;left:200px;top:40px";
    button.onclick = () => { window.probeClicks = (window.probeClicks || 0) + 1; };
    const covered = document.createElement("button");
    covered.setAttribute("aria-label", "covered-button");
    covered.style.cssText = "position:fixed;left:40px;top:40px";
    document.body.append(covered, probe, button);
    return true;)"),
            kTrue);
  EXPECT_TRUE(window->painted("#probe"));
  EXPECT_FALSE(window->painted("#missing"));
  EXPECT_TRUE(window->click("probe-button"));
  EXPECT_FALSE(window->click("covered-button"));
  EXPECT_FALSE(window->click("no-such-button"));
  EXPECT_EQ(window->eval("return window.probeClicks;"), (json::Value{{"ok", true}, {"v", 1}}));
  window->snapshot("driver-probe");
  EXPECT_TRUE(window->run_script("document.querySelectorAll('#probe, [aria-label$=\"-button\"]').forEach(e => e.remove());"));
}

// Code the window evaluates has no file: JavaScriptCore names the function
// alone, and the log bridge passes that on as the place.
TEST_F(UiWindowTest, ConsoleWarningBecomesOneLogLine) {
  auto lines_ending = [](std::string_view tail) {
    const auto lines = app_log_lines();
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& line) { return line.ends_with(tail); });
  };
  constexpr std::string_view kLine = "[webview:doThing@][WARN] w1";
  constexpr std::string_view kLater = "][WARN] w1 sent";
  const auto before = lines_ending(kLine);
  const auto later_before = lines_ending(kLater);
  ASSERT_TRUE(window->run_script(R"((function doThing(){ console.warn("w1"); })())"));
  // Records reach the log in the order they were sent: once a later one
  // is there, a second copy of the first would be too.
  ASSERT_TRUE(window->run_script(R"(console.warn("w1 sent");)"));
  EXPECT_TRUE(spin_until([&] { return lines_ending(kLater) == later_before + 1; }));
  EXPECT_EQ(lines_ending(kLine), before + 1);
}

TEST_F(UiWindowTest, FileDialogsAnswerFromTheScript) {
  window->desktop().answer_next(std::vector<std::string>{"/surveys/a.csv", "/surveys/b.csv"});
  EXPECT_EQ(window->eval(R"(return await window.__KORV__.invoke("plugin:dialog|open",
              {options: {directory: false, multiple: true, filters: [{name: "CSV", extensions: ["csv"]}]}});)"),
            (json::Value{{"ok", true}, {"v", json::Value::array({"/surveys/a.csv", "/surveys/b.csv"})}}));
  EXPECT_EQ(window->eval(R"(return await window.__KORV__.invoke("plugin:dialog|save", {options: {defaultPath: "x.kml"}});)"),
            (json::Value{{"ok", true}, {"v", nullptr}}));
  const auto requests = window->desktop().dialog_requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_TRUE(requests[0].multiple);
  ASSERT_EQ(requests[0].filters.size(), 1u);
  EXPECT_EQ(requests[0].filters[0].extensions, std::vector<std::string>{"csv"});
  EXPECT_EQ(requests[1].kind, DialogRequest::Kind::Save);
  EXPECT_EQ(requests[1].default_path, std::optional<std::string>("x.kml"));
}

TEST_F(UiWindowTest, OutsideRequestsGoToTheRefusingProxy) {
  const json::Value outcome = window->eval(R"(
    const results = [];
    for (const url of ["https://tile.openstreetmap.org/1/0/0.png", "http://example.org/x"]) {
      try { const r = await fetch(url); results.push(r.status); } catch (e) { results.push("refused"); }
    }
    return results;)");
  EXPECT_EQ(outcome, (json::Value{{"ok", true}, {"v", json::Value::array({"refused", "refused"})}}));
  EXPECT_THAT(proxy->requests(), ElementsAre(HasSubstr("CONNECT tile.openstreetmap.org:443"),
                                             HasSubstr("GET http://example.org/x")));
}

}  // namespace
}  // namespace korv::testing

int main(int argc, char** argv) { return korv::testing::run_window_tests(argc, argv); }

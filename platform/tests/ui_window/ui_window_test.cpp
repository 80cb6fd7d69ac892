// The embedded front end in the real window: what the page shows and sends
// through the real shell and back end. One window for the whole run.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include "app/commands/ingest/ingest_csv.hpp"
#include "app/commands/update/update.hpp"
#include "app/shell.hpp"
#include "app/state.hpp"
#include "app/tests/png_testing.hpp"
#include "app/tests/standin/standin.hpp"
#include "app/tests/test_commands.hpp"
#include "platform/tests/ui_window/real_input.hpp"
#include "platform/tests/ui_window/survey_project.hpp"
#include "platform/tests/ui_window/ui_window_driver.hpp"
#include "platform/tests/window/window_testing.hpp"
#include "storage/project_store.hpp"
#include "testsupport/survey_files.hpp"
#include "testsupport/testsupport.hpp"

namespace korv::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The run starts as a first start: no terms accepted, no tour seen, no
// project remembered, no user template saved. The MCP settings of the data
// folder stay.
void forget_earlier_starts() {
  const char* data_home = std::getenv("XDG_DATA_HOME");
  if (data_home == nullptr) return;
  const std::filesystem::path app_data = std::filesystem::path(data_home) / "com.ostrel.korvel";
  for (const char* name : {"tos.json", "onboarding.json", "recent.json", "ui_prefs.json"}) {
    std::filesystem::remove(app_data / name);
  }
  std::filesystem::remove_all(app_data / "templates");
}

class UiWindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    forget_earlier_starts();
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

// The interface mounts the landing screen at once, so the crash screen
// never shows; on a first start the terms window lies over it.
TEST_F(UiWindowTest, EntryPageMountsTheInterface) {
  EXPECT_EQ(window->eval("return document.title;"), (json::Value{{"ok", true}, {"v", "Korvel"}}));
  ASSERT_TRUE(window->wait_for("document.querySelector('#root > .landing')"));
  EXPECT_EQ(window->eval("return document.querySelector('#root > pre') === null;"), kTrue);
  const auto shot = window->snapshot("entry-window");
  ASSERT_TRUE(shot.has_value());
  ASSERT_GT(shot->width, 0);
}

// A first start as the user meets it: the terms, Accept, the tour through
// "Get started", then the landing screen with the program's version.
TEST_F(UiWindowTest, FirstStartShowsTheTermsThenTheTourThenTheLandingScreen) {
  ASSERT_TRUE(window->wait_for("document.querySelector('[aria-label=\"tos-dialog\"] iframe')"));
  EXPECT_EQ(window->eval("return document.querySelector('[aria-label=\"tos-dialog\"] iframe').getAttribute('sandbox');"),
            (json::Value{{"ok", true}, {"v", ""}}));
  EXPECT_FALSE(window->click("landing-new-project")) << "the terms window should cover the landing screen";
  window->snapshot("first-start-terms");
  EXPECT_TRUE(window->painted(".tos-window"));
  // The usage paragraph as it reached the frame, then scrolled into view
  // for a look at the picture.
  EXPECT_EQ(window->eval(R"js(
    const terms = document.querySelector('.tos-frame').getAttribute('srcdoc');
    return [terms.includes('Once you have accepted these terms, and not before'),
            terms.includes('Korvel has no setting that turns these events off'),
            terms.includes('turn this off')];)js"),
            (json::Value{{"ok", true}, {"v", json::Value::array({true, true, false})}}));
  {
    RealInput input(*window);
    const auto before = window->snapshot();
    if (before && input.available() && input.click_at_selector(".tos-frame") && input.press_key("End")) {
      // The frame scrolls on its own time; wait until the picture moved.
      EXPECT_TRUE(spin_until([&] {
        const auto now = window->snapshot();
        return now && now->pixels != before->pixels;
      }, std::chrono::seconds(5))) << "the terms did not scroll";
      window->snapshot("first-start-terms-usage");
    }
  }

  ASSERT_TRUE(window->click("tos-accept"));
  ASSERT_TRUE(window->wait_for("document.querySelector('[aria-label=\"onboarding-next\"]')"));
  EXPECT_TRUE(window->wait_for("!document.querySelector('[aria-label=\"tos-dialog\"]')"));
  window->snapshot("first-start-tour-1");
  EXPECT_TRUE(window->painted(".onboarding-window"));
  ASSERT_TRUE(window->click("onboarding-next"));
  ASSERT_TRUE(window->wait_for(
      "[...document.querySelectorAll('.onboarding-window img')].every(image => image.complete && image.naturalWidth > 0)"
      " && document.querySelectorAll('.onboarding-window img').length === 3"));
  window->snapshot("first-start-tour-2");
  ASSERT_TRUE(window->click("onboarding-done"));
  ASSERT_TRUE(window->wait_for("!document.querySelector('[aria-label=\"onboarding-dialog\"]')"));

  ASSERT_TRUE(window->wait_for(
      "document.querySelector('[aria-label=\"landing-version\"]')?.textContent === 'v0.19.0'"));
  ASSERT_TRUE(window->wait_for("document.querySelector('.landing-logo')?.complete"));
  window->snapshot("first-start-landing");
  EXPECT_TRUE(window->painted(".landing-logo"));
  EXPECT_TRUE(window->painted(".landing-card"));
}

// The start screens in the desktop's light and dark modes: the terms
// window, the tour, the landing screen and the new-project question, each
// painted over the page and saved for a look. The terms and the tour are
// reset and the page reloaded, so that both show again.
TEST_F(UiWindowTest, StartScreensInLightAndDark) {
  ASSERT_EQ(window->eval(R"(
    await window.__KORV__.invoke("tos_reset", {});
    await window.__KORV__.invoke("onboarding_reset", {});
    setTimeout(() => location.reload());
    return true;)"),
            kTrue);
  ASSERT_TRUE(window->wait_for("document.querySelector('[aria-label=\"tos-accept\"]')"));
  auto both_modes = [](std::string_view name, std::string_view selector) {
    for (const bool dark : {false, true}) {
      ASSERT_TRUE(window->set_dark(dark));
      // Let the page restyle before the picture.
      ASSERT_EQ(window->eval("await new Promise(done => requestAnimationFrame(() => requestAnimationFrame(done))); return true;"),
                kTrue);
      const std::string file = std::string(name) + (dark ? "-dark" : "-light");
      ASSERT_TRUE(window->snapshot(file).has_value()) << file;
      EXPECT_TRUE(window->painted(selector)) << file << ": " << selector;
      EXPECT_EQ(window->page_background(), dark ? 0x1e1e1eu : 0xfafafau) << file;
    }
    ASSERT_TRUE(window->set_dark(false));
  };

  both_modes("terms", ".modal-window");
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(window->click("tos-accept"));
  ASSERT_TRUE(window->wait_for("document.querySelector('[aria-label=\"onboarding-next\"]')"));
  both_modes("tour", ".modal-window");
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(window->click("onboarding-next"));
  ASSERT_TRUE(window->wait_for("document.querySelector('[aria-label=\"onboarding-done\"]')"));
  ASSERT_TRUE(window->click("onboarding-done"));
  ASSERT_TRUE(window->wait_for("document.querySelector('.landing-card') && !document.querySelector('.modal-window')"));
  both_modes("landing", ".landing-card");
  ASSERT_FALSE(HasFatalFailure());

  // The landing's own background, the same in both modes.
  for (const bool dark : {false, true}) {
    ASSERT_TRUE(window->set_dark(dark));
    EXPECT_EQ(window->eval(R"js(
      const style = getComputedStyle(document.querySelector(".landing"));
      return [style.backgroundColor, style.backgroundImage.includes(
        "radial-gradient(140% 130% at 32% 22%, rgb(74, 134, 200), rgb(51, 111, 177) 48%, rgb(37, 93, 150))")];)js"),
              (json::Value{{"ok", true}, {"v", json::Value::array({"rgb(47, 108, 174)", true})}}))
        << (dark ? "dark" : "light");
    const auto shot = window->snapshot();
    ASSERT_TRUE(shot.has_value());
    const std::uint32_t corner = shot->rgb(2, 2);
    EXPECT_GT(corner & 0xff, ((corner >> 16) & 0xff) + 60) << std::hex << corner << " is not the landing's blue";
  }
  ASSERT_TRUE(window->set_dark(false));

  ASSERT_TRUE(window->click("landing-new-project"));
  ASSERT_TRUE(window->wait_for("document.querySelector('.modal-window')"));
  both_modes("prompt", ".modal-window");
  ASSERT_FALSE(HasFatalFailure());
  // Cancelled, so the later tests find the landing screen uncovered.
  EXPECT_EQ(window->eval(R"(
    const cancel = [...document.querySelectorAll(".modal-window button")].find(b => b.textContent.trim() === "Cancel");
    cancel?.click();
    return Boolean(cancel);)"),
            kTrue);
  EXPECT_TRUE(window->wait_for("!document.querySelector('.modal-window')"));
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
  // The back end's own sends to this machine (the analytics stand-in
  // address) take the same proxy variables; only outside hosts count here.
  std::vector<std::string> outside;
  for (const std::string& request : proxy->requests()) {
    if (request.find("127.0.0.1") == std::string::npos) outside.push_back(request);
  }
  EXPECT_THAT(outside, ElementsAre(HasSubstr("CONNECT tile.openstreetmap.org:443"),
                                             HasSubstr("GET http://example.org/x")));
}

// A box of device pixels: left and top inside it, right and bottom just
// past it.
struct PixelBox {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;
};

// [left, top, right, bottom] as the page measures a box.
PixelBox pixel_box(const json::Value& box) {
  return {box[0].get<int>(), box[1].get<int>(), box[2].get<int>(), box[3].get<int>()};
}

// The part of the box inside a picture of that size.
PixelBox clipped(const PixelBox& box, int width, int height) {
  return {std::max(0, box.left), std::max(0, box.top), std::min(width, box.right), std::min(height, box.bottom)};
}

// Calls visit(x, y) for each pixel of the box inside the snapshot.
template <class Visit>
void for_each_pixel(const Snapshot& shot, const PixelBox& box, Visit visit) {
  const PixelBox inside = clipped(box, shot.width, shot.height);
  for (int y = inside.top; y < inside.bottom; ++y) {
    for (int x = inside.left; x < inside.right; ++x) visit(x, y);
  }
}

// Pixels of the box inside the snapshot whose 0xRRGGBB `matches` takes.
template <class Match>
std::size_t pixels_where(const Snapshot& shot, const PixelBox& box, Match matches) {
  std::size_t count = 0;
  for_each_pixel(shot, box, [&](int x, int y) { count += matches(shot.rgb(x, y)) ? 1 : 0; });
  return count;
}

struct Channels {
  int r = 0;
  int g = 0;
  int b = 0;
};

Channels channels(std::uint32_t rgb) {
  return {static_cast<int>((rgb >> 16) & 0xff), static_cast<int>((rgb >> 8) & 0xff), static_cast<int>(rgb & 0xff)};
}

// Pixels that differ between two snapshots inside a box of device pixels.
std::size_t pixels_differing(const Snapshot& a, const Snapshot& b, const json::Value& box) {
  std::size_t differing = 0;
  for_each_pixel(a, clipped(pixel_box(box), b.width, b.height),
                 [&](int x, int y) { differing += a.rgb(x, y) != b.rgb(x, y) ? 1 : 0; });
  return differing;
}

// Releases the warm-up however the test ends.
struct HeldWarmup {
  HeldWarmup() { hold_warmup(true); }
  ~HeldWarmup() { hold_warmup(false); }
  HeldWarmup(const HeldWarmup&) = delete;
  HeldWarmup& operator=(const HeldWarmup&) = delete;
};

constexpr std::string_view kNoProgressWindow = "!document.querySelector('[aria-label=\"progress-modal\"]')";

// Loads the page again and waits for the new one. The old page goes on
// answering for a while after the reload was asked, and what it shows (an
// earlier case's project window, closed behind its back) would pass for
// the new page's.
::testing::AssertionResult reload_page(UiWindow& window) {
  if (!window.run_script("window.__korvOldPage = true; location.reload();")) {
    return ::testing::AssertionFailure() << "the reload did not run";
  }
  return window.wait_for("window.__korvOldPage === undefined", std::chrono::seconds(30));
}

// Past the terms and the tour, the project opened by the back end and the
// page loaded again, so that the interface starts in the project window.
::testing::AssertionResult start_with_project(UiWindow& window, const std::filesystem::path& project) {
  const std::string open = "await window.__KORV__.invoke('tos_accept', {});"
                           "await window.__KORV__.invoke('onboarding_mark_seen', {});"
                           "await window.__KORV__.invoke('project_open', {path: " +
                           json::to_text(json::Value(project.string())) + "}); return true;";
  if (const json::Value opened = window.eval(open); opened != kTrue) {
    return ::testing::AssertionFailure() << "the project did not open: " << json::to_text(opened);
  }
  return reload_page(window);
}

// The back end's own job for an opening sent by a script: shown while the
// warm-up is held, its "Success" for a moment once it is done, then gone.
TEST_F(UiWindowTest, ProjectOpenPhaseShowsUntilTheWarmupIsDone) {
  TempDir dir;
  make_survey_project(dir);
  ASSERT_TRUE(window->wait_for(kNoProgressWindow));
  const auto before = window->snapshot("progress-window-before");
  ASSERT_TRUE(before.has_value());

  json::Value box;
  {
    HeldWarmup held;
    const std::string open = "await window.__KORV__.invoke(\"project_open\", {path: " +
                             json::to_text(json::Value((dir / "project").string())) + "}); return true;";
    ASSERT_EQ(window->eval(open), kTrue);
    ASSERT_TRUE(window->wait_for(
        "document.querySelector('[aria-label=\"progress-job-project-open-phase\"] .progress-title')"
        "?.textContent === 'Opening project \u2014 preparing map tiles\u2026'"))
        << json::to_text(window->eval("return document.getElementById('root').innerHTML;"));
    const json::Value found = window->eval(R"(
      const box = document.querySelector('[aria-label="progress-modal"]').getBoundingClientRect();
      const scale = window.devicePixelRatio;
      return [box.left, box.top, box.right, box.bottom].map(v => Math.round(v * scale));)");
    ASSERT_TRUE(found.contains("v")) << json::to_text(found);
    box = found["v"];
    const auto during = window->snapshot("progress-window-open-phase");
    ASSERT_TRUE(during.has_value());
    EXPECT_GT(pixels_differing(*before, *during, box), 0u);
    ASSERT_EQ(window->eval(R"(
      window.successAt = null;
      window.goneAt = null;
      new MutationObserver((_, observer) => {
        if (window.successAt === null && document.querySelector('[aria-label="progress-success"]')) {
          window.successAt = performance.now();
        }
        if (window.successAt !== null && !document.querySelector('[aria-label="progress-modal"]')) {
          window.goneAt = performance.now();
          observer.disconnect();
        }
      }).observe(document.body, {subtree: true, childList: true});
      return true;)"),
              kTrue);
  }
  ASSERT_TRUE(window->wait_for("window.successAt !== null", std::chrono::seconds(30)));
  window->snapshot("progress-window-success");
  // A loaded machine delays the page's dismissal timer and the frame after
  // it, so the test waits for the window to leave, then for the frame.
  ASSERT_TRUE(window->wait_for("window.goneAt !== null", std::chrono::seconds(30)));
  const json::Value shown = window->eval("return window.goneAt - window.successAt;");
  ASSERT_TRUE(shown.contains("v")) << json::to_text(shown);
  // The timer runs 2 s from the job's end, which the page draws a little
  // after; a window dismissed at once would show no "Success" at all.
  EXPECT_GE(shown["v"].get<double>(), 1000.0) << "the Success showed for too short a moment";
  std::optional<std::size_t> differing;
  EXPECT_TRUE(spin_until([&] {
    const auto after = window->snapshot();
    if (after.has_value()) differing = pixels_differing(*before, *after, box);
    return differing == 0u;
  }, std::chrono::seconds(10))) << "pixels still differing from before the opening: " << differing.value_or(0);
  window->snapshot("progress-window-after");
  EXPECT_EQ(window->eval("await window.__KORV__.invoke('project_close', {}); return true;"), kTrue);
}

// The menu bar and the leak dialog under real pointer and key input: the
// icons and badges are drawn, the menus close on a press elsewhere and on
// Escape, and the dialog's fields read what was typed.
constexpr std::string_view kProjectTrigger = ".menu-trigger[title=\"New / open / close project\"]";
constexpr std::string_view kSettingsTrigger = ".menu-trigger[title=\"Application settings and developer tools\"]";

// Back to the landing screen through the project menu's last item, as the
// user gets there; the menu opens a moment after the click, later under load.
::testing::AssertionResult close_through_project_menu(UiWindow& window, RealInput& input) {
  constexpr std::string_view kCloseItem = ".menu-popup > .menu-item:last-child";
  if (!input.click_at_selector(kProjectTrigger)) return ::testing::AssertionFailure() << "no project menu to click";
  if (auto shown = window.wait_for("document.querySelector('" + std::string(kCloseItem) + "') !== null"); !shown) {
    return shown;
  }
  if (!input.click_at_selector(kCloseItem)) return ::testing::AssertionFailure() << "the menu's last item has gone";
  return window.wait_for("document.querySelector('#root > .landing') !== null", std::chrono::seconds(30));
}

TEST_F(UiWindowTest, MenuBarAndLeakDialogTakeRealInput) {
  RealInput input(*window);
  ASSERT_TRUE(input.available()) << "the display has no XTest extension";
  TempDir dir;
  make_survey_project(dir, 2000);
  ASSERT_TRUE(start_with_project(*window, dir / "project"));
  ASSERT_TRUE(window->wait_for("document.querySelector('[aria-label=\"workflow-leaks\"]')?.disabled === false",
                               std::chrono::seconds(30)));
  ASSERT_TRUE(window->wait_for(kNoProgressWindow, std::chrono::seconds(30)));

  // Drawn, given a few frames on a loaded machine.
  auto drawn = [](const std::string& selector) {
    return spin_until([&] { return window->painted(selector); }, std::chrono::seconds(5));
  };
  const char* const buttons[] = {"workflow-new-sensor", "workflow-new-boundaries", "workflow-qc",
                                 "workflow-lateral", "workflow-wind", "workflow-new-wind",
                                 "workflow-survey-lines", "workflow-leaks", "workflow-new-plume",
                                 "workflow-plume-q", "request-support"};
  for (const char* label : buttons) {
    EXPECT_TRUE(drawn("[aria-label=\"" + std::string(label) + "\"] svg")) << label;
  }
  EXPECT_TRUE(drawn(std::string(kProjectTrigger) + " svg"));
  EXPECT_TRUE(drawn(std::string(kSettingsTrigger) + " svg"));
  for (const char* label : {"workflow-new-sensor", "workflow-new-boundaries", "workflow-new-wind", "workflow-new-plume"}) {
    EXPECT_TRUE(drawn("[aria-label=\"" + std::string(label) + "\"] .workflow-button-add")) << label;
  }
  window->snapshot("menu-bar");

  constexpr std::string_view kMenuOpen = "document.querySelector('[role=\"menu\"]') !== null";
  constexpr std::string_view kMenuClosed = "document.querySelector('[role=\"menu\"]') === null";
  ASSERT_TRUE(input.click_at_selector(kProjectTrigger));
  ASSERT_TRUE(window->wait_for(kMenuOpen));
  window->snapshot("menu-project-open");
  ASSERT_TRUE(input.click("map-view"));
  EXPECT_TRUE(window->wait_for(kMenuClosed));
  ASSERT_TRUE(input.click_at_selector(kSettingsTrigger));
  ASSERT_TRUE(window->wait_for("document.querySelector('[aria-label=\"mcp-server-menu\"]') !== null"));
  ASSERT_TRUE(input.press_key("Escape"));
  EXPECT_TRUE(window->wait_for(kMenuClosed));

  ASSERT_TRUE(input.click("workflow-leaks"));
  ASSERT_TRUE(window->wait_for("document.querySelector('[aria-label=\"leak-detection-dialog\"]') !== null"));
  ASSERT_TRUE(input.click("leak-advanced-toggle"));
  ASSERT_TRUE(window->wait_for("document.querySelector('[aria-label=\"leak-dbscanMinSamples\"]') !== null"));
  window->snapshot("leak-dialog-advanced");
  EXPECT_TRUE(window->painted(".leak-window"));

  ASSERT_TRUE(input.click("leak-dbscanMinSamples"));
  ASSERT_TRUE(input.type_text("2.6"));
  // Keys are still on their way when the call returns: wait until the
  // count field shows the typed value rounded.
  ASSERT_TRUE(window->wait_for("document.querySelector('[aria-label=\"leak-dbscanMinSamples\"]').value === '3'"));
  ASSERT_TRUE(input.click("leak-thresholdPpmM"));
  ASSERT_TRUE(input.press_key("a", {.control = true}));
  ASSERT_TRUE(input.type_text("abc"));
  ASSERT_TRUE(input.press_key("Escape"));
  window->snapshot("leak-dialog-typed");
  EXPECT_EQ(window->eval("return document.querySelector('[aria-label=\"leak-detection-dialog\"]') !== null;"), kTrue);

  ASSERT_TRUE(input.click("leak-run"));
  ASSERT_TRUE(spin_until([] { return !window->sent_arguments("algo_leak_detection").empty(); }));
  const auto runs = window->sent_arguments("algo_leak_detection");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["overrides"], (json::Value{{"dbscanEpsM", 15}, {"dbscanMinSamples", 3}}));
  // The run ends, with a layer or the back end's refusal, and frees the
  // button.
  EXPECT_TRUE(window->wait_for(
      "!document.querySelector('[aria-label=\"leak-run\"]') || document.querySelector('[aria-label=\"leak-run\"]').textContent === 'Run'",
      std::chrono::seconds(30)));
  window->snapshot("leak-dialog-after-run");

  // Back to the landing screen as the user gets there, so that the next
  // case starts from a page without a project.
  if (window->wait_for("document.querySelector('.leak-window') !== null", std::chrono::milliseconds(100))) {
    ASSERT_TRUE(input.click_at_selector(".leak-window .modal-footer button:first-child"));
  }
  EXPECT_TRUE(close_through_project_menu(*window, input));
}

constexpr std::string_view kMapLoaded =
    "document.querySelector('[aria-label=\"map-view\"]')?.map?.isStyleLoaded() === true";

// Waits for the labelled element and clicks it.
bool click_when_shown(UiWindow& window, const std::string& label) {
  return window.wait_for("document.querySelector('[aria-label=\"" + label + "\"]')") && window.click(label);
}

// A new project's first survey: "Add Sensor Data…", the layer's name, the
// picked file, the sensor-type window with the detected sensor's picture,
// and the batch through to its points on the map.
TEST_F(UiWindowTest, NewProjectGoesOnToItsFirstSurvey) {
  TempDir dir;
  const auto csv = dir / "flight-1.csv";
  write_sensor_csv(csv, 2000, 11);
  ASSERT_TRUE(window->wait_for("document.querySelector('.landing-card') && !document.querySelector('.modal-window')"));

  ASSERT_TRUE(window->click("landing-new-project"));
  window->desktop().answer_next(std::vector<std::string>{(dir / "project").string()});
  ASSERT_TRUE(click_when_shown(*window, "confirm-ok"));
  ASSERT_TRUE(window->wait_for(
      "document.querySelector('[aria-label=\"confirm-ok\"]')?.textContent === 'Add Sensor Data\u2026'"));
  ASSERT_TRUE(window->wait_for(kNoProgressWindow));
  ASSERT_TRUE(window->click("confirm-ok"));
  ASSERT_TRUE(window->wait_for(
      "document.querySelector('[aria-label=\"prompt-input\"]')?.value === 'Sensor 1'"));
  window->desktop().answer_next(std::vector<std::string>{csv.string()});
  ASSERT_TRUE(window->click("prompt-ok"));

  ASSERT_TRUE(window->wait_for(
      "[...document.querySelectorAll('.sensor-type-window img')].some(image => image.complete && image.naturalWidth > 0)"));
  EXPECT_EQ(window->eval("return document.querySelector('[aria-label=\"sensor-type-detected\"]').textContent;"),
            (json::Value{{"ok", true}, {"v", std::string("Detected: ") + kPlusTemplate}}));
  EXPECT_EQ(window->eval("return document.querySelector('[aria-label=\"sensor-type-tdlas\"]').checked;"), kTrue);
  window->snapshot("sensor-type-window");
  EXPECT_TRUE(window->painted(".sensor-type-picture"));
  const auto requests = window->desktop().dialog_requests();
  ASSERT_GE(requests.size(), 2u);
  EXPECT_TRUE(requests.back().multiple);
  ASSERT_EQ(requests.back().filters.size(), 1u);
  EXPECT_EQ(requests.back().filters[0].extensions, std::vector<std::string>{"csv"});

  ASSERT_TRUE(window->click("sensor-type-ok"));
  ASSERT_TRUE(window->wait_for("document.querySelector('[aria-label=\"progress-success\"]')", std::chrono::seconds(60)));
  window->snapshot("first-survey-ingested");
  EXPECT_EQ(window->eval(R"(
    const [layer] = await window.__KORV__.invoke("layer_list", {});
    return [layer.name, layer.rowCount, layer.sensorType];)"),
            (json::Value{{"ok", true}, {"v", json::Value::array({"Sensor 1", 2000, "tdlas"})}}));
  ASSERT_TRUE(window->wait_for(kMapLoaded, std::chrono::seconds(60)));
  ASSERT_TRUE(window->wait_for("document.querySelector('[aria-label=\"map-view\"]').map.getZoom() > 14",
                               std::chrono::seconds(30)));
  ASSERT_TRUE(window->wait_for(R"(
    (() => {
      const map = document.querySelector('[aria-label="map-view"]').map;
      return map.getLayer("layer-1-sensor") && map.queryRenderedFeatures({layers: ["layer-1-sensor"]}).length > 100;
    })())",
                               std::chrono::seconds(60)));
  // The data's box on screen, in device pixels.
  const json::Value found = window->eval(R"(
    const map = document.querySelector('[aria-label="map-view"]').map;
    const box = await window.__KORV__.invoke("layer_bbox", {layerId: 1});
    const canvas = map.getCanvas().getBoundingClientRect();
    const low = map.project([box.minLon, box.minLat]), high = map.project([box.maxLon, box.maxLat]);
    const scale = window.devicePixelRatio;
    return [canvas.left + low.x, canvas.top + high.y, canvas.left + high.x, canvas.top + low.y]
        .map((v) => Math.round(v * scale));)");
  ASSERT_TRUE(found.contains("v")) << json::to_text(found);
  const json::Value data_box = found["v"];
  // Strongly coloured pixels over the data, counted in hue sectors of 60
  // degrees: the rainbow palette fills several.
  // The box's far edges hold data too.
  PixelBox over_data = pixel_box(data_box);
  over_data.right += 1;
  over_data.bottom += 1;
  auto rainbow_sectors = [&](const Snapshot& shot) {
    std::array<std::size_t, 6> sectors{};
    for_each_pixel(shot, over_data, [&](int x, int y) {
      const auto [r, g, b] = channels(shot.rgb(x, y));
      const int high = std::max({r, g, b}), low = std::min({r, g, b});
      if (high - low < 90) return;
      const double span = high - low;
      double hue = high == r ? (g - b) / span : high == g ? 2 + (b - r) / span : 4 + (r - g) / span;
      hue = std::fmod(hue * 60 + 360, 360);
      ++sectors[static_cast<std::size_t>(hue / 60) % 6];
    });
    return static_cast<std::size_t>(std::count_if(sectors.begin(), sectors.end(), [](std::size_t n) { return n >= 20; }));
  };
  EXPECT_TRUE(spin_until([&] {
    const auto shot = window->snapshot();
    return shot.has_value() && rainbow_sectors(*shot) >= 3;
  }, std::chrono::seconds(40))) << "the points were never painted in the rainbow colours";
  window->snapshot("first-survey-map");

  for (const std::string& request : proxy->requests()) {
    if (request.find("127.0.0.1") != std::string::npos || request.find("example.org") != std::string::npos) continue;
    EXPECT_TRUE(request.find("tile.openstreetmap.org") != std::string::npos || request.find("google.com") != std::string::npos)
        << request;
  }
  // Closed behind the page's back, so the page starts again on the landing screen.
  EXPECT_EQ(window->eval("await window.__KORV__.invoke('project_close', {}); return true;"), kTrue);
  ASSERT_TRUE(reload_page(*window));
  ASSERT_TRUE(window->wait_for("document.querySelector('.landing-card')", std::chrono::seconds(30)));
}

// A pixel whose every channel is below 110.
bool dark(std::uint32_t rgb) {
  const auto [r, g, b] = channels(rgb);
  return r < 110 && g < 110 && b < 110;
}

// A wind tripod and a CSV that no template knows, added the way a user
// does in a project with one sensor layer: "+ New layer" for wind with the
// options window and its clipping preselected, then a sensor layer's "Add
// files…" with the manual column mapping. Real pointer and key input.
TEST_F(UiWindowTest, WindFilesAndAnUnknownCsvGoInThroughTheirWindows) {
  RealInput input(*window);
  ASSERT_TRUE(input.available()) << "the display has no XTest extension";
  TempDir dir;
  make_survey_project(dir, 2000);
  // The survey runs from 08:00:00 to 08:03:19.9; the tripod stands 300 m
  // north of it, away from its points, and reads inside that time.
  const auto tripod = dir / "tripod.csv";
  {
    std::ofstream out(tripod, std::ios::binary);
    out << "tripod_id,latitude,longitude,height,UTC_timestamp,wind_speed,wind_direction\n"
           "char,deg,deg,m,utc,m/s,deg\n";
    for (int row = 0; row < 6; ++row) {
      out << "T1,48.1030,11.0040,10,2024-03-05 08:01:" << row << "0," << 5 + row << "," << 200 + row * 10 << "\n";
    }
  }
  const auto unknown = dir / "unknown.csv";
  {
    std::ofstream out(unknown, std::ios::binary);
    out << "Lat,Lon,Timestamp,CH4 (ppm)\n";
    char line[96];
    for (int row = 0; row < 90; ++row) {
      std::snprintf(line, sizeof line, "48.100200,%.6f,2024-03-05 09:%02d:%02d,%d\n", 11.0 + row * 2e-5, row / 60,
                    row % 60, 3 + row % 20);
      out << line;
    }
  }
  ASSERT_TRUE(start_with_project(*window, dir / "project"));
  ASSERT_TRUE(window->wait_for(kMapLoaded, std::chrono::seconds(60)));
  ASSERT_TRUE(window->wait_for(kNoProgressWindow, std::chrono::seconds(30)));
  ASSERT_TRUE(window->wait_for("document.querySelector('[aria-label=\"new-wind-layer\"]')"));

  // The map over the tripod's place, settled; the box around it in device pixels.
  auto tripod_box = [] {
    const json::Value found = window->eval(R"(
      const map = document.querySelector('[aria-label="map-view"]').map;
      map.jumpTo({center: [11.0040, 48.1030], zoom: 16});
      await Promise.race([new Promise((resolve) => map.once("idle", resolve)), new Promise((resolve) => setTimeout(resolve, 5000))]);
      for (let frame = 0; frame < 2; frame += 1) await new Promise((resolve) => requestAnimationFrame(resolve));
      const canvas = map.getCanvas().getBoundingClientRect();
      const point = map.project([11.0040, 48.1030]);
      const scale = window.devicePixelRatio;
      return [point.x - 40, point.y - 40, point.x + 40, point.y + 40]
          .map((v, i) => Math.round((v + (i % 2 === 0 ? canvas.left : canvas.top)) * scale));)");
    return found.contains("v") ? found["v"] : json::Value();
  };
  const json::Value empty_box = tripod_box();
  ASSERT_TRUE(empty_box.is_array());
  const auto before = window->snapshot("wind-before");
  ASSERT_TRUE(before.has_value());
  EXPECT_EQ(pixels_where(*before, pixel_box(empty_box), dark), 0u);

  ASSERT_TRUE(input.click("new-wind-layer"));
  ASSERT_TRUE(window->wait_for("document.querySelector('[aria-label=\"prompt-input\"]')?.value === 'Wind 1'"));
  window->desktop().answer_next(std::vector<std::string>{tripod.string()});
  ASSERT_TRUE(input.click("prompt-ok"));
  ASSERT_TRUE(window->wait_for("document.querySelector('[aria-label=\"wind-ingest-dialog\"]')"));
  EXPECT_TRUE(spin_until([] { return window->painted("[aria-label=\"wind-ingest-dialog\"]"); }, std::chrono::seconds(5)));
  EXPECT_EQ(window->eval(R"(
    const clip = [...document.querySelectorAll('[aria-label="wind-ingest-dialog"] label')]
        .find((label) => label.textContent === "Clip to flight time window").querySelector("input");
    // The locale's grouping; the window's "C" is no language tag.
    let rows;
    try { rows = new Intl.NumberFormat(navigator.language).format(2000); } catch { rows = new Intl.NumberFormat().format(2000); }
    const chosen = document.querySelector('[aria-label="wind-ingest-sensor-layer"]').selectedOptions[0].textContent;
    return [clip.checked, chosen === `Survey (${rows} rows)`];)"),
            (json::Value{{"ok", true}, {"v", json::Value::array({true, true})}}));
  window->snapshot("wind-options");
  ASSERT_TRUE(input.click("wind-ingest-run"));
  ASSERT_TRUE(window->wait_for("!document.querySelector('[aria-label=\"wind-ingest-dialog\"]')", std::chrono::seconds(30)));
  const auto runs = window->sent_arguments("ingest_csv_wind");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["templateName"], json::Value("E2 anemometer (tripod CSV)"));
  EXPECT_TRUE(runs[0]["options"]["clipTsMinMs"].is_number());

  std::size_t darks = 0;
  EXPECT_TRUE(spin_until([&] {
    const json::Value box = tripod_box();
    const auto shot = window->snapshot();
    darks = shot && box.is_array() ? pixels_where(*shot, pixel_box(box), dark) : 0;
    return darks >= 50;
  }, std::chrono::seconds(40))) << "dark pixels over the tripod: " << darks;
  window->snapshot("wind-arrows");

  // An unknown CSV through "Add files…" of an empty sensor layer (the
  // survey's layer takes only files of its own template), found with the
  // panel's refresh.
  const json::Value made = window->eval(R"(return (await window.__KORV__.invoke("layer_create", {name: "Unknown", kind: "sensor"})).id;)");
  ASSERT_TRUE(made.contains("v")) << json::to_text(made);
  const std::string sensor = std::to_string(made["v"].get<int>());
  // The run's "Success" window covers the panel until it goes by itself.
  ASSERT_TRUE(window->wait_for(kNoProgressWindow, std::chrono::seconds(30)));
  ASSERT_TRUE(input.click("layers-refresh"));
  ASSERT_TRUE(window->wait_for("document.querySelector('[aria-label=\"kebab-" + sensor + "\"]')"));
  ASSERT_TRUE(input.click("kebab-" + sensor));
  ASSERT_TRUE(window->wait_for("document.querySelector('[aria-label=\"add-files-" + sensor + "\"]')"));
  window->desktop().answer_next(std::vector<std::string>{unknown.string()});
  ASSERT_TRUE(input.click("add-files-" + sensor));
  ASSERT_TRUE(window->wait_for("document.querySelector('[aria-label=\"manual-mapping-wizard\"]')", std::chrono::seconds(30)));
  EXPECT_TRUE(spin_until([] { return window->painted("[aria-label=\"manual-mapping-wizard\"]"); }, std::chrono::seconds(5)));
  EXPECT_EQ(window->eval(R"(
    const chosen = (slot) => document.querySelector(`[aria-label="slot-${slot}"]`).value;
    return ["latitude", "longitude", "date", "time", "primaryvaluemethane"].map(chosen);)"),
            (json::Value{{"ok", true}, {"v", json::Value::array({"Lat", "Lon", "Timestamp", "Timestamp", "CH4 (ppm)"})}}));
  window->snapshot("wizard");

  // The batch stopped at the file the wizard took over; its window lies
  // above the wizard until closed.
  ASSERT_TRUE(window->wait_for("document.querySelector('[aria-label=\"progress-error\"]')"));
  ASSERT_TRUE(input.click_at_selector("[aria-label^=\"progress-close-\"]"));
  ASSERT_TRUE(window->wait_for(kNoProgressWindow));
  // The stamp holds date and time in one cell.
  ASSERT_TRUE(input.click("slot-date-format"));
  ASSERT_TRUE(input.press_key("a", {.control = true}));
  // Each field is left only once its last key arrived: on a loaded
  // machine keys can still be on their way when the next click lands.
  ASSERT_TRUE(input.type_text("yyyy-MM-dd HH:mm:ss"));
  ASSERT_TRUE(window->wait_for("document.querySelector('[aria-label=\"slot-date-format\"]').value === 'yyyy-MM-dd HH:mm:ss'"));
  ASSERT_TRUE(input.click("save-as-template-name"));
  ASSERT_TRUE(input.type_text("Survey B"));
  ASSERT_TRUE(window->wait_for("document.querySelector('[aria-label=\"save-as-template-name\"]').value === 'Survey B'"));
  window->snapshot("wizard-typed");
  ASSERT_TRUE(input.click("run-manual-ingest"));
  ASSERT_TRUE(window->wait_for("!document.querySelector('[aria-label=\"manual-mapping-wizard\"]')", std::chrono::seconds(30)));
  const auto manual = window->sent_arguments("ingest_csv_manual");
  ASSERT_EQ(manual.size(), 1u);
  EXPECT_EQ(manual[0]["args"]["saveAsTemplate"], json::Value("Survey B"));
  EXPECT_EQ(manual[0]["args"]["mapping"]["date"]["format"], json::Value("yyyy-MM-dd HH:mm:ss"));

  if (!window->wait_for("document.querySelector('[aria-label=\"files-" + sensor + "\"]')", std::chrono::milliseconds(500))) {
    ASSERT_TRUE(input.click("expand-" + sensor));
  }
  EXPECT_TRUE(window->wait_for("document.querySelector('[aria-label=\"file-" + sensor +
                               "-1\"]')?.textContent === '#1unknown.csv90'"))
      << json::to_text(window->eval("return document.querySelector('[aria-label=\"files-" + sensor + "\"]')?.textContent;"));
  window->snapshot("wizard-ingested");
  EXPECT_EQ(window->eval("await window.__KORV__.invoke('project_close', {}); return true;"), kTrue);
  ASSERT_TRUE(reload_page(*window));
  ASSERT_TRUE(window->wait_for("document.querySelector('.landing-card')", std::chrono::seconds(30)));
}

// The map of an open project in the real web view: WebGL2, the basemap
// (refused by the proxy, so drawn over a blank background), a vector tile
// through the korv scheme and a label whose glyphs come from the page's
// own origin. Reloads the page, so it runs last.
TEST_F(UiWindowTest, MapDrawsTilesAndLabelsInTheWindow) {
  TempDir dir;
  make_survey_project(dir, 2000);
  ASSERT_TRUE(start_with_project(*window, dir / "project"));
  ASSERT_TRUE(window->wait_for(kMapLoaded, std::chrono::seconds(60)))
      << json::to_text(window->eval("return document.getElementById('root').innerHTML;"));
  // Fitted to the survey's rows, which lie far from the first view.
  ASSERT_TRUE(window->wait_for("document.querySelector('[aria-label=\"map-view\"]').map.getZoom() > 10",
                               std::chrono::seconds(30)));
  // Idle, or as settled as refused basemap tiles let it get; then two
  // frames, so that what was drawn is on screen for the snapshot.
  ASSERT_TRUE(window->run_script(R"(
    window.mapSettled = async (map) => {
      await Promise.race([new Promise((resolve) => map.once("idle", resolve)),
                          new Promise((resolve) => setTimeout(resolve, 5000))]);
      for (let frame = 0; frame < 2; frame += 1) await new Promise((resolve) => requestAnimationFrame(resolve));
    };)"));

  const json::Value map = window->eval(R"(
    const map = document.querySelector('[aria-label="map-view"]').map;
    return {webgl2: map.painter.context.gl instanceof WebGL2RenderingContext, osm: map.getSource("osm") !== undefined};)");
  EXPECT_EQ(map, (json::Value{{"ok", true}, {"v", {{"webgl2", true}, {"osm", true}}}}));

  // The tile over the middle of the data, at the address the map builds.
  const json::Value tile = window->eval(R"(
    const [layer] = await window.__KORV__.invoke("layer_list", {});
    const box = await window.__KORV__.invoke("layer_bbox", {layerId: layer.id});
    const lon = (box.minLon + box.maxLon) / 2, lat = (box.minLat + box.maxLat) / 2;
    const n = 2 ** 14, rad = lat * Math.PI / 180;
    const x = Math.floor((lon + 180) / 360 * n);
    const y = Math.floor((1 - Math.log(Math.tan(rad) + 1 / Math.cos(rad)) / Math.PI) / 2 * n);
    const response = await fetch(`korv://tile/${layer.id}/value/14/${x}/${y}.mvt?k=r0`);
    const bytes = (await response.arrayBuffer()).byteLength;
    window.siteA = [lon, lat];
    return {status: response.status, type: response.headers.get("Content-Type"), data: bytes > 0};)");
  EXPECT_EQ(tile, (json::Value{{"ok", true},
                               {"v", {{"status", 200}, {"type", "application/vnd.mapbox-vector-tile"}, {"data", true}}}}));

  ASSERT_EQ(window->eval(R"(
    const map = document.querySelector('[aria-label="map-view"]').map;
    map.jumpTo({center: window.siteA, zoom: 15});
    await window.mapSettled(map);
    return true;)"),
            kTrue);
  const auto before = window->snapshot("map-window-before-label");
  ASSERT_TRUE(before.has_value());

  const json::Value label = window->eval(R"(
    const map = document.querySelector('[aria-label="map-view"]').map;
    const asked = [];
    const fetchBefore = window.fetch;
    window.fetch = (input, init) => { asked.push(new URL(input instanceof Request ? input.url : String(input), location.href).href); return fetchBefore(input, init); };
    map.addSource("glyph-probe", {type: "geojson", data: {type: "Feature", properties: {name: "Site A"},
                                                        geometry: {type: "Point", coordinates: window.siteA}}});
    map.addLayer({id: "glyph-probe-label", type: "symbol", source: "glyph-probe",
                  layout: {"text-field": ["get", "name"], "text-font": ["Open Sans Bold"], "text-size": 13}});
    await window.mapSettled(map);
    window.fetch = fetchBefore;
    const point = map.project(window.siteA);
    const canvas = map.getCanvas().getBoundingClientRect();
    const scale = window.devicePixelRatio;
    const box = [canvas.left + point.x - 40, canvas.top + point.y - 20, canvas.left + point.x + 40, canvas.top + point.y + 20];
    return {rendered: map.queryRenderedFeatures({layers: ["glyph-probe-label"]}).length > 0,
            glyphs: asked.filter((url) => url.includes("/glyphs/")),
            box: box.map((v) => Math.round(v * scale))};)");
  ASSERT_TRUE(label.contains("v")) << json::to_text(label);
  EXPECT_EQ(label["v"]["rendered"], json::Value(true));
  EXPECT_EQ(label["v"]["glyphs"], json::Value::array({"korv-app://localhost/glyphs/Open%20Sans%20Bold/0-255.pbf"}));

  // The web view shows a frame of the map's canvas a while after the map
  // drew it; under load that can take more than a few frames.
  EXPECT_TRUE(spin_until([&] {
    const auto shot = window->snapshot();
    return shot.has_value() && pixels_differing(*before, *shot, label["v"]["box"]) > 0;
  }, std::chrono::seconds(40))) << "the label's box was never painted";
  window->snapshot("map-window");
  EXPECT_TRUE(window->painted(".basemap-switcher"));
  EXPECT_TRUE(window->painted(".map-palette-control"));

  for (const std::string& request : proxy->requests()) {
    if (request.find("127.0.0.1") != std::string::npos || request.find("example.org") != std::string::npos) continue;
    EXPECT_TRUE(request.find("tile.openstreetmap.org") != std::string::npos || request.find("google.com") != std::string::npos)
        << request;
  }
  EXPECT_EQ(window->eval("await window.__KORV__.invoke('project_close', {}); return true;"), kTrue);
}

// The project of a new user in the real window: two sensor layers, a wind
// tripod, the site's outline with its label, and empty leaks and plumes
// layers. The points come only as tiles the map's workers fetch through
// the korv scheme. Reloads the page, so it runs after the other map case.
TEST_F(UiWindowTest, ProjectLayersDrawInTheWindow) {
  TempDir dir;
  write_sensor_csv(dir / "low.csv", 3000, 11);
  write_sensor_csv(dir / "high.csv", 3000, 12);
  {
    std::ofstream tripod(dir / "tripod.csv", std::ios::binary);
    tripod << "tripod_id,latitude,longitude,height,UTC_timestamp,wind_speed,wind_direction\n"
              "char,deg,deg,m,utc,m/s,deg\n";
    for (int minute = 0; minute < 6; ++minute) {
      tripod << "T1,48.1012,11.0012,10,2024-03-05 08:0" << minute << ":00," << 4 + minute << ",2" << minute << "0\n";
    }
    std::ofstream kml(dir / "site.kml", std::ios::binary);
    kml << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<kml xmlns=\"http://www.opengis.net/kml/2.2\"><Document>"
           "<Placemark><name>Site A</name><Polygon><outerBoundaryIs><LinearRing><coordinates>"
           "10.9990,48.0995 11.0088,48.0995 11.0088,48.1025 10.9990,48.1025 10.9990,48.0995"
           "</coordinates></LinearRing></outerBoundaryIs></Polygon></Placemark></Document></kml>\n";
  }
  const auto quoted = [&](const char* name) { return json::to_text(json::Value((dir / name).string())); };
  const std::string make = "const k = window.__KORV__;"
                           "await k.invoke('tos_accept', {}); await k.invoke('onboarding_mark_seen', {});"
                           "await k.invoke('project_new', {path: " + quoted("project") + "});"
                           "const layer = async (kind, name) => (await k.invoke('layer_create', {name, kind})).id;"
                           "const plus = 'Pergam Falcon Plus (position CSV)';"
                           "const low = await layer('sensor', 'Low');"
                           "await k.invoke('ingest_csv', {layerId: low, path: " + quoted("low.csv") +
                           ", templateName: plus, prewarm: false});"
                           "const high = await layer('sensor', 'High');"
                           "await k.invoke('ingest_csv', {layerId: high, path: " + quoted("high.csv") +
                           ", templateName: plus, prewarm: false});"
                           "const wind = await layer('wind', 'Tripod');"
                           "await k.invoke('ingest_csv_wind', {layerId: wind, paths: [" + quoted("tripod.csv") +
                           "], templateName: 'E2 anemometer (tripod CSV)', options: {clipTsMinMs: null, "
                           "clipTsMaxMs: null, averageSingle: false, moveToLat: null, moveToLon: null}});"
                           "const sites = await layer('boundaries', 'Sites');"
                           "await k.invoke('kml_import', {layerId: sites, path: " + quoted("site.kml") + "});"
                           "await k.invoke('layer_set_annotation_visible', {layerId: sites, visible: true});"
                           "await layer('leaks', 'Leaks'); await layer('plumes', 'Plumes');"
                           "return {high, sites};";
  const json::Value made = window->eval(make);
  ASSERT_TRUE(made.contains("v")) << json::to_text(made);
  ASSERT_TRUE(reload_page(*window));
  ASSERT_TRUE(window->wait_for(kMapLoaded, std::chrono::seconds(60)));
  ASSERT_TRUE(window->wait_for("document.querySelector('[aria-label=\"layer-" +
                                   std::to_string(made["v"]["sites"].get<int>()) + "\"]') !== null",
                               std::chrono::seconds(30)));

  // Over the survey at z16, once settled: boxes in device pixels of the
  // survey's middle (its rows lie between 48.1 and 48.1008) and of the
  // outline's top edge.
  const json::Value view = window->eval(R"(
    const map = document.querySelector('[aria-label="map-view"]').map;
    map.jumpTo({center: [11.0039, 48.1006], zoom: 16});
    const settled = () => new Promise((resolve) => {
      const check = () => (map.loaded() && map.areTilesLoaded() ? resolve() : map.once("idle", check));
      map.once("idle", check);
      map.triggerRepaint();
    });
    await Promise.race([settled(), new Promise((resolve) => setTimeout(resolve, 12000))]);
    for (let frame = 0; frame < 2; frame += 1) await new Promise((resolve) => requestAnimationFrame(resolve));
    const canvas = map.getCanvas().getBoundingClientRect();
    const scale = window.devicePixelRatio;
    const at = ([lon, lat]) => { const p = map.project([lon, lat]); return [(canvas.left + p.x) * scale, (canvas.top + p.y) * scale]; };
    const [left, top] = at([11.001, 48.1006]);
    const [right, bottom] = at([11.006, 48.1001]);
    const [edgeLeft, edgeY] = at([10.9995, 48.1025]);
    const [edgeRight] = at([11.0083, 48.1025]);
    const rendered = (id) => map.queryRenderedFeatures({layers: [id]}).length;
    return {survey: [left, top, right, bottom].map(Math.round), edge: [edgeLeft, edgeY, edgeRight].map(Math.round),
            points: rendered(`layer-${)" + std::to_string(made["v"]["high"].get<int>()) + R"(}-sensor`),
            label: rendered(`layer-${)" + std::to_string(made["v"]["sites"].get<int>()) + R"(}-bound-label`)};)");
  ASSERT_TRUE(view.contains("v")) << json::to_text(view);
  EXPECT_GT(view["v"]["points"].get<int>(), 0);
  EXPECT_GT(view["v"]["label"].get<int>(), 0);

  // Rainbow points: both its blue and its warm ends inside the survey; the
  // outline's blue along the site's top edge.
  std::size_t blues = 0;
  std::size_t warms = 0;
  std::size_t outline = 0;
  EXPECT_TRUE(spin_until([&] {
    const auto shot = window->snapshot();
    if (!shot) return false;
    const PixelBox survey = pixel_box(view["v"]["survey"]);
    blues = pixels_where(*shot, survey, [](std::uint32_t rgb) { return channels(rgb).b > channels(rgb).r + 80; });
    warms = pixels_where(*shot, survey, [](std::uint32_t rgb) { return channels(rgb).r > channels(rgb).b + 80; });
    // Three pixels either side of the edge's row.
    const auto& edge = view["v"]["edge"];
    const int edge_y = edge[1].get<int>();
    const PixelBox along_edge{edge[0].get<int>(), edge_y - 3, edge[2].get<int>(), edge_y + 4};
    outline = pixels_where(*shot, along_edge, [](std::uint32_t rgb) {
      const auto [r, g, b] = channels(rgb);
      return std::abs(r - 0x1d) + std::abs(g - 0x4e) + std::abs(b - 0xd8) < 90;
    });
    return blues > 50 && warms > 50 && outline > 50;
  }, std::chrono::seconds(40))) << "blue points " << blues << ", warm points " << warms << ", outline " << outline;
  window->snapshot("project-layers");
  EXPECT_TRUE(window->painted(".layers-panel"));
  EXPECT_EQ(window->eval("await window.__KORV__.invoke('project_close', {}); return true;"), kTrue);
}

// The lateral correction from the menu bar under real input: the run
// writes its layer and the window stays open on the run's figures.
TEST_F(UiWindowTest, LateralCorrectionShowsItsFiguresUnderRealInput) {
  RealInput input(*window);
  ASSERT_TRUE(input.available()) << "the display has no XTest extension";
  TempDir dir;
  make_survey_project(dir, 800);
  ASSERT_TRUE(start_with_project(*window, dir / "project"));
  ASSERT_TRUE(window->wait_for(
      "[...document.querySelectorAll('.layer-name')].map(node => node.textContent).join('|') === 'Survey' && "
      "document.querySelector('[aria-label=\"workflow-lateral\"]')?.disabled === false",
      std::chrono::seconds(30)));
  ASSERT_TRUE(window->wait_for(kNoProgressWindow, std::chrono::seconds(30)));

  ASSERT_TRUE(input.click("workflow-lateral"));
  ASSERT_TRUE(window->wait_for("document.querySelector('[aria-label=\"lateral-correction-dialog\"]') !== null",
                               std::chrono::seconds(30)));
  ASSERT_TRUE(input.press_key("Escape"));
  EXPECT_EQ(window->eval("return document.querySelector('[aria-label=\"lateral-correction-dialog\"]') !== null;"), kTrue);
  ASSERT_TRUE(input.click("lateral-run"));
  ASSERT_TRUE(window->wait_for("document.querySelector('[aria-label=\"lateral-result\"]') !== null",
                               std::chrono::seconds(60)))
      << json::to_text(window->eval(
             "return document.querySelector('[aria-label=\"lateral-error\"]')?.textContent ?? null;"));
  // The progress window says its "Success" over the dialog for a moment.
  ASSERT_TRUE(window->wait_for(kNoProgressWindow, std::chrono::seconds(30)));
  EXPECT_TRUE(spin_until([] { return window->painted("[aria-label=\"lateral-result\"]"); }, std::chrono::seconds(30)))
      << "the figures were never painted";
  window->snapshot("lateral-dialog-result");
  const json::Value text = window->eval("return document.querySelector('[aria-label=\"lateral-result\"]').textContent;");
  ASSERT_TRUE(text.contains("v")) << json::to_text(text);
  EXPECT_THAT(text["v"].get<std::string>(), HasSubstr("Corrected 800 rows. Mean shift "));
  const auto runs = window->sent_arguments("algo_lateral_correction");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0], (json::Value{{"sourceLayerId", 1}, {"outputLayerName", "Survey_corrected"}, {"skipInvalid", true}}));
  EXPECT_TRUE(window->wait_for(
      "[...document.querySelectorAll('.layer-name')].some(node => node.textContent === 'Survey_corrected')",
      std::chrono::seconds(30)));

  ASSERT_TRUE(input.click_at_selector(".leak-window .modal-footer button:first-child"));
  ASSERT_TRUE(window->wait_for("document.querySelector('[aria-label=\"lateral-correction-dialog\"]') === null",
                               std::chrono::seconds(30)));
  EXPECT_TRUE(close_through_project_menu(*window, input));
}

// The QC report and moving files under real pointer and key input, on a
// column-sensor layer "flight" of two files: the report is drawn and its
// PDF written where the save dialog answered, and one file moved to a new
// layer takes its rows along.
TEST_F(UiWindowTest, QcReportAndMoveFilesTakeRealInput) {
  RealInput input(*window);
  ASSERT_TRUE(input.available()) << "the display has no XTest extension";
  TempDir dir;
  write_sensor_csv(dir / "first.csv", 1200, 21);
  write_sensor_csv(dir / "second.csv", 800, 22);
  const auto quoted = [&](const char* name) { return json::to_text(json::Value((dir / name).string())); };
  const std::string make = "const k = window.__KORV__;"
                           "await k.invoke('tos_accept', {}); await k.invoke('onboarding_mark_seen', {});"
                           "await k.invoke('project_new', {path: " + quoted("project") + "});"
                           "const id = (await k.invoke('layer_create', {name: 'flight', kind: 'sensor'})).id;"
                           "await k.invoke('layer_set_sensor_type', {layerId: id, sensorType: 'tdlas'});"
                           "for (const path of [" + quoted("first.csv") + ", " + quoted("second.csv") + "]) {"
                           "  await k.invoke('ingest_csv', {layerId: id, path, templateName: "
                           "'Pergam Falcon Plus (position CSV)', prewarm: false}); }"
                           "return id;";
  const json::Value made = window->eval(make);
  ASSERT_TRUE(made.contains("v")) << json::to_text(made);
  const std::string id = std::to_string(made["v"].get<int>());
  ASSERT_TRUE(reload_page(*window));
  ASSERT_TRUE(window->wait_for("document.querySelector('[aria-label=\"workflow-qc\"]')?.disabled === false",
                               std::chrono::seconds(30)));
  ASSERT_TRUE(window->wait_for(kNoProgressWindow, std::chrono::seconds(30)));
  ASSERT_TRUE(spin_until([] { return window->painted("[aria-label=\"workflow-qc\"] svg"); }, std::chrono::seconds(10)));

  ASSERT_TRUE(input.click("workflow-qc"));
  ASSERT_TRUE(window->wait_for("document.querySelector('[aria-label=\"qc-dialog\"]') !== null"));
  ASSERT_TRUE(input.click("qc-run"));
  ASSERT_TRUE(window->wait_for("document.querySelector('[aria-label=\"qc-report\"]') !== null", std::chrono::seconds(60)));
  EXPECT_TRUE(spin_until([] { return window->painted("[aria-label=\"qc-report\"]"); }, std::chrono::seconds(5)));
  window->snapshot("qc-report");
  // The progress window lies over the dialog until it goes by itself.
  ASSERT_TRUE(window->wait_for(kNoProgressWindow, std::chrono::seconds(30)));

  const auto pdf = dir / "flight_qc.pdf";
  window->desktop().answer_next(std::vector<std::string>{pdf.string()});
  ASSERT_TRUE(input.click("qc-export-pdf"));
  ASSERT_TRUE(spin_until([] { return !window->sent_arguments("qc_export_pdf").empty(); }));
  // The button reads "Export PDF" again only once its "Exporting…" has been
  // drawn and gone, which may come after a first look: the file, written
  // whole under its name, or the error line says the export has answered.
  const auto answered = [&] {
    return std::filesystem::exists(pdf) ||
           window->eval("return document.querySelector('[aria-label=\"qc-export-error\"]') !== null;") == kTrue;
  };
  ASSERT_TRUE(spin_until(answered, std::chrono::seconds(60))) << "neither " << pdf << " nor an export error came";
  ASSERT_TRUE(window->wait_for("document.querySelector('[aria-label=\"qc-export-pdf\"]')?.textContent === 'Export PDF'",
                               std::chrono::seconds(60)));
  EXPECT_EQ(window->eval("return document.querySelector('[aria-label=\"qc-export-error\"]') === null;"), kTrue);
  const auto requests = window->desktop().dialog_requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().kind, DialogRequest::Kind::Save);
  EXPECT_EQ(requests.back().default_path, std::optional<std::string>("flight_qc.pdf"));
  EXPECT_EQ(read_file(pdf).substr(0, 5), "%PDF-");
  ASSERT_TRUE(input.click_at_selector("[aria-label=\"qc-dialog\"] .modal-footer button:nth-child(3)"));
  ASSERT_TRUE(window->wait_for("document.querySelector('[aria-label=\"qc-dialog\"]') === null"));

  // One file chosen in the layer's list, then its menu's entry.
  ASSERT_TRUE(input.click("expand-" + id));
  ASSERT_TRUE(window->wait_for("document.querySelector('[aria-label^=\"select-file-" + id + "-\"]') !== null"));
  ASSERT_TRUE(input.click_at_selector("[aria-label^=\"select-file-" + id + "-\"]"));
  ASSERT_TRUE(input.click("kebab-" + id));
  ASSERT_TRUE(window->wait_for("document.querySelector('[aria-label=\"move-files-" + id + "\"]')?.textContent === "
                               "'Move 1 file to layer\u2026'"));
  ASSERT_TRUE(input.click("move-files-" + id));
  ASSERT_TRUE(window->wait_for("document.querySelector('[aria-label=\"move-files-dialog\"]') !== null"));
  ASSERT_TRUE(input.click("move-new-layer-name"));
  ASSERT_TRUE(window->wait_for("document.activeElement?.getAttribute('aria-label') === 'move-new-layer-name'"));
  ASSERT_TRUE(input.type_text("flight-archive"));
  ASSERT_TRUE(window->wait_for("document.querySelector('[aria-label=\"move-new-layer-name\"]').value === 'flight-archive'"))
      << json::to_text(window->eval("return document.querySelector('[aria-label=\"move-new-layer-name\"]').value;"));
  window->snapshot("move-files-typed");
  ASSERT_TRUE(input.click("move-files-apply"));
  ASSERT_TRUE(window->wait_for("document.querySelector('[aria-label=\"move-files-dialog\"]') === null",
                               std::chrono::seconds(60)));
  ASSERT_TRUE(window->wait_for(kNoProgressWindow, std::chrono::seconds(30)));
  const std::string counts =
      "const names = [...document.querySelectorAll('[aria-label=\"layer-group-sensor\"] .layer-name')]"
      "  .map((node) => node.textContent);"
      "const layers = await window.__KORV__.invoke('layer_list', {});"
      "return {names, rows: layers.map((layer) => [layer.name, layer.rowCount])};";
  ASSERT_TRUE(window->wait_for("document.querySelectorAll('[aria-label=\"layer-group-sensor\"] .layer-name').length === 2",
                               std::chrono::seconds(30)));
  const json::Value listed = window->eval(counts);
  ASSERT_TRUE(listed.contains("v")) << json::to_text(listed);
  EXPECT_EQ(listed["v"]["names"], json::Value::array({"flight", "flight-archive"}));
  const auto& rows = listed["v"]["rows"];
  ASSERT_EQ(rows.size(), 2u) << json::to_text(rows);
  EXPECT_EQ(rows[0][1].get<int>() + rows[1][1].get<int>(), 2000) << json::to_text(rows);
  EXPECT_GT(rows[0][1].get<int>(), 0);
  EXPECT_GT(rows[1][1].get<int>(), 0);
  window->snapshot("move-files-done");
  EXPECT_EQ(window->eval("await window.__KORV__.invoke('project_close', {}); return true;"), kTrue);
}

// Past the terms and the tour, in a new project's window.
bool start_in_new_project(UiWindow& window, const std::filesystem::path& project) {
  const std::string start = "await window.__KORV__.invoke('tos_accept', {});"
                            "await window.__KORV__.invoke('onboarding_mark_seen', {});"
                            "await window.__KORV__.invoke('project_new', {path: " +
                            json::to_text(json::Value(project.string())) + "}); return true;";
  return window.eval(start) == kTrue && reload_page(window) &&
         window.wait_for("document.querySelector('[aria-label=\"request-support\"]') !== null",
                         std::chrono::seconds(30)) &&
         window.wait_for(kNoProgressWindow, std::chrono::seconds(30));
}

std::string confirm_title_is(std::string_view title) {
  return "document.querySelector('[aria-label=\"confirm-dialog\"] .modal-title')?.textContent === " +
         json::to_text(json::Value(std::string(title)));
}

// "Request support", named Ann and sent; the refusing proxy fails it.
bool send_support_request(UiWindow& window, RealInput& input) {
  if (!input.click("request-support") ||
      !window.wait_for("document.querySelector('[aria-label=\"support-name\"]') !== null")) {
    return false;
  }
  EXPECT_TRUE(window.painted(".support-window"));
  // The name of an earlier run may be remembered: typed over.
  if (!input.click("support-name") || !input.press_key("a", {.control = true}) || !input.type_text("Ann")) return false;
  // Keys are still on their way when the call returns.
  EXPECT_TRUE(window.wait_for("document.querySelector('[aria-label=\"support-name\"]').value === 'Ann'"));
  window.snapshot("support-request");
  return input.click("support-create");
}

// "Copy snippet" and "Copy" pressed by a real click put the client
// configuration with the real token, and the token, on the GTK clipboard.
TEST_F(UiWindowTest, McpWindowCopiesToTheDesktopClipboard) {
  RealInput input(*window);
  ASSERT_TRUE(input.available()) << "the display has no XTest extension";
  TempDir dir;
  ASSERT_TRUE(start_in_new_project(*window, dir / "mcp-project"));
  ASSERT_TRUE(input.click_at_selector(kSettingsTrigger));
  ASSERT_TRUE(window->wait_for("document.querySelector('[aria-label=\"mcp-server-menu\"]') !== null"));
  ASSERT_TRUE(input.click("mcp-server-menu"));
  ASSERT_TRUE(window->wait_for("document.querySelector('[aria-label=\"mcp-copy-snippet\"]') !== null"));
  EXPECT_TRUE(spin_until([] { return window->painted(".mcp-window"); }, std::chrono::seconds(5)));
  window->snapshot("mcp-settings");

  const json::Value status = window->eval("return await window.__KORV__.invoke('mcp_status', {});");
  ASSERT_EQ(status["ok"], true) << json::to_text(status);
  const std::string token = status["v"]["token"].get<std::string>();
  const std::string snippet = mcp_client_snippet(*window);
  ASSERT_NE(snippet.find("Bearer " + token + "\""), std::string::npos) << snippet;
  ASSERT_TRUE(input.click("mcp-copy-snippet"));
  EXPECT_TRUE(window->wait_for("document.querySelector('[aria-label=\"mcp-copy-snippet\"]').textContent === 'Copied'"));
  EXPECT_EQ(clipboard_text(), snippet);
  ASSERT_TRUE(input.click("mcp-copy-token"));
  EXPECT_TRUE(window->wait_for("document.querySelector('[aria-label=\"mcp-copy-token\"]').textContent === 'Copied'"));
  EXPECT_EQ(clipboard_text(), token);

  ASSERT_TRUE(input.click("mcp-close"));
  EXPECT_TRUE(window->wait_for("document.querySelector('[aria-label=\"mcp-settings-dialog\"]') === null"));
  EXPECT_EQ(window->eval("await window.__KORV__.invoke('project_close', {}); return true;"), kTrue);
}

// A ticket the tracker cannot take falls back to the ZIP, which holds a
// screenshot of the window as the user saw it.
TEST_F(UiWindowTest, SupportRequestFallsBackToAZipWithTheWindowPicture) {
  RealInput input(*window);
  ASSERT_TRUE(input.available()) << "the display has no XTest extension";
  TempDir dir;
  ASSERT_TRUE(start_in_new_project(*window, dir / "support-project"));
  const auto shown = window->snapshot();
  ASSERT_TRUE(shown.has_value());

  ASSERT_TRUE(send_support_request(*window, input));
  ASSERT_TRUE(window->wait_for(confirm_title_is("Couldn't send request"), std::chrono::seconds(60)));
  window->snapshot("support-ticket-failed");

  const std::filesystem::path zip = dir / "support.zip";
  window->desktop().answer_next(std::vector<std::string>{zip.string()});
  ASSERT_TRUE(input.click("confirm-ok"));
  ASSERT_TRUE(window->wait_for(confirm_title_is("Diagnostics saved"), std::chrono::seconds(60)));
  window->snapshot("support-diagnostics-saved");
  EXPECT_THAT(window->desktop().revealed_items(), ::testing::Contains(zip.string()));

  const std::string unzip = "unzip -p '" + zip.string() + "' screenshot.png > '" + (dir / "shot.png").string() + "'";
  ASSERT_EQ(std::system(unzip.c_str()), 0);
  std::ifstream file(dir / "shot.png", std::ios::binary);
  const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  const auto png = read_png(bytes);
  ASSERT_TRUE(png.has_value());
  EXPECT_EQ(png->width, static_cast<std::uint32_t>(shown->width));
  EXPECT_EQ(png->height, static_cast<std::uint32_t>(shown->height));
  std::set<std::vector<std::uint8_t>> colours;
  for (const auto& row : png->rows) {
    for (std::size_t at = 0; at + 4 <= row.size() && colours.size() < 16; at += 4 * 37) {
      colours.insert({row.begin() + static_cast<std::ptrdiff_t>(at), row.begin() + static_cast<std::ptrdiff_t>(at + 3)});
    }
  }
  EXPECT_GE(colours.size(), 4u) << "the screenshot is blank";

  ASSERT_TRUE(input.click("confirm-ok"));
  EXPECT_EQ(window->eval("await window.__KORV__.invoke('project_close', {}); return true;"), kTrue);
}

// A strongly coloured pixel, as the rainbow palette paints: its channels
// far apart, unlike the grey basemap and the white page.
bool rainbow_coloured(std::uint32_t rgb) {
  const auto [r, g, b] = channels(rgb);
  return std::max({r, g, b}) - std::min({r, g, b}) > 90;
}

// The pointer over a point shows the hint in the map pane; "3D" draws the
// points through the overlay, with no request beyond the basemap hosts.
TEST_F(UiWindowTest, HoverHintAndThreeDimensionalOverlayInTheWindow) {
  RealInput input(*window);
  ASSERT_TRUE(input.available()) << "the display has no XTest extension";
  TempDir dir;
  write_sensor_csv(dir / "survey.csv", 3000, 21);
  const auto quoted = [&](const char* name) { return json::to_text(json::Value((dir / name).string())); };
  const std::string make = "const k = window.__KORV__;"
                           "await k.invoke('tos_accept', {}); await k.invoke('onboarding_mark_seen', {});"
                           "await k.invoke('project_new', {path: " + quoted("project") + "});"
                           "const survey = (await k.invoke('layer_create', {name: 'Survey', kind: 'sensor'})).id;"
                           "await k.invoke('ingest_csv', {layerId: survey, path: " + quoted("survey.csv") +
                           ", templateName: 'Pergam Falcon Plus (position CSV)', prewarm: false});"
                           "await k.invoke('layer_create', {name: 'Sites', kind: 'boundaries'});"
                           "return {survey};";
  const json::Value made = window->eval(make);
  ASSERT_TRUE(made.contains("v")) << json::to_text(made);
  const std::string survey = std::to_string(made["v"]["survey"].get<int>());
  ASSERT_TRUE(reload_page(*window));
  ASSERT_TRUE(window->wait_for("document.querySelector('[aria-label=\"map-view\"]')?.map"
                               "?.getLayer('layer-" + survey + "-sensor') !== undefined",
                               std::chrono::seconds(60)));
  ASSERT_TRUE(window->wait_for(kMapLoaded, std::chrono::seconds(60)));

  // A drawn point of the survey at z16 and the map pane, in device pixels.
  const json::Value view = window->eval(R"(
    const pane = document.querySelector('[aria-label="map-view"]');
    const map = pane.map;
    map.jumpTo({center: [11.0039, 48.1006], zoom: 16});
    const settled = () => new Promise((resolve) => {
      const check = () => (map.loaded() && map.areTilesLoaded() ? resolve() : map.once("idle", check));
      map.once("idle", check);
      map.triggerRepaint();
    });
    await Promise.race([settled(), new Promise((resolve) => setTimeout(resolve, 12000))]);
    const [point] = map.queryRenderedFeatures({layers: ['layer-)" + survey + R"(-sensor']});
    if (!point) return null;
    const scale = window.devicePixelRatio;
    const canvas = map.getCanvas().getBoundingClientRect();
    const at = map.project(point.geometry.coordinates);
    const box = pane.getBoundingClientRect();
    return {point: [(canvas.left + at.x) * scale, (canvas.top + at.y) * scale],
            pane: [box.left, box.top, box.right, box.bottom].map((v) => Math.round(v * scale))};)");
  ASSERT_TRUE(view.contains("v") && view["v"].is_object()) << json::to_text(view);
  const double x = view["v"]["point"][0].get<double>();
  const double y = view["v"]["point"][1].get<double>();
  ASSERT_TRUE(input.move_to(x - 2, y));
  ASSERT_TRUE(input.move_to(x, y));
  ASSERT_TRUE(window->wait_for("document.querySelector('.map-hint .map-hint-layer')?.textContent === 'Survey'",
                               std::chrono::seconds(10)));
  const json::Value hint = window->eval(R"(
    const box = document.querySelector('.map-hint').getBoundingClientRect();
    const pane = document.querySelector('[aria-label="map-view"]').getBoundingClientRect();
    return box.width > 0 && box.left >= pane.left && box.right <= pane.right && box.top >= pane.top && box.bottom <= pane.bottom;)");
  EXPECT_EQ(hint, kTrue);
  window->snapshot("window-map-hover-hint");

  // Off the points, then 3D: the flat circles go and the overlay draws.
  ASSERT_TRUE(input.move_to(view["v"]["pane"][2].get<double>() - 30, view["v"]["pane"][3].get<double>() - 30));
  const std::size_t requests_before = proxy->requests().size();
  ASSERT_TRUE(input.click("view-3d"));
  ASSERT_TRUE(window->wait_for("!document.querySelector('[aria-label=\"map-view\"]').map.getLayer('layer-" + survey +
                                   "-sensor')",
                               std::chrono::seconds(10)));
  // Tilted: the map has drawn frames without its flat circles since.
  ASSERT_TRUE(window->wait_for("document.querySelector('[aria-label=\"map-view\"]').map.getPitch() > 54.9",
                               std::chrono::seconds(10)));
  // The middle of the map, clear of its controls in the corners.
  const json::Value& pane = view["v"]["pane"];
  const int width = pane[2].get<int>() - pane[0].get<int>();
  const int height = pane[3].get<int>() - pane[1].get<int>();
  const PixelBox middle{pane[0].get<int>() + width / 10, pane[1].get<int>() + height / 5,
                        pane[2].get<int>() - width / 5, pane[3].get<int>() - height / 4};
  std::size_t rainbow = 0;
  EXPECT_TRUE(spin_until([&] {
    // Saved each time, so the file holds the frame that counted.
    const auto shot = window->snapshot("window-map-3d-overlay");
    rainbow = shot ? pixels_where(*shot, middle, rainbow_coloured) : 0;
    return rainbow >= 500;
  }, std::chrono::seconds(40))) << "rainbow pixels in 3D: " << rainbow << " "
                                << json::to_text(window->eval(R"(
    const map = document.querySelector('[aria-label="map-view"]').map;
    const overlay = map._controls.find((c) => typeof c.pickObject === 'function');
    const deck = overlay?._deck;
    return {canvases: document.querySelectorAll('canvas').length, initialized: deck?.isInitialized ?? null,
            layers: deck?.layerManager?.getLayers().map((l) => l.id + ':' + l.isLoaded) ?? null,
            gl2: !!document.createElement('canvas').getContext('webgl2')};)"));

  EXPECT_EQ(window->eval("return document.querySelector('.map-hint') === null;"), kTrue);

  const auto requests = proxy->requests();
  for (std::size_t i = requests_before; i < requests.size(); ++i) {
    const std::string& request = requests[i];
    const bool basemap = request.find("tile.openstreetmap.org") != std::string::npos ||
                         request.find(".google.com") != std::string::npos;
    EXPECT_TRUE(basemap || request.find("127.0.0.1") != std::string::npos) << request;
  }
  ASSERT_TRUE(input.click("view-2d"));
  EXPECT_EQ(window->eval("await window.__KORV__.invoke('project_close', {}); return true;"), kTrue);
}

// A pixel within 24 per channel of 0xRRGGBB.
auto near(std::uint32_t colour) {
  return [want = channels(colour)](std::uint32_t rgb) {
    const Channels got = channels(rgb);
    return std::abs(got.r - want.r) <= 24 && std::abs(got.g - want.g) <= 24 && std::abs(got.b - want.b) <= 24;
  };
}

// A boundary drawn with real clicks on the map: the drawing library loads
// from the embedded table, the shape is stored when it is
// closed and drawn in the layer's blue, and the Delete key removes it from
// the layer again.
TEST_F(UiWindowTest, ShapesAreDrawnAndDeletedWithRealInput) {
  RealInput input(*window);
  ASSERT_TRUE(input.available()) << "the display has no XTest extension";
  TempDir dir;
  make_survey_project(dir, 2000);
  {
    auto store = ProjectStore::open(dir / "project");
    ASSERT_TRUE(store.has_value());
    ASSERT_TRUE(store->create_layer("Outline", LayerKind::Boundaries).has_value());
    ASSERT_TRUE(store->create_layer("Found", LayerKind::Leaks).has_value());
  }
  ASSERT_TRUE(start_with_project(*window, dir / "project"));
  ASSERT_TRUE(window->wait_for(kMapLoaded, std::chrono::seconds(60)));
  ASSERT_TRUE(window->wait_for("document.querySelector('[aria-label=\"map-view\"]').map.getZoom() > 10",
                               std::chrono::seconds(30)));
  ASSERT_TRUE(window->wait_for(kNoProgressWindow, std::chrono::seconds(30)));
  const auto layer_of_kind = [&](std::string_view kind) {
    return window->eval(R"(
    const layers = await window.__KORV__.invoke("layer_list", {});
    return layers.find((layer) => layer.kind === ")" + std::string(kind) + R"(").id;)");
  };
  const json::Value layers = layer_of_kind("boundaries");
  ASSERT_TRUE(layers.contains("v")) << json::to_text(layers);
  const std::string id = std::to_string(layers["v"].get<int>());
  const std::string count_shapes = "return (await window.__KORV__.invoke('layer_boundaries_indexed', {layerId: " + id + "})).length;";

  // Four corners around the map's centre and the box that holds them, in
  // device pixels.
  const json::Value corners = window->eval(R"(
    const map = document.querySelector('[aria-label="map-view"]').map;
    const canvas = map.getCanvas().getBoundingClientRect();
    const scale = window.devicePixelRatio;
    const cx = canvas.left + canvas.width / 2, cy = canvas.top + canvas.height / 2;
    const points = [[-110, -70], [110, -70], [110, 70], [-110, 70]].map(([dx, dy]) => [(cx + dx) * scale, (cy + dy) * scale]);
    return {points, box: [(cx - 120) * scale, (cy - 80) * scale, (cx + 120) * scale, (cy + 80) * scale].map(Math.round)};)");
  ASSERT_TRUE(corners.contains("v")) << json::to_text(corners);
  json::Value box = corners["v"]["box"];
  const auto before = window->snapshot("shape-before");
  ASSERT_TRUE(before.has_value());
  // A few rainbow-coloured survey points may come near the blue.
  EXPECT_LT(pixels_where(*before, pixel_box(box), near(0x1d4ed8)), 100u);

  ASSERT_TRUE(input.click("kebab-" + id));
  ASSERT_TRUE(window->wait_for("document.querySelector('[aria-label=\"edit-shapes-" + id + "\"]') !== null"));
  ASSERT_TRUE(input.click("edit-shapes-" + id));
  ASSERT_TRUE(window->wait_for("document.querySelector('[aria-label=\"map-view\"]').map.getLayer('td-polygon') !== undefined",
                               std::chrono::seconds(30)));
  ASSERT_TRUE(input.click("edit-shapes-add-polygon"));
  ASSERT_TRUE(window->wait_for("document.querySelector('[aria-label=\"edit-shapes-add-polygon\"]').getAttribute('aria-pressed') === 'true'"));
  const json::Value& points = corners["v"]["points"];
  for (const std::size_t corner : {0u, 1u, 2u, 3u, 0u}) {
    ASSERT_TRUE(input.click_at(points[corner][0].get<double>(), points[corner][1].get<double>()));
    spin_for(std::chrono::milliseconds(150));
    // Half drawn: the pressed "Cancel" and the drawing hint in the toolbar.
    if (corner == 2) window->snapshot("shape-drawing");
  }
  ASSERT_TRUE(spin_until([&] { return window->eval(count_shapes) == json::Value{{"ok", true}, {"v", 1}}; },
                         std::chrono::seconds(20)));
  // The layer's first shape may move the map to it, and under load it may
  // start moving only after a look: each try counts where the stored ring
  // sits on screen then, once the map has stopped.
  const std::string ring_box = R"(
    const map = document.querySelector('[aria-label="map-view"]').map;
    for (let i = 0; i < 100 && map.isMoving(); ++i) await new Promise((done) => setTimeout(done, 100));
    const [shape] = await window.__KORV__.invoke("layer_boundaries_indexed", {layerId: )" + id + R"(});
    const canvas = map.getCanvas().getBoundingClientRect();
    const scale = window.devicePixelRatio;
    const xs = [], ys = [];
    for (const [lon, lat] of shape.rings[0]) {
      const at = map.project([lon, lat]);
      xs.push((canvas.left + at.x) * scale);
      ys.push((canvas.top + at.y) * scale);
    }
    const pad = 10 * scale;
    return [Math.min(...xs) - pad, Math.min(...ys) - pad, Math.max(...xs) + pad, Math.max(...ys) + pad].map(Math.round);)";
  std::size_t blue = 0;
  EXPECT_TRUE(spin_until([&] {
    const json::Value drawn = window->eval(ring_box);
    if (!drawn.contains("v")) return false;
    box = drawn["v"];
    // Under load the view can keep showing an older frame of the map's
    // canvas until the map draws again.
    window->eval("document.querySelector('[aria-label=\"map-view\"]').map.triggerRepaint(); return true;");
    const auto shot = window->snapshot();
    blue = shot.has_value() ? pixels_where(*shot, pixel_box(box), near(0x1d4ed8)) : 0;
    return blue >= 100;
  }, std::chrono::seconds(40))) << "pixels near #1d4ed8: " << blue << " in " << json::to_text(box);
  window->snapshot("shape-drawn");

  // Selected with a click inside, removed with the Delete key.
  const double inside_x = (points[0][0].get<double>() + points[1][0].get<double>()) / 2;
  const double inside_y = (points[0][1].get<double>() + points[2][1].get<double>()) / 2;
  ASSERT_TRUE(input.click_at(inside_x, inside_y));
  ASSERT_TRUE(window->wait_for("document.querySelector('[aria-label=\"edit-shapes-delete\"]') !== null"));
  ASSERT_TRUE(input.press_key("Delete"));
  EXPECT_TRUE(spin_until([&] { return window->eval(count_shapes) == json::Value{{"ok", true}, {"v", 0}}; },
                         std::chrono::seconds(20)));
  ASSERT_FALSE(window->sent_arguments("boundary_delete").empty());
  window->snapshot("shape-deleted");
  ASSERT_TRUE(input.click("edit-shapes-done"));

  // The leaks layer's placing mode, as a person starts it from its menu.
  const json::Value leaks = layer_of_kind("leaks");
  ASSERT_TRUE(leaks.contains("v")) << json::to_text(leaks);
  const std::string leaks_id = std::to_string(leaks["v"].get<int>());
  ASSERT_TRUE(input.click("kebab-" + leaks_id));
  ASSERT_TRUE(window->wait_for("document.querySelector('[aria-label=\"edit-shapes-" + leaks_id + "\"]') !== null"));
  ASSERT_TRUE(input.click("edit-shapes-" + leaks_id));
  ASSERT_TRUE(window->wait_for("document.querySelector('[aria-label=\"edit-shapes-toolbar\"]')?.textContent.includes('Placing leaks in') === true"));
  window->snapshot("leak-placing");
  ASSERT_TRUE(input.click("edit-shapes-done"));
  EXPECT_EQ(window->eval("await window.__KORV__.invoke('project_close', {}); return true;"), kTrue);
}

// Runs in a child process (see TermsGate): a fresh start on the real
// desktop; Decline & Quit should end the process before this case can.
// Every command the page sends is written to KORV_CHILD_COMMANDS.
TEST(ChildProcess, DeclinesTheTerms) {
  const char* commands = std::getenv("KORV_CHILD_COMMANDS");
  if (commands == nullptr) GTEST_SKIP() << "runs only as a child";
  auto sent = std::make_shared<std::ofstream>(commands);
  RefusingProxy proxy;
  auto window = UiWindow::open(proxy, {.real_desktop = true, .on_command = [sent](const std::string& command) {
                                         *sent << command << std::endl;
                                       }});
  ASSERT_NE(window, nullptr);
  ASSERT_TRUE(window->wait_for("document.querySelector('[aria-label=\"tos-decline\"]')"));
  ASSERT_TRUE(window->click("tos-decline"));
  spin_for(std::chrono::seconds(10));
  ADD_FAILURE() << "still running after Decline & Quit";
  std::_Exit(3);
}

// Runs one ChildProcess case of this executable with `environment` in front
// of it, on a fresh data folder holding only the run's MCP settings (with
// their free port): a first start. The child's exit status.
int run_child_on_fresh_start(const std::filesystem::path& data_home, std::string_view test,
                             const std::string& environment) {
  const char* run_data_home = std::getenv("XDG_DATA_HOME");
  if (run_data_home == nullptr) return -1;
  const auto app_data = data_home / "com.ostrel.korvel";
  std::filesystem::create_directories(app_data);
  std::filesystem::copy_file(std::filesystem::path(run_data_home) / "com.ostrel.korvel" / "mcp.json",
                             app_data / "mcp.json");
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string command = "XDG_DATA_HOME='" + data_home.string() + "' " + environment + " '" + self +
                              "' --gtest_filter=ChildProcess." + std::string(test);
  return std::system(command.c_str());
}

TEST(TermsGate, DeclineAndQuitEndsTheProcessBeforeTheTour) {
  ASSERT_NE(std::getenv("XDG_DATA_HOME"), nullptr);
  TempDir fresh;
  const auto commands = fresh.path() / "commands.txt";
  const int status =
      run_child_on_fresh_start(fresh.path(), "DeclinesTheTerms", "KORV_CHILD_COMMANDS='" + commands.string() + "'");
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const std::string sent = read_file(commands);
  EXPECT_THAT(sent, HasSubstr("tos_status\n"));
  EXPECT_THAT(sent, ::testing::Not(HasSubstr("onboarding_status")));
  EXPECT_FALSE(std::filesystem::exists(fresh.path() / "com.ostrel.korvel" / "tos.json"));
}

// Runs in a child process (see StartUpCheck): a first start whose download
// host, an HTTPS stand-in signed by a test CA, offers 0.20.0 for this
// platform. The start-up check opens "Update available" with the notes
// newer than the running version, in view once the terms and the tour are done.
TEST(ChildProcess, OffersTheUpdateFromTheDownloadHost) {
  if (std::getenv("KORV_CHILD_UPDATE") == nullptr) GTEST_SKIP() << "runs only as a child";
  TempDir work;
  standin::TestCa ca;
  ca.write_certificate(work / "ca.pem");
  auto host = standin::Server::https(
      [](const standin::RecordedRequest& request) {
        if (request.target == "/latest.json") {
          return standin::ScriptedReply{
              .body = R"({"version":"0.20.0","platforms":{")" + std::string(kPlatformKey) +
                      R"(":{"url":"https://localhost/rel/korvel_0.20.0_amd64.deb"}}})"};
        }
        if (request.target == "/RELEASE_NOTES.md") {
          return standin::ScriptedReply{
              .body = "# Release notes\n## 0.20.0\n- Faster **tiles**\n- Fixes\n\nThanks\n## 0.19.0\n- Older\n"};
        }
        return standin::ScriptedReply{.status = 404};
      },
      ca.issue_for({"localhost", "127.0.0.1"}));
  OutboundSettings outbound = product_outbound_settings();
  outbound.download_base_url = "https://localhost:" + std::to_string(host->port());
  outbound.test_ca_file = work / "ca.pem";

  RefusingProxy proxy;
  auto window = UiWindow::open(proxy, {.outbound = outbound});
  ASSERT_NE(window, nullptr);
  // The web view keeps the refusing proxy; the back end reaches the host direct.
  setenv("no_proxy", "localhost,127.0.0.1", 1);

  ASSERT_TRUE(window->wait_for("document.querySelector('[aria-label=\"tos-accept\"]')"));
  ASSERT_TRUE(window->click("tos-accept"));
  ASSERT_TRUE(window->wait_for("document.querySelector('[aria-label=\"onboarding-next\"]')"));
  ASSERT_TRUE(window->click("onboarding-next"));
  ASSERT_TRUE(window->wait_for("document.querySelector('[aria-label=\"onboarding-done\"]')"));
  ASSERT_TRUE(window->click("onboarding-done"));

  ASSERT_TRUE(window->wait_for("document.querySelector('[aria-label=\"update-notes\"]')"));
  EXPECT_EQ(window->eval(R"js(
    const dialog = document.querySelector('[aria-label="update-dialog"]');
    const notes = dialog.querySelector('[aria-label="update-notes"]');
    return [dialog.textContent.includes("Update available"),
            dialog.querySelector("p").textContent,
            [...notes.children].map(child => child.tagName + " " + child.textContent),
            [...notes.querySelectorAll("strong")].map(strong => strong.textContent)];)js"),
            (json::Value{{"ok", true},
                         {"v", json::Value::array(
                                   {true, "Dear Friend! A new version (0.20.0) is available. Here is what's new:",
                                    json::Value::array({"H3 0.20.0", "UL Faster tilesFixes", "P Thanks"}),
                                    json::Value::array({"tiles"})})}}));
  EXPECT_TRUE(spin_until([&] { return window->painted(".update-notes"); }, std::chrono::seconds(5)));
  window->snapshot("update-available");
  std::vector<std::string> seen;
  for (const auto& request : host->requests()) seen.push_back(request.method + " " + request.target);
  EXPECT_THAT(seen, ElementsAre("GET /latest.json", "GET /RELEASE_NOTES.md"));
  EXPECT_EQ(window->sent_arguments("update_check").size(), 1u);
}

TEST(StartUpCheck, OffersTheUpdateFromTheDownloadHost) {
  ASSERT_NE(std::getenv("XDG_DATA_HOME"), nullptr);
  TempDir fresh;
  const int status = run_child_on_fresh_start(fresh.path(), "OffersTheUpdateFromTheDownloadHost", "KORV_CHILD_UPDATE=1");
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's failures are above";
}

// The failed support request's confirm window holds a long address that
// wraps inside it, and a hovered "Run" stays on the accent with white
// text, light and dark.
TEST_F(UiWindowTest, LongErrorsWrapAndHoveredRunKeepsTheAccent) {
  RealInput input(*window);
  ASSERT_TRUE(input.available()) << "the display has no XTest extension";
  TempDir dir;
  make_survey_project(dir, 2000);
  // The page before the reload may still show the last case's project.
  ASSERT_EQ(window->eval("window.__korvOldPage = true; return true;"), kTrue);
  ASSERT_TRUE(start_with_project(*window, dir / "project"));
  ASSERT_TRUE(window->wait_for("window.__korvOldPage === undefined && "
                               "document.querySelector('[aria-label=\"workflow-leaks\"]')?.disabled === false",
                               std::chrono::seconds(30)));
  ASSERT_TRUE(window->wait_for(kNoProgressWindow, std::chrono::seconds(30)));

  ASSERT_TRUE(send_support_request(*window, input));
  ASSERT_TRUE(window->wait_for(confirm_title_is("Couldn't send request"), std::chrono::seconds(60)));
  const json::Value wrapped = window->eval(R"(
    const frame = document.querySelector('[aria-label="confirm-dialog"]');
    const message = frame.querySelector('.prompt-message');
    const outer = frame.getBoundingClientRect();
    const inner = message.getBoundingClientRect();
    const longest = Math.max(...message.textContent.split(/\s+/).map((word) => word.length));
    return {longest, fits: message.scrollWidth <= message.clientWidth && inner.right <= outer.right &&
                           frame.scrollWidth <= frame.clientWidth};)");
  ASSERT_TRUE(wrapped.contains("v")) << json::to_text(wrapped);
  // An address far wider than the window, as the refusal names it.
  EXPECT_GT(wrapped["v"]["longest"].get<int>(), 60) << json::to_text(wrapped);
  EXPECT_EQ(wrapped["v"]["fits"], true) << json::to_text(wrapped);
  window->snapshot("confirm-long-address");
  ASSERT_TRUE(input.click("confirm-cancel"));
  ASSERT_TRUE(window->wait_for("!document.querySelector('[aria-label=\"confirm-dialog\"]')"));
  if (window->wait_for("document.querySelector('[aria-label=\"support-cancel\"]') !== null", std::chrono::milliseconds(200))) {
    ASSERT_TRUE(input.click("support-cancel"));
  }
  ASSERT_TRUE(window->wait_for("!document.querySelector('.modal-window')"));

  ASSERT_TRUE(input.click("workflow-leaks"));
  ASSERT_TRUE(window->wait_for("document.querySelector('[aria-label=\"leak-run\"]')?.disabled === false",
                               std::chrono::seconds(20)));
  const json::Value run = window->eval(R"(
    const box = document.querySelector('[aria-label="leak-run"]').getBoundingClientRect();
    const scale = window.devicePixelRatio;
    return [box.left, box.top, box.right, box.bottom].map((v) => Math.round(v * scale));)");
  ASSERT_TRUE(run.contains("v")) << json::to_text(run);
  const PixelBox button = pixel_box(run["v"]);
  ASSERT_TRUE(input.move_to((button.left + button.right) / 2.0 - 2, (button.top + button.bottom) / 2.0));
  ASSERT_TRUE(input.move_to((button.left + button.right) / 2.0, (button.top + button.bottom) / 2.0));
  ASSERT_TRUE(window->wait_for("document.querySelector('[aria-label=\"leak-run\"]').matches(':hover')"));
  // Inside the rounded border: the background, and the text's pixels.
  const PixelBox face{button.left + 3, button.top + 3, button.right - 3, button.bottom - 3};
  const auto area = static_cast<std::size_t>((face.right - face.left) * (face.bottom - face.top));
  const auto white = [](std::uint32_t rgb) {
    const Channels got = channels(rgb);
    return std::min({got.r, got.g, got.b}) >= 235;
  };
  for (const bool dark : {false, true}) {
    ASSERT_TRUE(window->set_dark(dark));
    ASSERT_EQ(window->eval("await new Promise(done => requestAnimationFrame(() => requestAnimationFrame(done))); return true;"),
              kTrue);
    const auto shot = window->snapshot(dark ? "leak-run-hovered-dark" : "leak-run-hovered-light");
    ASSERT_TRUE(shot.has_value());
    const std::size_t accent = pixels_where(*shot, face, near(0x1e88e5));
    EXPECT_GT(accent, area / 2) << (dark ? "dark" : "light") << ": " << accent << " of " << area
                                << " pixels near the accent; the middle is #" << std::hex
                                << shot->rgb((face.left + face.right) / 2, face.top + 1);
    EXPECT_GE(pixels_where(*shot, face, white), 3u) << (dark ? "dark" : "light") << ": no white text";
  }
  ASSERT_TRUE(window->set_dark(false));
  ASSERT_TRUE(input.click_at_selector(".leak-window .modal-footer button:first-child"));
  EXPECT_TRUE(window->wait_for("!document.querySelector('.leak-window')"));
  EXPECT_EQ(window->eval("await window.__KORV__.invoke('project_close', {}); return true;"), kTrue);
}

}  // namespace
}  // namespace korv::testing

int main(int argc, char** argv) { return korv::testing::run_window_tests(argc, argv); }

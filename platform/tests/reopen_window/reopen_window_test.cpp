// A project with a layer of 2 M points, reopened 20 times in the real
// window: the process lives through every opening, each opening's tile
// warm-up runs to its end, and the page's own timer never stalls for
// 100 ms while the warm-up's events arrive. Several minutes long, so it
// carries a label of its own (window_soak).

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "platform/tests/ui_window/survey_project.hpp"
#include "platform/tests/ui_window/ui_window_driver.hpp"
#include "platform/tests/window/window_testing.hpp"
#include "testsupport/testsupport.hpp"

namespace korv::testing {
namespace {

constexpr std::size_t kRows = 2'000'000;
constexpr int kOpenings = 20;
constexpr double kLargestGapMs = 100;

const json::Value kTrue{{"ok", true}, {"v", true}};

// The machine's load average over the last minute, as the kernel gives it.
std::string load_average() {
  std::ifstream file("/proc/loadavg");
  std::string one_minute;
  file >> one_minute;
  return one_minute.empty() ? "?" : one_minute;
}

std::size_t env_size(const char* name, std::size_t fallback) {
  const char* text = std::getenv(name);
  return text != nullptr ? std::strtoull(text, nullptr, 10) : fallback;
}

// Counts the opening phase's progress and done events as the page gets
// them, and the largest gap between two ticks of a 10 ms page timer while
// `measuring` is set.
constexpr std::string_view kWatch = R"(
  const watch = { progress: 0, done: 0, largestGap: 0, measuring: false };
  window.reopenWatch = watch;
  const handler = window.__KORV__.registerCallback(({ payload }) => {
    if (payload.jobId !== "project-open-phase") return;
    if (payload.kind === "progress") watch.progress += 1;
    if (payload.kind === "done") watch.done += 1;
  });
  await window.__KORV__.invoke("plugin:event|listen",
                               { event: "korv://progress", target: { kind: "Any" }, handler });
  let last = performance.now();
  setInterval(() => {
    const now = performance.now();
    if (watch.measuring) watch.largestGap = Math.max(watch.largestGap, now - last);
    last = now;
  }, 10);
  return true;)";

// The window on its entry page with the terms accepted and the tour seen.
std::unique_ptr<UiWindow> window_past_the_start(const RefusingProxy& proxy) {
  auto window = UiWindow::open(proxy);
  if (!window) return nullptr;
  const json::Value started = window->eval("await window.__KORV__.invoke('tos_accept', {});"
                                           "await window.__KORV__.invoke('onboarding_mark_seen', {}); return true;");
  return started == kTrue ? std::move(window) : nullptr;
}

// One project of 2 M points for every case, made once.
class ReopenWindow : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new TempDir();
    const std::size_t rows = env_size("KORV_REOPEN_ROWS", kRows);
    const auto made_at = std::chrono::steady_clock::now();
    make_survey_project(*dir, rows);
    std::filesystem::remove(*dir / "survey.csv");
    std::printf("made the %zu-row project in %.1f s\n", rows,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - made_at).count());
  }
  static void TearDownTestSuite() { delete dir; }
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(dir->path() / "project" / "project.db")) << "no project was made";
  }

  static std::string project_text() { return json::to_text(json::Value((dir->path() / "project").string())); }

  static TempDir* dir;
};

TempDir* ReopenWindow::dir = nullptr;

TEST_F(ReopenWindow, ALargeProjectReopensTwentyTimesWithTheWindowResponsive) {
  RefusingProxy proxy;
  auto window = window_past_the_start(proxy);
  ASSERT_NE(window, nullptr) << "the window did not open past the terms and the tour";
  ASSERT_EQ(window->eval(kWatch), kTrue);
  // The same figure with nothing to do, to read the openings' figures by:
  // on a busy machine the timer stalls without any warm-up.
  ASSERT_EQ(window->eval("window.reopenWatch.largestGap = 0; window.reopenWatch.measuring = true; return true;"),
            kTrue);
  spin_for(std::chrono::seconds(5));
  const json::Value idle = window->eval("window.reopenWatch.measuring = false; return window.reopenWatch.largestGap;");
  std::printf("idle for 5 s: largest timer gap %s ms, load average %s\n", json::to_text(idle["v"]).c_str(),
              load_average().c_str());
  const std::string open = "window.reopenWatch.largestGap = 0; window.reopenWatch.measuring = true;"
                           "await window.__KORV__.invoke('project_open', {path: " + project_text() +
                           "}); return true;";
  for (int opening = 1; opening <= kOpenings; ++opening) {
    SCOPED_TRACE("opening " + std::to_string(opening));
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(window->eval(open), kTrue);
    const std::string ended = "window.reopenWatch.done >= " + std::to_string(opening);
    ASSERT_TRUE(window->wait_for(ended, std::chrono::minutes(3)))
        << "waited for the warm-up's done event; saw "
        << json::to_text(window->eval("return window.reopenWatch;"));
    const json::Value watch = window->eval("window.reopenWatch.measuring = false; return window.reopenWatch;");
    ASSERT_TRUE(watch.contains("v")) << json::to_text(watch);
    const double gap = watch["v"]["largestGap"].get<double>();
    std::printf("opening %d: warm-up done after %.1f s, %d progress events so far, largest timer gap %.0f ms, "
                "load average %s\n",
                opening, std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(),
                watch["v"]["progress"].get<int>(), gap, load_average().c_str());
    EXPECT_LT(gap, kLargestGapMs);
  }
  EXPECT_EQ(window->eval("await window.__KORV__.invoke('project_close', {}); return true;"), kTrue);
}

// Each opening followed at once by a new page, as a reopened project
// starts in the project window: the map asks for the layer's tiles while
// the warm-ups of earlier openings still run and their events and answers
// reach a page that is gone.
TEST_F(ReopenWindow, ReopeningsWhileTheMapDrawsAndThePageIsNew) {
  RefusingProxy proxy;
  auto window = window_past_the_start(proxy);
  ASSERT_NE(window, nullptr) << "the window did not open past the terms and the tour";
  const std::string open = "await window.__KORV__.invoke('project_open', {path: " + project_text() +
                           "}); return true;";
  for (int opening = 1; opening <= kOpenings; ++opening) {
    SCOPED_TRACE("opening " + std::to_string(opening));
    ASSERT_EQ(window->eval(open), kTrue);
    ASSERT_TRUE(window->run_script("location.reload();"));
    ASSERT_TRUE(window->wait_for("document.querySelector('.map-view')", std::chrono::minutes(1)))
        << "waited for the project window's map";
  }
  ASSERT_TRUE(window->wait_for("!document.querySelector('[aria-label=\"progress-modal\"]')",
                               std::chrono::minutes(5)))
      << "waited for the last warm-up to end";
  EXPECT_EQ(window->eval("await window.__KORV__.invoke('project_close', {}); return true;"), kTrue);
}

}  // namespace
}  // namespace korv::testing

int main(int argc, char** argv) { return korv::testing::run_window_tests(argc, argv); }

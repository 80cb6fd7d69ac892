// A project with a layer of 2 M points, reopened 20 times in the real
// window: the process lives through every opening, each opening's tile
// warm-up runs to its end, and the page's own timer never stalls for
// 100 ms while the warm-up's events arrive. A project of three such layers
// on which every analysis ran, closed and reopened from the recent list
// while the map draws: the process lives, and what a close leaves in
// memory does not grow from one close to the next. Several minutes long,
// so they carry a label of their own (window_soak).

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/tests/ui_window/survey_project.hpp"
#include "platform/tests/ui_window/ui_window_driver.hpp"
#include "platform/tests/window/window_testing.hpp"
#include "testsupport/process_memory.hpp"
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

// ---- three layers, every analysis, reopened from the recent list

constexpr int kCycles = 20;
constexpr std::size_t kSmallRows = 20'000;
constexpr std::uint64_t kCloseGrowthKib = 150 * 1024;
constexpr std::uint64_t kSmallProjectExcessKib = 300 * 1024;
constexpr auto kLongRun = std::chrono::minutes(15);

struct CloseFigures {
  ProcessMemory own;
  HeapUse heap;
  std::uint64_t web_kib = 0;  // the web process's VmRSS
};

CloseFigures close_figures() {
  CloseFigures figures{process_memory(), heap_use(), 0};
  for (const pid_t web : descendants_named("WebKitWebProces")) figures.web_kib += process_memory(web).resident_kib;
  return figures;
}

std::string mib(std::uint64_t kib) { return std::to_string(kib / 1024) + " MiB"; }

void print_figures(const std::string& when, const CloseFigures& figures) {
  std::printf("%s: RssAnon %s, RssFile %s, AnonHugePages %s, web process %s; malloc in use %s, kept free %s\n",
              when.c_str(), mib(figures.own.anon_kib).c_str(), mib(figures.own.file_kib).c_str(),
              mib(figures.own.anon_huge_kib).c_str(), mib(figures.web_kib).c_str(),
              mib(figures.heap.in_use_kib).c_str(), mib(figures.heap.kept_free_kib).c_str());
  std::fflush(stdout);
}

// Runs a page body that may take minutes, with `k` the bridge; a failure
// names the step.
void long_step(UiWindow& window, const std::string& step, const std::string& body) {
  const auto started = std::chrono::steady_clock::now();
  json::Value answer = run_in_page(window.shell().web_view(), "const k = window.__KORV__;" + body, kLongRun);
  std::printf("%s: %.1f s\n", step.c_str(),
              std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  std::fflush(stdout);
  EXPECT_EQ(answer["ok"], json::Value(true)) << step << ": " << json::to_text(answer);
}

std::string quoted(const std::filesystem::path& path) { return json::to_text(json::Value(path.string())); }

// Opens the project, then waits for its warm-up's done event.
::testing::AssertionResult open_and_warm(UiWindow& window, const std::string& path_expression) {
  if (window.eval(kWatch) != kTrue) return ::testing::AssertionFailure() << "the watch was not installed";
  const json::Value opened = run_in_page(window.shell().web_view(),
                                         "await window.__KORV__.invoke('project_open', {path: " + path_expression +
                                             "}); return true;",
                                         std::chrono::minutes(2));
  if (opened != kTrue) return ::testing::AssertionFailure() << "project_open answered " << json::to_text(opened);
  return window.wait_for("window.reopenWatch.done >= 1", std::chrono::minutes(5));
}

constexpr std::string_view kFirstOfRecent =
    "(await window.__KORV__.invoke('project_recent', {}))[0].path";

// The id of the layer of this name, as an expression of a long_step body.
std::string layer_id(std::string_view name) {
  return "(await k.invoke('layer_list', {})).find(l => l.name === '" + std::string(name) + "').id";
}

// The survey's analyses, one after another as an analyst runs them, and
// the three exports.
void run_every_analysis(UiWindow& window, const std::filesystem::path& out) {
  const std::string survey = layer_id("Survey");
  long_step(window, "quality control", "window.soakQc = await k.invoke('qc_sensor_layer', {layerId: " + survey +
                                           "}); return true;");
  long_step(window, "track segmentation",
            "return (await k.invoke('algo_track_segmentation', {sourceLayerId: " + survey +
                ", outputLayerName: null, overrides: {}})).outputLayerId;");
  long_step(window, "lateral correction",
            "return (await k.invoke('algo_lateral_correction', {sourceLayerId: " + layer_id("Survey 2") +
                ", outputLayerName: null, skipInvalid: true})).outputLayerId;");
  long_step(window, "wind estimation",
            "window.soakWind = (await k.invoke('algo_wind_estimation', {sourceLayerId: " + layer_id("Survey 3") +
                ", outputLayerName: null, overrides: {minTiltDeg: 1}})).outputLayerId; return window.soakWind;");
  long_step(window, "leak detection",
            "return (await k.invoke('algo_leak_detection', {sourceLayerId: " + survey +
                ", windLayerId: window.soakWind, boundaryLayerId: null, outputLayerName: null,"
                " overrides: {thresholdPpmM: 30}})).outputLayerId;");
  long_step(window, "a drawn plume and its flow rate",
            "window.soakPlumes = (await k.invoke('layer_create', {name: 'Plumes', kind: 'plumes'})).id;"
            "await k.invoke('plume_add', {layerId: window.soakPlumes, name: 'Site',"
            " vertices: [[11.0, 48.1], [11.008, 48.1], [11.008, 48.12], [11.0, 48.12]]});"
            "return await k.invoke('algo_plume_q', {sourceLayerId: " + survey +
                ", windLayerId: window.soakWind, plumeLayerId: window.soakPlumes, overrides: null});");
  long_step(window, "the survey exported as CSV",
            "return await k.invoke('layer_export', {layerId: " + survey + ", format: 'csv', outputPath: " +
                quoted(out / "survey.csv") + "});");
  long_step(window, "the plumes exported as KML",
            "return await k.invoke('layer_export', {layerId: window.soakPlumes, format: 'kml', outputPath: " +
                quoted(out / "plumes.kml") + "});");
  long_step(window, "the quality report exported as PDF",
            "await k.invoke('qc_export_pdf', {result: window.soakQc, generatedAt: new Date().toISOString(),"
            " outputPath: " + quoted(out / "qc.pdf") + "}); return true;");
  std::filesystem::remove(out / "survey.csv");
}

// Three sensor layers of 2 M points and a project of 20 k points, made
// once. With KORV_SMALL_PROJECT set, only that project is used: the soak
// runs this executable again on it, alone.
class ReopenAnalysedWindow : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (std::getenv("KORV_SMALL_PROJECT") != nullptr) return;
    large = new TempDir();
    small = new TempDir();
    const std::size_t rows = env_size("KORV_REOPEN_ROWS", kRows);
    const auto made_at = std::chrono::steady_clock::now();
    // The third flies all round, for the wind estimate.
    make_survey_project(*large, rows, {{"Survey"}, {"Survey 2"}, {"Survey 3", true}});
    std::filesystem::remove(*large / "survey.csv");
    make_survey_project(*small, kSmallRows);
    std::printf("made the projects of 3 x %zu and of %zu rows in %.1f s\n", rows, kSmallRows,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - made_at).count());
  }
  static void TearDownTestSuite() {
    delete large;
    delete small;
  }

  static TempDir* large;
  static TempDir* small;
};

TempDir* ReopenAnalysedWindow::large = nullptr;
TempDir* ReopenAnalysedWindow::small = nullptr;

std::string shell_quoted(const std::string& text) {
  std::string out = "'";
  for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

constexpr std::string_view kAloneLine = "only the small project open: RssAnon ";

// RssAnon of a new run of this executable that opens only `project`; 0
// when that run gave no figure.
std::uint64_t small_project_alone_anon_kib(const std::filesystem::path& project) {
  const TempDir data;
  const std::string command = "KORV_SMALL_PROJECT=" + shell_quoted(project.string()) +
                              " XDG_DATA_HOME=" + shell_quoted(data.path().string()) + " " +
                              // This process's own file, even after a rebuild replaced the path.
                              "/proc/" + std::to_string(::getpid()) + "/exe" +
                              " --gtest_filter=ReopenAnalysedWindow.ASmallProjectOpenedAlone 2>&1";
  FILE* run = ::popen(command.c_str(), "r");
  if (run == nullptr) return 0;
  std::string output;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, run)) > 0;) output.append(buffer, n);
  const int status = ::pclose(run);
  const std::size_t at = output.find(kAloneLine);
  if (status != 0 || at == std::string::npos) {
    ADD_FAILURE() << "the run with only the small project open:\n" << output;
    return 0;
  }
  return std::strtoull(output.c_str() + at + kAloneLine.size(), nullptr, 10);
}

TEST_F(ReopenAnalysedWindow, EveryAnalysisThenReopeningsFromTheRecentList) {
  if (std::getenv("KORV_SMALL_PROJECT") != nullptr) GTEST_SKIP() << "only the small project's run";
  RefusingProxy proxy;
  auto window = window_past_the_start(proxy);
  ASSERT_NE(window, nullptr) << "the window did not open past the terms and the tour";
  print_figures("before any project", close_figures());
  ASSERT_TRUE(open_and_warm(*window, quoted(*large / "project")));
  run_every_analysis(*window, large->path());
  ASSERT_FALSE(HasFailure()) << "an analysis failed";
  const std::string qc = "await k.invoke('qc_sensor_layer', {layerId: " + layer_id("Survey") + "}); return true;";
  const int cycles = static_cast<int>(env_size("KORV_REOPEN_CYCLES", kCycles));
  std::vector<CloseFigures> closes;
  for (int cycle = 1; cycle <= cycles; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(window->run_script("location.reload();"));
    ASSERT_TRUE(window->wait_for("document.querySelector('.map-view')", std::chrono::minutes(1)))
        << "waited for the project window's map";
    const bool drawn = spin_until([&] { return window->painted(".map-view"); }, std::chrono::seconds(30));
    long_step(*window, "cycle " + std::to_string(cycle) + ": quality control", qc);
    ASSERT_EQ(window->eval("await window.__KORV__.invoke('project_close', {}); return true;"), kTrue);
    // The settle is also the pause before the reopening.
    spin_for(std::chrono::seconds(5));
    closes.push_back(close_figures());
    print_figures("after close " + std::to_string(cycle), closes.back());
    ASSERT_TRUE(open_and_warm(*window, std::string(kFirstOfRecent)));
    std::printf("cycle %d: %s, reopened and warmed %.1f s after it began, load average %s\n", cycle,
                drawn ? "the map drew" : "the map drew nothing in 30 s",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(),
                load_average().c_str());
  }
  ASSERT_EQ(window->eval("await window.__KORV__.invoke('project_close', {}); return true;"), kTrue);
  spin_for(std::chrono::seconds(5));
  print_figures("after the session's last close", close_figures());
  ASSERT_TRUE(open_and_warm(*window, quoted(*small / "project")));
  spin_for(std::chrono::seconds(5));
  const CloseFigures small_open = close_figures();
  print_figures("the small project open after the session", small_open);
  ASSERT_EQ(window->eval("await window.__KORV__.invoke('project_close', {}); return true;"), kTrue);
  if (!kResidentSizesHold) return;
  if (closes.size() >= 3) {
    EXPECT_LE(closes.back().own.anon_kib, closes[1].own.anon_kib + kCloseGrowthKib)
        << "RssAnon after the last close against the second";
  }
  const std::uint64_t alone = small_project_alone_anon_kib(*small / "project");
  std::printf("a new run with only the small project open: RssAnon %s\n", mib(alone).c_str());
  EXPECT_LE(small_open.own.anon_kib, alone + kSmallProjectExcessKib)
      << "RssAnon with the small project open after the session against a run that opened only it";
}

// Run by the soak in a new process of this executable.
TEST_F(ReopenAnalysedWindow, ASmallProjectOpenedAlone) {
  const char* project = std::getenv("KORV_SMALL_PROJECT");
  if (project == nullptr) GTEST_SKIP() << "run by the soak, on its small project";
  RefusingProxy proxy;
  auto window = window_past_the_start(proxy);
  ASSERT_NE(window, nullptr) << "the window did not open past the terms and the tour";
  ASSERT_TRUE(open_and_warm(*window, quoted(project)));
  spin_for(std::chrono::seconds(5));
  const CloseFigures figures = close_figures();
  std::printf("%s%llu kB\n", std::string(kAloneLine).c_str(), static_cast<unsigned long long>(figures.own.anon_kib));
  EXPECT_EQ(window->eval("await window.__KORV__.invoke('project_close', {}); return true;"), kTrue);
}

}  // namespace
}  // namespace korv::testing

int main(int argc, char** argv) { return korv::testing::run_window_tests(argc, argv); }

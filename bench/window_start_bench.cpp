// Window start: from process start to the entry page's load-finished and the
// first frame after it, for the real shell (GtkShell with the embedded
// assets, set-up and the bridge) against a minimal GTK + WebKit program that
// loads the same entry page bytes with webkit_web_view_load_bytes (limit
// 1.3x, and under 1 s). Each iteration starts a fresh child process; the
// benchmark re-runs itself on a virtual display when there is none.

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include <benchmark/benchmark.h>

#include "bench/bench_folder.hpp"
#include "bench/ratio_reporter.hpp"
#include "bench/window_child.hpp"

#include "app/assets.hpp"
#include "app/run_app.hpp"
#include "platform/gtk_shell.hpp"

namespace {

using korv::bench::start_and_wait;

// Once the page has loaded, the next frame the window draws ends the child.
void exit_on_next_frame(GtkWidget* widget) {
  gtk_widget_add_tick_callback(
      widget, +[](GtkWidget*, GdkFrameClock*, gpointer) -> gboolean { _exit(0); }, nullptr, nullptr);
}

void on_load(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event == WEBKIT_LOAD_FINISHED) exit_on_next_frame(GTK_WIDGET(view));
}

int run_shell_child() {
  auto shell = korv::bench::start_shell();
  if (!shell) return 3;
  g_signal_connect(shell->web_view(), "load-changed", G_CALLBACK(on_load), nullptr);
  gtk_main();
  return 4;
}

int run_reference_child() {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load), nullptr);
  gtk_widget_show_all(window);
  const korv::AssetAnswer page = korv::resolve_asset(korv::embedded_assets(), "/index.html");
  GBytes* bytes = g_bytes_new(page.body.data(), page.body.size());
  webkit_web_view_load_bytes(WEBKIT_WEB_VIEW(view), bytes, "text/html", "UTF-8", "korv-app://localhost/");
  g_bytes_unref(bytes);
  gtk_main();
  return 4;
}

void BM_ReferenceWindowStart(benchmark::State& state) {
  korv::bench::time_child_starts(state, "reference", "the reference program failed");
}
BENCHMARK(BM_ReferenceWindowStart)->Iterations(8)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ShellWindowStart(benchmark::State& state) {
  korv::bench::time_child_starts(state, "shell", "the shell failed to start");
}
BENCHMARK(BM_ShellWindowStart)->Iterations(8)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]).starts_with("--child=")) {
    if (!gtk_init_check(nullptr, nullptr)) return 5;
    return std::string_view(argv[1]) == "--child=shell" ? run_shell_child() : run_reference_child();
  }
  korv::bench::ensure_display(argc, argv, "window_start_bench");
  // The shell's children write their log into a folder of this run.
  const korv::bench::BenchFolder data_home("window-bench");
  korv::bench::make_data_home(data_home.path(), "window-bench-");

  // One unmeasured start of each warms the file cache for both.
  start_and_wait("reference");
  start_and_wait("shell");

  benchmark::Initialize(&argc, argv);
  korv::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  korv::bench::print_ratio(reporter, "BM_ShellWindowStart/iterations:8/real_time",
                           "BM_ReferenceWindowStart/iterations:8/real_time", "1.3");
  // Times are in the benchmarks' display unit, milliseconds.
  const double shell_ms = reporter.time("BM_ShellWindowStart/iterations:8/real_time");
  if (shell_ms > 0) std::printf("shell window start %.0f ms (limit 1000 ms)\n", shell_ms);
  benchmark::Shutdown();
  return 0;
}

// Window interactive: from process start until the landing screen's
// "landing-new-project" can be pressed in the real shell (GtkShell with the
// embedded assets, set-up, bridge and back end; terms accepted and tour
// seen), against a minimal GTK + WebKit program that serves the same entry
// page and script bytes from the same asset table until that script has
// mounted its interface (limit 1.5x, and under 1 s). Both children read
// their page the same way, by asking it once a frame. Each iteration starts
// a fresh child process; the benchmark re-runs itself on a virtual display
// when there is none (the display's start is outside the times).

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include <benchmark/benchmark.h>

#include "bench/bench_folder.hpp"
#include "bench/ratio_reporter.hpp"
#include "bench/window_child.hpp"

#include "app/assets.hpp"
#include "app/commands/project/user_settings.hpp"
#include "app/run_app.hpp"
#include "platform/gtk_shell.hpp"

namespace {

using korv::bench::start_and_wait;

// Pressable: shown, enabled and the element at its own centre.
constexpr const char* kLandingReady = R"JS((() => {
  const button = document.querySelector('[aria-label="landing-new-project"]');
  if (!button || button.disabled) return false;
  const box = button.getBoundingClientRect();
  if (box.width === 0 || box.height === 0) return false;
  const top = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
  return top === button || button.contains(top);
})())JS";

constexpr const char* kScriptRan = "document.getElementById('root')?.firstElementChild != null";

struct Probe {
  const char* condition;
  bool asking = false;
};

void on_answer(GObject* view, GAsyncResult* result, gpointer data) {
  auto* probe = static_cast<Probe*>(data);
  probe->asking = false;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
  if (value == nullptr) return;
  const bool ready = jsc_value_to_boolean(value);
  g_object_unref(value);
  if (ready) _exit(0);
}

// Asks the page once a frame, one question at a time, and ends the child
// once the answer is yes.
gboolean ask_page(GtkWidget* widget, GdkFrameClock*, gpointer data) {
  auto* probe = static_cast<Probe*>(data);
  if (!probe->asking) {
    probe->asking = true;
    webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(widget), probe->condition, -1, nullptr, nullptr, nullptr,
                                        on_answer, probe);
  }
  return G_SOURCE_CONTINUE;
}

int run_shell_child() {
  auto shell = korv::bench::start_shell();
  if (!shell) return 3;
  static Probe probe{kLandingReady};
  gtk_widget_add_tick_callback(GTK_WIDGET(shell->web_view()), ask_page, &probe, nullptr);
  gtk_main();
  return 4;
}

// The asset table behind the program's own scheme, and nothing else.
void serve_asset(WebKitURISchemeRequest* request, gpointer) {
  korv::AssetAnswer answer = korv::resolve_asset(korv::embedded_assets(), webkit_uri_scheme_request_get_path(request));
  auto* body = new std::string(std::move(answer.body));
  const auto size = static_cast<gint64>(body->size());
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                             +[](gpointer text) { delete static_cast<std::string*>(text); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  webkit_uri_scheme_response_set_status(response, answer.status, nullptr);
  webkit_uri_scheme_response_set_content_type(response, std::string(answer.content_type).c_str());
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

int run_reference_child() {
  WebKitWebContext* web = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(web, "korv-app", serve_asset, nullptr, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(web), "korv-app");
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
  GtkWidget* view = webkit_web_view_new_with_context(web);
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "korv-app://localhost/index.html");
  static Probe probe{kScriptRan};
  gtk_widget_add_tick_callback(view, ask_page, &probe, nullptr);
  gtk_main();
  return 4;
}

void BM_ReferenceScriptRan(benchmark::State& state) {
  korv::bench::time_child_starts(state, "reference", "the reference program failed");
}
BENCHMARK(BM_ReferenceScriptRan)->Iterations(8)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ShellLandingPressable(benchmark::State& state) {
  korv::bench::time_child_starts(state, "shell", "the shell failed to start");
}
BENCHMARK(BM_ShellLandingPressable)->Iterations(8)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]).starts_with("--child=")) {
    if (!gtk_init_check(nullptr, nullptr)) return 5;
    return std::string_view(argv[1]) == "--child=shell" ? run_shell_child() : run_reference_child();
  }
  korv::bench::ensure_display(argc, argv, "window_interactive_bench");
  // A returning user: terms accepted and tour seen, so the landing screen
  // is the first thing shown.
  const korv::bench::BenchFolder data_home("window-interactive");
  const std::filesystem::path app_data = korv::bench::make_data_home(data_home.path(), "window-interactive-");
  if (!korv::tos_accept(app_data) || !korv::onboarding_mark_seen(app_data)) {
    std::fprintf(stderr, "window_interactive_bench: cannot write the start settings\n");
    return 1;
  }

  // One unmeasured start of each warms the file cache for both.
  start_and_wait("reference");
  start_and_wait("shell");

  benchmark::Initialize(&argc, argv);
  korv::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  korv::bench::print_ratio(reporter, "BM_ShellLandingPressable/iterations:8/real_time",
                           "BM_ReferenceScriptRan/iterations:8/real_time", "1.5");
  // Times are in the benchmarks' display unit, milliseconds.
  const double shell_ms = reporter.time("BM_ShellLandingPressable/iterations:8/real_time");
  if (shell_ms > 0) std::printf("shell landing pressable %.0f ms (limit 1000 ms)\n", shell_ms);
  benchmark::Shutdown();
  return 0;
}

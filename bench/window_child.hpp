#pragma once

// What the window benchmarks share: each start is a fresh child process of
// the benchmark itself (`self --child=<mode>`), the shell's children serve
// the embedded asset table, and without a display the benchmark runs
// itself again on a virtual one.

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>

#include "app/assets.hpp"
#include "app/run_app.hpp"
#include "platform/gtk_shell.hpp"

extern char** environ;

namespace korv::bench {

inline std::string self_path() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

// Starts `self --child=<mode>` and waits for it; true when it ended with 0.
inline bool start_and_wait(const char* mode) {
  const std::string self = self_path();
  const std::string flag = std::string("--child=") + mode;
  char* argv[] = {const_cast<char*>(self.c_str()), const_cast<char*>(flag.c_str()), nullptr};
  pid_t child = 0;
  if (posix_spawn(&child, self.c_str(), nullptr, nullptr, argv, environ) != 0) return false;
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

inline SchemeAnswer serve_embedded(std::string_view path) {
  AssetAnswer answer = resolve_asset(embedded_assets(), path);
  return {.status = answer.status, .content_type = answer.content_type, .body = std::move(answer.body)};
}

// One fresh child per iteration, timed from its start to its end.
inline void time_child_starts(benchmark::State& state, const char* mode, const char* failure) {
  for (auto _ : state) {
    if (!start_and_wait(mode)) state.SkipWithError(failure);
  }
}

// The real shell of a child, started on the embedded assets with the
// program's own set-up; null when it did not start.
inline std::shared_ptr<platform::GtkShell> start_shell() {
  auto context = build_app_context(serve_embedded);
  if (!context) return nullptr;
  auto wiring = std::make_shared<AppWiring>();
  auto shell = platform::GtkShell::create(*context, platform::GtkShell::Options{false});
  if (!shell->start(make_app_hooks(shell, *context, wiring))) return nullptr;
  return shell;
}

// Returns only when there is a display; otherwise runs this program again
// under the window tests' runner, or fails.
inline void ensure_display(int argc, char** argv, const char* name) {
  if (std::getenv("DISPLAY") != nullptr) return;
  const std::string script = std::string(KORV_SOURCE_DIR) + "/platform/tests/window/run_under_xvfb.sh";
  std::vector<char*> again = {const_cast<char*>("bash"), const_cast<char*>(script.c_str())};
  const std::string self = self_path();
  again.push_back(const_cast<char*>(self.c_str()));
  for (int index = 1; index < argc; ++index) again.push_back(argv[index]);
  again.push_back(nullptr);
  execvp("bash", again.data());
  std::fprintf(stderr, "%s: cannot start a virtual display\n", name);
  std::exit(1);
}

// A data folder of this run for the shell's children, its MCP server on a
// free port, never the program's own; the application-data folder in it.
inline std::filesystem::path make_data_home(const std::filesystem::path& data_home, std::string_view token) {
  setenv("XDG_DATA_HOME", data_home.c_str(), 1);
  const std::filesystem::path app_data = data_home / "com.ostrel.korvel";
  std::filesystem::create_directories(app_data);
  std::ofstream(app_data / "mcp.json") << R"({"enabled":true,"port":0,"token":")" << token << getpid() << "\"}";
  return app_data;
}

}  // namespace korv::bench

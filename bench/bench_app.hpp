#pragma once

// What the benchmarks that run commands on an open project share: the
// project made the state's open one, its store reached under the project's
// lock, and a main that reports what the run threw.

#include <cstdio>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <utility>

#include "app/state.hpp"
#include "storage/project_store.hpp"

namespace korv::bench {

inline void activate_or_die(AppState& state, const std::filesystem::path& dir, ProjectStore store) {
  if (!set_active_project(state, ActiveProject{dir, std::move(store)})) {
    throw std::runtime_error("set_active_project");
  }
}

// work(store) while the open project is locked.
template <class Work>
auto with_open_store(AppState& state, Work&& work) {
  auto open = lock_open_project(state);
  if (!open) throw std::runtime_error("no project");
  return std::forward<Work>(work)(open->store());
}

// A benchmark's main: what `run` throws ends it with its message and exit
// status 1.
inline int run_reporting(const char* name, int (*run)()) {
  try {
    return run();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s: %s\n", name, error.what());
    return 1;
  }
}

}  // namespace korv::bench

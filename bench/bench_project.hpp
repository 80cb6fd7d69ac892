#pragma once

// What the benchmarks that time commands against the store share: sizes from
// the environment, a project opened or given up on, identical copies of a
// base project, and timing by wall clock with the median of the rounds.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <vector>

#include "storage/project_store.hpp"

namespace korv::bench {

// The environment variable `name` as a count, or `fallback` when unset.
inline std::size_t env_count(const char* name, std::size_t fallback) {
  const char* text = std::getenv(name);
  return text != nullptr ? std::strtoull(text, nullptr, 10) : fallback;
}

// Row i of `count` on survey lines over about 0.05° × 0.05°.
inline SensorPointRecord survey_row(std::size_t i, std::size_t count) {
  const std::size_t per_line = std::max<std::size_t>(count / 250, 1);
  SensorPointRecord row;
  row.lat = 51.0 + static_cast<double>(i / per_line) * 2e-4;
  row.lon = 7.0 + static_cast<double>(i % per_line) * (0.05 / static_cast<double>(per_line));
  row.ts_ms = 1'700'000'000'000 + static_cast<std::int64_t>(i) * 100;
  row.value = 1.9 + static_cast<double>(i % 97) * 0.01;
  row.altitude = 30.0 + static_cast<double>(i % 13);
  return row;
}

inline ProjectStore open_or_die(const std::filesystem::path& dir) {
  auto store = ProjectStore::open(dir);
  if (!store) throw std::runtime_error(store.error().display());
  return std::move(*store);
}

// `base`'s project.db alone in a fresh folder `to` (the base was closed, so
// its log is checkpointed into the file).
inline std::filesystem::path fresh_copy(const std::filesystem::path& base,
                                        const std::filesystem::path& to) {
  std::filesystem::remove_all(to);
  std::filesystem::create_directories(to);
  std::filesystem::copy_file(base / "project.db", to / "project.db");
  return to;
}

inline double seconds(const std::function<void()>& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

inline double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace korv::bench

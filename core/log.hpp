#pragma once

// The one logging facility. Each record names its target (a short area such
// as "tiles" or a module path) and is written once to standard output and
// once to <app-data>/logs/Korvel.log:
//   [2026-01-31][14:05:09][tiles][INFO] first tile request
// Records below the minimum level (info) are dropped before formatting.

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string_view>

#include "core/log_targets.hpp"

namespace korv::log {

// Ordered by importance: a record is kept when its level is at or above the
// minimum, that is when its value is not greater.
enum class Level { error, warn, info, debug };

inline constexpr Level minimum_level = Level::info;

// A file that holds this many bytes is moved aside before it would grow past.
inline constexpr std::uintmax_t max_file_bytes = 5'000'000;

using Clock = std::function<std::chrono::system_clock::time_point()>;

std::chrono::system_clock::time_point system_now();

constexpr bool enabled(Level level) { return level <= minimum_level; }

class Logger {
 public:
  // Writes to `out` until open() adds the file; complaints go to `err`.
  Logger(std::ostream& out, std::ostream& err, Clock clock = system_now);
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Opens <app_data_dir>/logs/Korvel.log, creating the folder. On failure the
  // logger says why once on `err` and keeps to `out`.
  void open(const std::filesystem::path& app_data_dir);
  void set_clock(Clock clock);

  template <typename... Args>
  void write(Level level, std::string_view target, fmt::format_string<Args...> format,
             Args&&... args) {
    if (!enabled(level)) return;
    vwrite(level, target, format, fmt::make_format_args(args...));
  }

  // Formats and writes one record; never throws.
  void vwrite(Level level, std::string_view target, fmt::string_view format,
              fmt::format_args args) noexcept;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The process-wide logger: standard output and standard error, system clock.
Logger& global();

// Opens the process-wide log file in the application-data folder.
void init(const std::filesystem::path& app_data_dir);

template <typename... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  global().write(Level::error, target, format, std::forward<Args>(args)...);
}

template <typename... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  global().write(Level::warn, target, format, std::forward<Args>(args)...);
}

template <typename... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  global().write(Level::info, target, format, std::forward<Args>(args)...);
}

// Below the minimum: the arguments are never formatted.
template <typename... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  global().write(Level::debug, target, format, std::forward<Args>(args)...);
}

}  // namespace korv::log

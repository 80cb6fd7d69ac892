#include "core/log.hpp"

#include <cerrno>
#include <cstdio>
#include <expected>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include "core/os_error.hpp"

namespace korv::log {
namespace {

namespace fs = std::filesystem;
using TimePoint = std::chrono::system_clock::time_point;

constexpr std::string_view base_name = "Korvel";

struct UtcTime {
  int year;
  unsigned month, day;
  long hours, minutes, seconds;
};

UtcTime utc_time(TimePoint when) {
  const auto day_start = std::chrono::floor<std::chrono::days>(when);
  const std::chrono::year_month_day date{day_start};
  const std::chrono::hh_mm_ss time{std::chrono::floor<std::chrono::seconds>(when - day_start)};
  return {int(date.year()),           unsigned(date.month()),       unsigned(date.day()),
          long(time.hours().count()), long(time.minutes().count()), long(time.seconds().count())};
}

std::string_view level_name(Level level) {
  switch (level) {
    case Level::error:
      return "ERROR";
    case Level::warn:
      return "WARN";
    case Level::info:
      return "INFO";
    case Level::debug:
      return "DEBUG";
  }
  return "INFO";
}

std::string format_line(TimePoint when, std::string_view target, Level level,
                        std::string_view message) {
  const UtcTime t = utc_time(when);
  return fmt::format("[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}][{}][{}] {}\n", t.year, t.month, t.day,
                     t.hours, t.minutes, t.seconds, target, level_name(level), message);
}

// Korvel_YYYY-MM-DD_HH-MM-SS.log
std::string rotated_name(TimePoint when) {
  const UtcTime t = utc_time(when);
  return fmt::format("{}_{:04}-{:02}-{:02}_{:02}-{:02}-{:02}.log", base_name, t.year, t.month,
                     t.day, t.hours, t.minutes, t.seconds);
}

std::string describe(std::string_view what, const fs::path& path, int code) {
  return fmt::format("{} {}: {}", what, path.string(), OsError{code}.display());
}

// Appends to logs/Korvel.log, moving it aside when it is full. Moved-aside
// files are kept forever, so a name already taken is itself moved to ".bak".
class FileSink {
 public:
  using Result = std::expected<void, std::string>;

  explicit FileSink(fs::path logs_dir)
      : logs_dir_(std::move(logs_dir)), current_(logs_dir_ / (std::string(base_name) + ".log")) {}
  ~FileSink() { close(); }
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;

  Result open(TimePoint now) {
    std::error_code ec;
    fs::create_directories(logs_dir_, ec);
    if (ec) return std::unexpected(describe("cannot create log folder", logs_dir_, ec.value()));
    const std::uintmax_t existing = fs::file_size(current_, ec);
    if (!ec && existing >= max_file_bytes) {
      if (auto moved = move_aside(now); !moved) return moved;
    }
    return open_current();
  }

  Result append(std::string_view line, TimePoint now) {
    if (size_ > 0 && size_ + line.size() > max_file_bytes) {
      close();
      if (auto moved = move_aside(now); !moved) return moved;
      if (auto opened = open_current(); !opened) return opened;
    }
    const bool written = std::fwrite(line.data(), 1, line.size(), file_) == line.size();
    if (std::fflush(file_) != 0 || !written) {
      return std::unexpected(describe("cannot write log file", current_, errno));
    }
    size_ += line.size();
    return {};
  }

 private:
  Result open_current() {
    file_ = std::fopen(current_.c_str(), "ab");
    if (file_ == nullptr) return std::unexpected(describe("cannot open log file", current_, errno));
    std::error_code ec;
    const std::uintmax_t existing = fs::file_size(current_, ec);
    size_ = ec ? 0 : existing;
    return {};
  }

  Result move_aside(TimePoint now) {
    const fs::path stamped = logs_dir_ / rotated_name(now);
    std::error_code ec;
    if (fs::exists(stamped, ec)) {
      fs::path backup = stamped;
      do backup += ".bak";
      while (fs::exists(backup, ec));
      fs::rename(stamped, backup, ec);
      if (ec) return std::unexpected(describe("cannot move aside log file", stamped, ec.value()));
    }
    fs::rename(current_, stamped, ec);
    if (ec) return std::unexpected(describe("cannot move aside log file", current_, ec.value()));
    return {};
  }

  void close() {
    if (file_ != nullptr) std::fclose(file_);
    file_ = nullptr;
  }

  fs::path logs_dir_;
  fs::path current_;
  std::FILE* file_ = nullptr;
  std::uintmax_t size_ = 0;
};

}  // namespace

struct Logger::State {
  std::ostream& out;
  std::ostream& err;
  Clock clock;
  std::mutex mutex;
  std::optional<FileSink> file;
  bool reported = false;

  // After the first failure the file is given up; the reason is told once.
  void give_up_file(std::string_view reason) {
    file.reset();
    if (reported) return;
    reported = true;
    err << "logging to standard output only: " << reason << '\n';
    err.flush();
  }
};

TimePoint system_now() { return std::chrono::system_clock::now(); }

Logger::Logger(std::ostream& out, std::ostream& err, Clock clock)
    : state_(std::make_unique<State>(out, err, std::move(clock))) {}

Logger::~Logger() = default;

void Logger::open(const std::filesystem::path& app_data_dir) {
  std::lock_guard lock(state_->mutex);
  try {
    state_->file.emplace(app_data_dir / "logs");
    if (auto opened = state_->file->open(state_->clock()); !opened) {
      state_->give_up_file(opened.error());
    }
  } catch (const std::exception& failure) {
    state_->give_up_file(failure.what());
  }
}

void Logger::set_clock(Clock clock) {
  std::lock_guard lock(state_->mutex);
  state_->clock = std::move(clock);
}

void Logger::vwrite(Level level, std::string_view target, fmt::string_view format,
                    fmt::format_args args) noexcept {
  try {
    const std::string message = fmt::vformat(format, args);
    std::lock_guard lock(state_->mutex);
    const TimePoint now = state_->clock();
    const std::string line = format_line(now, target, level, message);
    state_->out << line;
    state_->out.flush();
    if (state_->file) {
      if (auto appended = state_->file->append(line, now); !appended) {
        state_->give_up_file(appended.error());
      }
    }
  } catch (...) {
    // A record that cannot be formatted or written is dropped: logging must
    // never take the program down.
  }
}

Logger& global() {
  static Logger logger(std::cout, std::cerr);
  return logger;
}

void init(const std::filesystem::path& app_data_dir) { global().open(app_data_dir); }

}  // namespace korv::log

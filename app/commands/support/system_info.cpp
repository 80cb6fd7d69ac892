/*
 * Samples the Linux machine and this process, and turns such a sample into the JSON of a support
 * report. The reader fills one sample struct from /proc, /sys, /etc/os-release and system calls.
 * What cannot be read keeps its default, so a partial sample is normal and no error is returned.
 * Usage figures need two counter readings with a sleep between them, which blocks the calling
 * thread. The JSON step touches nothing but the sample and turns gaps into nulls, zeros or empty
 * text.
 */
#include "app/commands/support/system_info.hpp"

#include <sys/utsname.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <fstream>
#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "core/utf8.hpp"

namespace korv {
namespace {

// Reads until the end of the stream instead of asking for the size first, since files under /proc
// commonly report a size of 0.
std::optional<std::string> read_text(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The lines are views into the given text, which must outlive them. Empty lines inside are kept,
// but a final newline adds none: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    lines.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// "name<tab>: value" lines of /proc/cpuinfo and /proc/meminfo.
bool split_colon(std::string_view line, std::string_view& name, std::string_view& value) {
  // Splits at the first colon only, so a value may hold further colons.
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  name = trim_white_space(line.substr(0, colon));
  value = trim_white_space(line.substr(colon + 1));
  return true;
}

// Stops at the first character that is not a digit: "16384 kB" gives 16384 and "2400.12" gives
// 2400. Leading blanks, a sign, empty text or a number beyond 64 bits give none, so callers trim
// first.
std::optional<std::uint64_t> leading_number(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end == text.data()) return std::nullopt;
  return value;
}

// Ticks added up over all processors since boot. A single reading says little; usage comes from
// the difference between two.
struct CpuTimes {
  std::uint64_t busy = 0;
  std::uint64_t total = 0;
};

// The first line of /proc/stat: user nice system idle iowait irq softirq steal.
std::optional<CpuTimes> read_cpu_times() {
  const auto stat = read_text("/proc/stat");
  if (!stat || !stat->starts_with("cpu ")) return std::nullopt;
  std::istringstream fields(stat->substr(4, stat->find('\n') - 4));
  std::vector<std::uint64_t> values;
  // Stops after eight columns, because the guest times that may follow are already contained in
  // user and nice.
  for (std::uint64_t value = 0; values.size() < 8 && fields >> value;) values.push_back(value);
  // Five columns are the least that include both idle and iowait, the two the busy sum has to
  // leave out.
  if (values.size() < 5) return std::nullopt;
  CpuTimes times;
  for (std::size_t index = 0; index < values.size(); ++index) {
    times.total += values[index];
    // Columns 3 and 4 are idle and iowait. With 10 0 5 80 5 the total is 100 and busy is 15.
    if (index != 3 && index != 4) times.busy += values[index];
  }
  return times;
}

// utime + stime of /proc/self/stat, in clock ticks; the name in parentheses
// may hold blanks, so fields are counted after its closing one.
std::optional<std::uint64_t> read_own_cpu_ticks() {
  const auto stat = read_text("/proc/self/stat");
  if (!stat) return std::nullopt;
  // Searches from the end because the process name may itself contain a closing parenthesis.
  const std::size_t close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat->substr(close + 1));
  std::string field;
  std::uint64_t sum = 0;
  // Counting starts at 3, as the process id and the name are fields 1 and 2 and lie before the
  // cut.
  for (int index = 3; fields >> field; ++index) {
    if (index == 14 || index == 15) {
      auto value = leading_number(field);
      if (!value) return std::nullopt;
      sum += *value;
    }
    if (index == 15) return sum;
  }
  return std::nullopt;
}

// The second number of statm is the resident size in pages, so it is scaled by the page size: 500
// pages of 4096 bytes are 2048000 bytes.
std::optional<std::uint64_t> read_resident_bytes() {
  const auto statm = read_text("/proc/self/statm");
  if (!statm) return std::nullopt;
  std::istringstream fields(*statm);
  std::uint64_t size = 0;
  std::uint64_t resident = 0;
  if (!(fields >> size >> resident)) return std::nullopt;
  return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

void read_processors(SystemSample& sample) {
  const auto cpuinfo = read_text("/proc/cpuinfo");
  std::optional<std::uint64_t> listed_mhz;
  bool first_seen = false;
  if (cpuinfo) {
    for (std::string_view line : lines_of(*cpuinfo)) {
      std::string_view name;
      std::string_view value;
      if (!split_colon(line, name, value)) continue;
      if (name == "processor") {
        ++sample.logical_cores;
        // True only within the first processor's block; the second "processor" line clears it.
        // Brand and frequency thus come from the first processor, while the count covers all of
        // them.
        first_seen = sample.logical_cores == 1;
      } else if (first_seen && name == "model name") {
        sample.cpu_brand = std::string(value);
      } else if (first_seen && name == "cpu MHz") {
        listed_mhz = leading_number(value);
      }
    }
  }
  if (sample.logical_cores == 0) return;
  std::optional<std::uint64_t> mhz = listed_mhz;
  // The kernel's current frequency for cpu0 is in kHz and replaces the listed one when readable:
  // 2400000 becomes 2400. Otherwise the figure from cpuinfo stands.
  if (const auto khz = read_text("/sys/devices/system/cpu/cpu0/cpufreq/scaling_cur_freq")) {
    if (auto value = leading_number(trim_white_space(*khz))) mhz = *value / 1000;
  }
  sample.cpu_mhz = mhz;
}

void read_memory(SystemSample& sample) {
  const auto meminfo = read_text("/proc/meminfo");
  if (!meminfo) return;
  for (std::string_view line : lines_of(*meminfo)) {
    std::string_view name;
    std::string_view value;
    if (!split_colon(line, name, value)) continue;
    // The file counts in units of 1024 bytes, so 16 becomes 16384. A missing line leaves the field
    // at 0.
    if (name == "MemTotal") sample.memory_total = leading_number(value).value_or(0) * 1024;
    if (name == "MemAvailable") sample.memory_available = leading_number(value).value_or(0) * 1024;
  }
}

std::optional<std::string> os_release_value(std::string_view text, std::string_view key) {
  for (std::string_view line : lines_of(text)) {
    // The "=" must follow the key directly, so VERSION_ID does not match a longer name that starts
    // the same way. For a line equal to the key, substr yields an empty view and the line is
    // skipped.
    if (!line.starts_with(key) || line.substr(key.size(), 1) != "=") continue;
    std::string_view value = line.substr(key.size() + 1);
    // Strips one pair of equal quotes. The length test keeps a lone quote from counting as both
    // ends.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    return std::string(value);
  }
  return std::nullopt;
}

void read_system(SystemSample& sample) {
  char host[256] = {};
  // One byte less than the buffer is offered, so the zeroed last byte still ends the text if the
  // name is cut off.
  if (::gethostname(host, sizeof host - 1) == 0 && host[0] != '\0') sample.hostname = utf8_lossy(host);
  utsname names{};
  if (::uname(&names) == 0) sample.kernel_release = utf8_lossy(names.release);
  if (const auto release = read_text("/etc/os-release")) {
    sample.pretty_name = os_release_value(*release, "PRETTY_NAME");
    sample.version_id = os_release_value(*release, "VERSION_ID");
  }
}

class ProcSystemReader final : public SystemReader {
 public:
  SystemSample sample(std::chrono::milliseconds wait) override {
    SystemSample sample;
    read_processors(sample);
    read_system(sample);
    // The slower one-time reads are done before this point, so their work does not count towards
    // the usage measured over the wait.
    const auto cpu_before = read_cpu_times();
    const auto own_before = read_own_cpu_ticks();
    const auto started = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(wait);
    const auto cpu_after = read_cpu_times();
    const auto own_after = read_own_cpu_ticks();
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // The total must have grown, which rules out a division by zero. Going from busy 100 of 1000
    // to 150 of 1200 gives 100 * 50 / 200 = 25 percent.
    if (cpu_before && cpu_after && cpu_after->total > cpu_before->total) {
      sample.global_usage_pct = static_cast<float>(100.0 * static_cast<double>(cpu_after->busy - cpu_before->busy) /
                                                   static_cast<double>(cpu_after->total - cpu_before->total));
    }
    const auto resident = read_resident_bytes();
    if (own_before && own_after && resident) {
      const double ticks_per_second = static_cast<double>(::sysconf(_SC_CLK_TCK));
      // Ticks become seconds of processor time, then a share of the real time passed: 5 ticks at
      // 100 per second over 0.2 s are 25 percent. Several busy threads can push this above 100.
      const double used = static_cast<double>(*own_after - *own_before) / ticks_per_second;
      sample.process = ProcessSample{static_cast<float>(elapsed > 0 ? 100.0 * used / elapsed : NAN), *resident};
    }
    read_memory(sample);
    return sample;
  }
};

// JSON has no form for NaN or infinity, so a usage that was never measured is written as null.
json::Value percentage(float value) {
  return std::isfinite(value) ? json::Value(static_cast<double>(value)) : json::Value();
}

template <class T>
json::Value or_null(const std::optional<T>& value) {
  return value ? json::Value(*value) : json::Value();
}

}  // namespace

std::unique_ptr<SystemReader> proc_system_reader() { return std::make_unique<ProcSystemReader>(); }

json::Value system_info_json(const SystemSample& sample) {
  // With no processor listed, the brand is written as empty text and the frequency as null,
  // whatever the sample holds.
  const bool listed = sample.logical_cores > 0;
  json::Value mhz;
  // A frequency of 99 MHz or less stays null; 100 is the lowest one written.
  if (listed && sample.cpu_mhz && *sample.cpu_mhz > 99) mhz = *sample.cpu_mhz;
  json::Value info = json::Value::object();
  info["cpu"] = {{"brand", listed ? std::string(trim_white_space(sample.cpu_brand)) : std::string()},
                 {"frequencyMhz", mhz},
                 {"globalUsagePct", percentage(sample.global_usage_pct)},
                 {"logicalCores", sample.logical_cores}};
  // Both sizes are unsigned, so subtracting a larger available figure would wrap to a huge number;
  // the result is held at 0 instead.
  const std::uint64_t used =
      sample.memory_total > sample.memory_available ? sample.memory_total - sample.memory_available : 0;
  info["memory"] = {{"availableBytes", sample.memory_available},
                    {"totalBytes", sample.memory_total},
                    {"usedBytes", used}};
  std::optional<std::string> version;
  // Needs both parts, giving for example "22.04 (6.5.0)"; with either one missing the version is
  // null.
  if (sample.version_id && sample.kernel_release) version = *sample.version_id + " (" + *sample.kernel_release + ")";
  info["os"] = {{"arch", "x86_64"},
                {"hostname", or_null(sample.hostname)},
                {"kernelVersion", or_null(sample.kernel_release)},
                {"longVersion", or_null(sample.pretty_name)},
                {"name", "Linux"},
                {"version", or_null(version)}};
  if (sample.process) {
    info["process"] = {{"cpuUsagePct", percentage(sample.process->cpu_usage_pct)},
                       {"memoryBytes", sample.process->memory_bytes}};
  } else {
    // The key is written even without a sample, so readers of the JSON find the same four sections
    // each time.
    info["process"] = nullptr;
  }
  return info;
}

}  // namespace korv

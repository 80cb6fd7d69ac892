#pragma once

// What a support report tells about the machine: processors, memory, the
// system and this process, read from /proc behind an interface so tests
// can give their own readings.

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "core/json_value.hpp"

namespace korv {

struct ProcessSample {
  float cpu_usage_pct = std::numeric_limits<float>::quiet_NaN();  // of one core
  std::uint64_t memory_bytes = 0;                                   // resident
};

struct SystemSample {
  std::uint64_t logical_cores = 0;  // processors listed; 0: no brand or frequency either
  std::string cpu_brand;
  std::optional<std::uint64_t> cpu_mhz;
  float global_usage_pct = std::numeric_limits<float>::quiet_NaN();
  std::uint64_t memory_total = 0;
  std::uint64_t memory_available = 0;
  std::optional<std::string> hostname;
  std::optional<std::string> kernel_release;
  std::optional<std::string> pretty_name;  // os-release PRETTY_NAME
  std::optional<std::string> version_id;   // os-release VERSION_ID
  std::optional<ProcessSample> process;    // none: no entry for our own process
};

class SystemReader {
 public:
  virtual ~SystemReader() = default;
  // Usage figures come from two readings `wait` apart.
  virtual SystemSample sample(std::chrono::milliseconds wait) = 0;
};

inline constexpr std::chrono::milliseconds kUsageSampleWait{200};

// The reader over /proc, /sys and /etc/os-release.
std::unique_ptr<SystemReader> proc_system_reader();

// system.json: {"cpu", "memory", "os", "process"}, keys sorted.
json::Value system_info_json(const SystemSample& sample);

}  // namespace korv

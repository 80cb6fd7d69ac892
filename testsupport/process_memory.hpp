#pragma once

// What a process holds in memory, as the kernel counts it, for the tests
// that show memory coming back: anonymous memory is what the allocator
// keeps, file-backed memory what mapped files and libraries keep.

#include <malloc.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "testsupport/bounded_run.hpp"

namespace korv::testing {

#if defined(__SANITIZE_ADDRESS__)
// A sanitizer's shadow memory and quarantine make resident sizes meaningless.
inline constexpr bool kResidentSizesHold = false;
#else
inline constexpr bool kResidentSizesHold = true;
#endif

struct ProcessMemory {
  std::uint64_t anon_kib = 0;        // RssAnon
  std::uint64_t file_kib = 0;        // RssFile
  std::uint64_t anon_huge_kib = 0;   // AnonHugePages
  std::uint64_t resident_kib = 0;    // VmRSS
};

// What this process's malloc holds: live bytes in use, and freed bytes its
// arenas keep. Use that grows is a leak; free bytes that grow while use
// stays are the allocator keeping what was given back to it.
struct HeapUse {
  std::uint64_t in_use_kib = 0;
  std::uint64_t kept_free_kib = 0;
};

inline HeapUse heap_use() {
  const struct mallinfo2 info = ::mallinfo2();
  return HeapUse{(info.uordblks + info.hblkhd) / 1024, info.fordblks / 1024};
}

inline ProcessMemory process_memory(pid_t pid = ::getpid()) {
  const std::string dir = "/proc/" + std::to_string(pid);
  const std::string status = dir + "/status";
  const std::string rollup = dir + "/smaps_rollup";
  return ProcessMemory{detail::proc_field(status.c_str(), "RssAnon"), detail::proc_field(status.c_str(), "RssFile"),
                       detail::proc_field(rollup.c_str(), "AnonHugePages"),
                       detail::proc_field(status.c_str(), "VmRSS")};
}

// The processes below this one whose command name is `name` (as the
// kernel keeps it: at most 15 characters), at any depth.
inline std::vector<pid_t> descendants_named(std::string_view name) {
  std::map<pid_t, pid_t> parent_of;
  std::map<pid_t, std::string> name_of;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ignored)) {
    const std::string leaf = entry.path().filename().string();
    if (leaf.empty() || leaf.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // pid (comm) state ppid …; the name may hold spaces and parentheses.
    const std::size_t open = line.find('(');
    const std::size_t close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 > line.size()) continue;
    const pid_t pid = std::stoi(leaf);
    name_of[pid] = line.substr(open + 1, close - open - 1);
    parent_of[pid] = std::stoi(line.substr(close + 4));
  }
  const pid_t self = ::getpid();
  std::vector<pid_t> found;
  for (const auto& [pid, comm] : name_of) {
    if (comm != name) continue;
    for (pid_t up = parent_of[pid]; up > 1; up = parent_of.contains(up) ? parent_of[up] : 0) {
      if (up == self) {
        found.push_back(pid);
        break;
      }
    }
  }
  return found;
}

}  // namespace korv::testing

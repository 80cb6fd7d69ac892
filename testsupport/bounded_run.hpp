#pragma once

// Runs a piece of work in a forked child and reports how much resident
// memory it added, the processor time it took and the bytes it read, so a
// test can show that hostile input fails within bounded memory and work.
// The child's peak is reset at the start, so what the parent had allocated
// before does not count. Processor time and bytes read, unlike the clock,
// do not grow when other processes share the machine.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>

namespace korv::testing {

struct BoundedRun {
  bool exited = false;  // the child ran to its end and sent its result
  std::string result;   // what the work returned, e.g. the error's text
  std::uint64_t rss_growth_bytes = 0;
  double cpu_seconds = 0.0;     // user and system time of the work
  std::uint64_t bytes_read = 0;  // by read(2) and its kin, during the work
};

namespace detail {

// A numeric field of a /proc/self file ("VmRSS" of status, "rchar" of io);
// 0 when missing.
inline std::uint64_t proc_field(const char* file, const char* field) {
  std::ifstream status(file);
  std::string line;
  const std::size_t length = std::strlen(field);
  while (std::getline(status, line)) {
    if (line.compare(0, length, field) == 0 && line.size() > length && line[length] == ':') {
      return std::stoull(line.substr(length + 1));
    }
  }
  return 0;
}

// A field of /proc/self/status in bytes ("VmRSS", "VmHWM").
inline std::uint64_t status_bytes(const char* field) { return proc_field("/proc/self/status", field) * 1024; }

inline std::uint64_t bytes_read_so_far() { return proc_field("/proc/self/io", "rchar"); }

inline double cpu_seconds_so_far() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

inline void write_all(int fd, const void* data, std::size_t size) {
  const char* at = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, at, size);
    if (n <= 0) return;
    at += n;
    size -= static_cast<std::size_t>(n);
  }
}

[[noreturn]] inline void run_child(int fd, const std::function<std::string()>& work) {
  // "5" resets the peak to the current resident size.
  if (const int refs = ::open("/proc/self/clear_refs", O_WRONLY); refs >= 0) {
    write_all(refs, "5", 1);
    ::close(refs);
  }
  const std::uint64_t baseline = status_bytes("VmRSS");
  const double cpu_start = cpu_seconds_so_far();
  const std::uint64_t read_start = bytes_read_so_far();
  const std::string result = work();
  const double cpu = cpu_seconds_so_far() - cpu_start;
  const std::uint64_t read = bytes_read_so_far() - read_start;
  const std::uint64_t peak = status_bytes("VmHWM");
  const std::uint64_t growth = peak > baseline ? peak - baseline : 0;
  write_all(fd, &growth, sizeof growth);
  write_all(fd, &cpu, sizeof cpu);
  write_all(fd, &read, sizeof read);
  write_all(fd, result.data(), result.size());
  ::close(fd);
  ::_exit(0);  // no test framework teardown in the child
}

}  // namespace detail

// The processor time this thread has used: a bound on a piece of work that
// holds on a loaded machine, where the clock's would not.
inline std::chrono::nanoseconds thread_cpu_now() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

inline BoundedRun run_bounded(const std::function<std::string()>& work) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child < 0) return {};
  if (child == 0) {
    ::close(fds[0]);
    detail::run_child(fds[1], work);
  }
  ::close(fds[1]);
  std::string received;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) received.append(buffer, n);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  BoundedRun run;
  constexpr std::size_t kHeader = 2 * sizeof(std::uint64_t) + sizeof(double);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || received.size() < kHeader) return run;
  run.exited = true;
  std::memcpy(&run.rss_growth_bytes, received.data(), sizeof(std::uint64_t));
  std::memcpy(&run.cpu_seconds, received.data() + sizeof(std::uint64_t), sizeof(double));
  std::memcpy(&run.bytes_read, received.data() + sizeof(std::uint64_t) + sizeof(double), sizeof(std::uint64_t));
  run.result = received.substr(kHeader);
  return run;
}

inline constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

}  // namespace korv::testing

#include "core/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <signal.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <optional>
#include <random>
#include <cstdlib>
#include <string>
#include <string_view>

namespace korv {
namespace {

// Writes all of `bytes`, retrying short writes and interruptions.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (written == 0) {
      errno = EIO;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

std::unexpected<OsError> fail_and_remove(int fd, const std::string& temporary) {
  const OsError error = OsError::from_errno();
  if (fd >= 0) ::close(fd);
  ::unlink(temporary.c_str());
  return std::unexpected(error);
}

// A fresh name beside the target, created exclusively with `mode` so that the
// kernel applies the umask (mkstemp would force 0600 on every file).
int create_temporary(const std::filesystem::path& target, mode_t mode, std::string& name) {
  static std::atomic<std::uint64_t> counter{0};
  std::random_device entropy;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::uint64_t salt = (std::uint64_t{entropy()} << 20) ^ counter.fetch_add(1);
    name = target.string() + "." + std::to_string(::getpid()) + "." + std::to_string(salt) + ".tmp";
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

// fsync, close and rename; on failure the temporary is removed.
std::expected<void, OsError> finish(int fd, const std::string& temporary, const std::string& target) {
  if (::fsync(fd) != 0) return fail_and_remove(fd, temporary);
  if (::close(fd) != 0) return fail_and_remove(-1, temporary);
  if (::rename(temporary.c_str(), target.c_str()) != 0) return fail_and_remove(-1, temporary);
  return {};
}

std::optional<pid_t> pid_number(std::string_view text) {
  pid_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The writer's pid of a name create_temporary makes, "<name>.<pid>.<n>.tmp".
std::optional<pid_t> temporary_writer(std::string_view name) {
  if (!name.ends_with(".tmp")) return std::nullopt;
  name.remove_suffix(4);
  const std::size_t counter_dot = name.rfind('.');
  const std::string_view counter = name.substr(counter_dot == std::string_view::npos ? name.size() : counter_dot + 1);
  if (counter.empty() || counter.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  name = name.substr(0, counter_dot);
  const std::size_t pid_dot = name.rfind('.');
  if (pid_dot == std::string_view::npos || pid_dot == 0) return std::nullopt;
  return pid_number(name.substr(pid_dot + 1));
}

// EPERM: the process exists under another user.
bool process_runs(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

}  // namespace

void remove_stale_temporaries(const std::filesystem::path& folder) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    const auto writer = temporary_writer(entry.path().filename().native());
    // A pid of 0 or less would ask about a whole process group.
    if (!writer || *writer <= 0 || process_runs(*writer)) continue;
    std::error_code not_plain;
    if (!entry.is_regular_file(not_plain) || entry.is_symlink(not_plain)) continue;
    ::unlink(entry.path().c_str());
  }
}

std::string followed_links(const std::filesystem::path& target) {
  std::filesystem::path at = target;
  for (int hop = 0; hop < 40; ++hop) {
    struct stat info {};
    if (::lstat(at.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) break;
    std::error_code error;
    const std::filesystem::path link = std::filesystem::read_symlink(at, error);
    if (error) break;
    at = link.is_absolute() ? link : at.parent_path() / link;
  }
  return at.string();
}

std::expected<void, OsError> write_file_atomically(const std::filesystem::path& target,
                                                   std::string_view bytes, mode_t mode) {
  std::string temporary;
  const int fd = create_temporary(target, mode, temporary);
  if (fd < 0) return std::unexpected(OsError::from_errno());
  if (!write_all(fd, bytes)) return fail_and_remove(fd, temporary);
  return finish(fd, temporary, target.string());
}

std::expected<ReplacingFile, OsError> ReplacingFile::create(const std::filesystem::path& target) {
  std::string replaced = followed_links(target);
  struct stat existing {};
  const bool exists = ::stat(replaced.c_str(), &existing) == 0;
  if (exists) {
    // O_NONBLOCK: a FIFO under the name must not hang the check.
    const int probe = ::open(replaced.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (probe < 0) return std::unexpected(OsError::from_errno());
    ::close(probe);
  }
  std::string temporary;
  const int fd = create_temporary(replaced, 0666, temporary);
  if (fd < 0) return std::unexpected(OsError::from_errno());
  if (exists && ::fchmod(fd, existing.st_mode & 07777) != 0) {
    return fail_and_remove(fd, temporary);
  }
  return ReplacingFile(std::move(replaced), std::move(temporary), fd);
}

ReplacingFile::ReplacingFile(ReplacingFile&& other) noexcept
    : replaced_(std::move(other.replaced_)),
      temporary_(std::move(other.temporary_)),
      fd_(std::exchange(other.fd_, -1)) {}

ReplacingFile::~ReplacingFile() { discard(); }

void ReplacingFile::discard() {
  if (fd_ < 0) return;
  ::close(fd_);
  ::unlink(temporary_.c_str());
  fd_ = -1;
}

std::expected<void, OsError> ReplacingFile::write(std::string_view bytes) {
  if (fd_ < 0) return std::unexpected(OsError{EBADF});
  if (!write_all(fd_, bytes)) {
    const OsError error = OsError::from_errno();
    discard();
    return std::unexpected(error);
  }
  return {};
}

void ReplacingFile::start_writeback() {
  // Offset and length 0: the whole file, of which the pages already on
  // their way are skipped.
  if (fd_ >= 0) (void)::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
}

std::expected<void, OsError> ReplacingFile::sync() {
  if (fd_ < 0) return std::unexpected(OsError{EBADF});
  if (::fsync(fd_) != 0) {
    const OsError error = OsError::from_errno();
    discard();
    return std::unexpected(error);
  }
  return {};
}

std::expected<void, OsError> ReplacingFile::commit() {
  if (fd_ < 0) return std::unexpected(OsError{EBADF});
  return finish(std::exchange(fd_, -1), temporary_, replaced_);
}

}  // namespace korv

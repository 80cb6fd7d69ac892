#include "core/atomic_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <string>
#include <string_view>

namespace korv {
namespace {

constexpr std::string_view kTemporaryPrefix = ".korvel-";
constexpr std::string_view kTemporaryAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr std::size_t kTemporaryTagLength = 6;

bool same_file(const struct stat& one, const struct stat& other) {
  return one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

// Whether the name still leads to the file open as `fd`.
bool still_named(int fd, const std::string& path) {
  struct stat held {}, named {};
  return ::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 && same_file(held, named);
}

// Locks a file just made. A clean-up may have taken the lock first and
// removed the file: false then, and the caller makes another. A file
// system without locks lets a clean-up take none either, so the file is
// used unlocked there.
bool lock_new_file(int fd, const std::string& path) {
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return true;
  }
  return still_named(fd, path);
}

bool is_tag(std::string_view tag) {
  return tag.size() == kTemporaryTagLength && tag.find_first_not_of(kTemporaryAlphabet) == std::string_view::npos;
}

bool is_digits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// ".korvel-XXXXXX" and the suffix.
bool is_temporary_name(std::string_view name, std::string_view suffix) {
  if (!name.starts_with(kTemporaryPrefix) || !name.ends_with(suffix)) return false;
  name.remove_prefix(kTemporaryPrefix.size());
  name.remove_suffix(suffix.size());
  return is_tag(name);
}

// "<name>.<pid>.<n>.tmp", as saves named their temporaries before: a pid
// above 0 and a counter, both decimal.
bool is_earlier_temporary_name(std::string_view name) {
  if (!name.ends_with(".tmp")) return false;
  name.remove_suffix(4);
  const std::size_t counter_dot = name.rfind('.');
  if (counter_dot == std::string_view::npos || !is_digits(name.substr(counter_dot + 1))) return false;
  name = name.substr(0, counter_dot);
  const std::size_t pid_dot = name.rfind('.');
  if (pid_dot == std::string_view::npos || pid_dot == 0) return false;
  const std::string_view pid = name.substr(pid_dot + 1);
  return is_digits(pid) && pid.find_first_not_of('0') != std::string_view::npos;
}

// Removed only while its lock is held here and the name still leads to
// it: a writer holds the lock until after its rename, so a file taken here
// was left by a writer that is gone. No link is followed.
void remove_when_unlocked(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  struct stat held {};
  if (::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
      still_named(fd, path.native())) {
    ::unlink(path.c_str());
  }
  ::close(fd);
}

}  // namespace

std::expected<TemporaryFile, OsError> TemporaryFile::create(const std::filesystem::path& folder, mode_t mode,
                                                            std::string_view suffix) {
  std::random_device entropy;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string tag(kTemporaryTagLength, 'x');
    for (char& c : tag) c = kTemporaryAlphabet[entropy() % kTemporaryAlphabet.size()];
    std::string path = (folder / (std::string(kTemporaryPrefix) + tag + std::string(suffix))).string();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return std::unexpected(OsError::from_errno());
    }
    if (lock_new_file(fd, path)) return TemporaryFile(std::move(path), fd);
    ::close(fd);
  }
  return std::unexpected(OsError{EEXIST});
}

TemporaryFile::TemporaryFile(TemporaryFile&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}

TemporaryFile::~TemporaryFile() { discard(); }

// Unlinked before the close, so that no clean-up finds it unlocked.
void TemporaryFile::discard() {
  if (fd_ < 0) return;
  ::unlink(path_.c_str());
  ::close(std::exchange(fd_, -1));
}

std::unexpected<OsError> TemporaryFile::fail() {
  const OsError error = OsError::from_errno();
  discard();
  return std::unexpected(error);
}

std::expected<void, OsError> TemporaryFile::write(std::string_view bytes) {
  if (fd_ < 0) return std::unexpected(OsError{EBADF});
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd_, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return fail();
    }
    if (written == 0) {
      errno = EIO;
      return fail();
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

std::expected<std::uint64_t, OsError> TemporaryFile::seek(std::int64_t offset, int whence) {
  if (fd_ < 0) return std::unexpected(OsError{EBADF});
  const off_t at = ::lseek(fd_, static_cast<off_t>(offset), whence);
  if (at < 0) return std::unexpected(OsError::from_errno());
  return static_cast<std::uint64_t>(at);
}

std::expected<void, OsError> TemporaryFile::set_mode(mode_t mode) {
  if (fd_ < 0) return std::unexpected(OsError{EBADF});
  if (::fchmod(fd_, mode & 07777) != 0) return fail();
  return {};
}

void TemporaryFile::start_writeback() {
  // Offset and length 0: the whole file, of which the pages already on
  // their way are skipped.
  if (fd_ >= 0) (void)::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
}

std::expected<void, OsError> TemporaryFile::sync() {
  if (fd_ < 0) return std::unexpected(OsError{EBADF});
  if (::fsync(fd_) != 0) return fail();
  return {};
}

std::expected<void, OsError> TemporaryFile::commit(const std::filesystem::path& target) {
  if (fd_ < 0) return std::unexpected(OsError{EBADF});
  if (::fsync(fd_) != 0 || ::rename(path_.c_str(), target.c_str()) != 0) return fail();
  // The lock is held until the file has its new name. After the fsync a
  // close has nothing left to report.
  ::close(std::exchange(fd_, -1));
  return {};
}

void remove_stale_temporaries(const std::filesystem::path& folder, std::string_view suffix) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    const std::string name = entry.path().filename().string();
    const bool earlier = suffix == kTemporarySuffix && is_earlier_temporary_name(name);
    if (earlier || is_temporary_name(name, suffix)) remove_when_unlocked(entry.path());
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
  auto file = TemporaryFile::create(target.parent_path(), mode);
  if (!file) return std::unexpected(file.error());
  if (auto written = file->write(bytes); !written) return written;
  return file->commit(target);
}

std::expected<ReplacingFile, ReplaceError> ReplacingFile::create(const std::filesystem::path& target) {
  if (holds_nul(target.native())) return std::unexpected(OsError::nul_in_path());
  std::string replaced = followed_links(target);
  // stat, not lstat: a link that leads to a device is refused like the device.
  struct stat existing {};
  const bool exists = ::stat(replaced.c_str(), &existing) == 0;
  if (!exists && errno != ENOENT) return std::unexpected(OsError::from_errno());
  if (exists && !S_ISREG(existing.st_mode) && !S_ISDIR(existing.st_mode)) return std::unexpected(NotRegularFile{});
  if (exists) {
    // A folder fails here with EISDIR, a file that may not be written with
    // its own error. O_NONBLOCK: should a FIFO have taken the name since the
    // stat, the open must not hang.
    const int probe = ::open(replaced.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (probe < 0) return std::unexpected(OsError::from_errno());
    ::close(probe);
  }
  auto temporary = TemporaryFile::create(std::filesystem::path(replaced).parent_path());
  if (!temporary) return std::unexpected(temporary.error());
  if (exists) {
    if (auto kept = temporary->set_mode(existing.st_mode); !kept) return std::unexpected(kept.error());
  }
  return ReplacingFile(std::move(replaced), std::move(*temporary));
}

}  // namespace korv

#include "core/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <random>
#include <cstdlib>
#include <string>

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

}  // namespace

std::expected<void, OsError> write_file_atomically(const std::filesystem::path& target,
                                                   std::string_view bytes, mode_t mode) {
  std::string temporary;
  const int fd = create_temporary(target, mode, temporary);
  if (fd < 0) return std::unexpected(OsError::from_errno());
  if (!write_all(fd, bytes) || ::fsync(fd) != 0) return fail_and_remove(fd, temporary);
  if (::close(fd) != 0) return fail_and_remove(-1, temporary);
  if (::rename(temporary.c_str(), target.c_str()) != 0) return fail_and_remove(-1, temporary);
  return {};
}

}  // namespace korv

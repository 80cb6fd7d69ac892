#include "core/atomic_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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

}  // namespace

std::expected<void, OsError> write_file_atomically(const std::filesystem::path& target,
                                                   std::string_view bytes) {
  std::string temporary = target.string() + ".XXXXXX";
  const int fd = ::mkstemp(temporary.data());
  if (fd < 0) return std::unexpected(OsError::from_errno());
  // mkstemp creates 0600; these are ordinary user files.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  ::fchmod(fd, 0666 & ~mask);
  if (!write_all(fd, bytes) || ::fsync(fd) != 0) return fail_and_remove(fd, temporary);
  if (::close(fd) != 0) return fail_and_remove(-1, temporary);
  if (::rename(temporary.c_str(), target.c_str()) != 0) return fail_and_remove(-1, temporary);
  return {};
}

}  // namespace korv

/*
 * Opens a path into a move-only owner of one descriptor, checks what was opened through that
 * descriptor, and reads from it. The owner exists before the checks run, so each early return
 * closes the descriptor. A moved-from owner holds -1, which the destructor and move assignment
 * skip.
 */
#include "ingest/input_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace korv {

IngestError not_a_regular_file_error() {
  return {IngestError::Io{"InvalidInput", 0, "not a regular file"}};
}

std::expected<InputFile, IngestError> InputFile::open(const std::filesystem::path& path) {
  // c_str() ends at the first NUL, so such a path would open a different, shorter name.
  if (holds_nul(path.native())) return std::unexpected(IngestError::os(OsError::nul_in_path()));
  // Non-blocking so that opening a FIFO returns at once; cleared below.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(IngestError::os(OsError::from_errno()));
  InputFile file(fd);
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::unexpected(IngestError::os(OsError::from_errno()));
  if (!S_ISREG(info.st_mode)) return std::unexpected(not_a_regular_file_error());
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return std::unexpected(IngestError::os(OsError::from_errno()));
  }
  return file;
}

InputFile::InputFile(InputFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

InputFile& InputFile::operator=(InputFile&& other) noexcept {
  // Without this test a self-move would close the descriptor it keeps.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

InputFile::~InputFile() {
  if (fd_ >= 0) ::close(fd_);
}

// One call may return less than the buffer holds before the end.
std::expected<std::size_t, OsError> InputFile::read(std::span<char> buffer) {
  while (true) {
    const ssize_t got = ::read(fd_, buffer.data(), buffer.size());
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return std::unexpected(OsError::from_errno());
  }
}

}  // namespace korv

/*
 * Turns an error code into a sentence for people and a record for debugging. A code is either a
 * system errno or one of two negative markers, and both forms test for the markers first, since
 * the system's message table and the kind table know nothing of them.
 */
#include "core/os_error.hpp"

#include <cerrno>
#include <string_view>

#include "core/debug_form.hpp"
#include "core/json_write.hpp"

namespace korv {
namespace {

struct ErrnoKind {
  int code;
  std::string_view kind;
};

// The common codes by the kind name used in debug texts; the rest are
// "Uncategorized".
constexpr ErrnoKind kKinds[] = {
    {ENOENT, "NotFound"},
    {EPERM, "PermissionDenied"},
    {EACCES, "PermissionDenied"},
    {EEXIST, "AlreadyExists"},
    {EINTR, "Interrupted"},
    {EINVAL, "InvalidInput"},
    {ENOSPC, "StorageFull"},
    {ENOTDIR, "NotADirectory"},
    {EISDIR, "IsADirectory"},
    {ENOTEMPTY, "DirectoryNotEmpty"},
    {EROFS, "ReadOnlyFilesystem"},
    {EAGAIN, "WouldBlock"},
    {ETIMEDOUT, "TimedOut"},
    {EPIPE, "BrokenPipe"},
    {EXDEV, "CrossesDevices"},
    {ENAMETOOLONG, "InvalidFilename"},
    {EBUSY, "ResourceBusy"},
    {EFBIG, "FileTooLarge"},
    {ENOMEM, "OutOfMemory"},
    {ENOSYS, "Unsupported"},
    {ELOOP, "FilesystemLoop"},
    {EDQUOT, "FilesystemQuotaExceeded"},
    {ECONNREFUSED, "ConnectionRefused"},
    {ECONNRESET, "ConnectionReset"},
};

// Scans from the top, so the first match wins; ENOENT gives "NotFound", while 0 or an unlisted
// code falls through to the last line.
std::string_view kind_name(int code) {
  for (const ErrnoKind& entry : kKinds) {
    if (entry.code == code) return entry.kind;
  }
  return "Uncategorized";
}

// The system's message for the code; thread-safe, unlike strerror.
std::string system_message(int code) { return std::system_category().message(code); }

}  // namespace

// Call it straight after the failing call: any library call in between may overwrite errno.
OsError OsError::from_errno() { return OsError{errno}; }

std::string OsError::display() const {
  if (code == kInvalidUtf8) return "stream did not contain valid UTF-8";
  if (code == kNulInPath) return "path contains a NUL byte";
  return system_message(code) + " (os error " + std::to_string(code) + ")";
}

std::string OsError::debug(bool pretty) const {
  // Markers take the "Custom" form, which carries a kind and the fixed sentence but no code. A NUL
  // in a path shares the kind "InvalidInput" with EINVAL; the record's name tells them apart.
  if (code == kInvalidUtf8 || code == kNulInPath) {
    const std::string_view kind = code == kInvalidUtf8 ? "InvalidData" : "InvalidInput";
    return debug_form::record("Custom", {{"kind", std::string(kind)}, {"error", json::debug_string(display())}},
                              pretty);
  }
  const std::string code_text = std::to_string(code);
  const std::string_view kind = kind_name(code);
  // The message is quoted and escaped here, whereas code and kind go in bare: EACCES on Linux
  // gives code: 13, kind: PermissionDenied, message: "Permission denied".
  const std::string message = json::debug_string(system_message(code));
  return debug_form::record(
      "Os", {{"code", code_text}, {"kind", std::string(kind)}, {"message", message}}, pretty);
}

}  // namespace korv

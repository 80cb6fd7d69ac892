#pragma once

#include <string>
#include <string_view>
#include <system_error>

namespace korv {

// An operating-system input/output error, displayed as the system's message
// followed by " (os error N)": "No such file or directory (os error 2)".
struct OsError {
  int code = 0;

  static OsError from_errno();  // the calling thread's errno
  static OsError from(const std::error_code& error) { return OsError{error.value()}; }
  // Text read as UTF-8 that is not: no system code, a fixed message.
  static constexpr int kInvalidUtf8 = -1;
  static OsError invalid_utf8() { return OsError{kInvalidUtf8}; }
  // A path holding a NUL byte: every system call would stop at it and work
  // on a shorter name than the one given, so it is refused before any.
  static constexpr int kNulInPath = -2;
  static OsError nul_in_path() { return OsError{kNulInPath}; }

  std::string display() const;
  // Os { code: 2, kind: NotFound, message: "No such file or directory" }
  std::string debug(bool pretty = false) const;
};

inline bool holds_nul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

}  // namespace korv

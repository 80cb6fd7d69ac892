#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

namespace korv::testing {

// A fresh folder under the system's temporary folder, removed with its
// contents when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// The module's tests/data folder (set per test executable by the build).
std::filesystem::path fixture_path(std::string_view name);

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, std::string_view contents);

// `text` with the one occurrence of `from` replaced by `to`; the test fails
// when `from` is missing or occurs more than once.
std::string replaced(std::string_view text, std::string_view from, std::string_view to);

// Starts arguments[0] with these arguments and this process's environment,
// where each "NAME=value" of `environment` replaces or adds a variable;
// standard output goes to `stdout_fd` when it is not -1. The child's id, or
// -1 when it could not start.
pid_t spawn_process(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
                    int stdout_fd = -1);

}  // namespace korv::testing

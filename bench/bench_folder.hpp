#pragma once

// A benchmark's own folder under the temporary folder, emptied when made
// and removed with its contents at the end.

#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace korv::bench {

class BenchFolder {
 public:
  // One folder a tag at a time: "korv-<tag>-<pid>".
  explicit BenchFolder(std::string_view tag)
      : path_(std::filesystem::temp_directory_path() /
              ("korv-" + std::string(tag) + "-" + std::to_string(::getpid()))) {
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~BenchFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  BenchFolder(const BenchFolder&) = delete;
  BenchFolder& operator=(const BenchFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace korv::bench

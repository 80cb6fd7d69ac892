/*
 * Gives tests scratch folders, fixture paths, whole-file reads and writes, checked text
 * substitution and child processes. The file helpers throw std::runtime_error when a file cannot
 * be opened, while replaced reports through gtest expectations and spawn_process returns -1. The
 * helpers keep no state between calls.
 */
#include "testsupport/testsupport.hpp"

#include <spawn.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

namespace korv::testing {

TempDir::TempDir() {
  std::random_device random;
  auto base = std::filesystem::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto candidate = base / ("korv-test-" + std::to_string(random()));
    // False means the name is already taken, so another number is tried; other failures throw from
    // create_directory itself.
    if (std::filesystem::create_directory(candidate)) {
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir() {
  // With an error code, a failed removal is dropped instead of throwing out of the destructor,
  // which would end the process.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path fixture_path(std::string_view name) {
  const char* root = std::getenv("KORV_FIXTURES");
  return std::filesystem::path(root ? root : "tests/data") / name;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const std::filesystem::path& path, std::string_view contents) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + path.string());
  out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
}

std::string replaced(std::string_view text, std::string_view from, std::string_view to) {
  std::string out(text);
  const auto at = out.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  // The second search starts one character on, so overlapping matches count too: "aa" in "aaa" is
  // found at 0 and 1 and fails. When `from` is missing, npos + 1 wraps to 0 and finds nothing
  // again.
  EXPECT_EQ(out.find(from, at + 1), std::string::npos) << from;
  if (at != std::string::npos) out.replace(at, from.size(), to);
  return out;
}

pid_t spawn_process(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
                    int stdout_fd) {
  std::vector<std::string> variables = environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view variable(*entry);
    // The name keeps its '=', so an inherited "PATH=/bin" is not dropped because of a given
    // "PATH_X=1".
    const std::string_view name = variable.substr(0, variable.find('=') + 1);
    const bool replaced_here = std::any_of(environment.begin(), environment.end(),
                                           [&](const std::string& given) { return given.starts_with(name); });
    if (!replaced_here) variables.emplace_back(variable);
  }
  // The pointers borrow the strings' buffers, so `argv` and `variables` must stay unchanged until
  // posix_spawn returns. It expects mutable, null-terminated arrays, hence the copies.
  const auto pointers = [](std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (std::string& text : texts) out.push_back(text.data());
    out.push_back(nullptr);
    return out;
  };
  std::vector<std::string> argv = arguments;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The redirection happens in the child; this process keeps its own standard output.
  if (stdout_fd != -1) posix_spawn_file_actions_adddup2(&actions, stdout_fd, STDOUT_FILENO);
  pid_t child = -1;
  const int spawned =
      posix_spawn(&child, argv[0].c_str(), &actions, nullptr, pointers(argv).data(), pointers(variables).data());
  posix_spawn_file_actions_destroy(&actions);
  return spawned == 0 ? child : -1;
}

}  // namespace korv::testing

#pragma once

// A survey file opened for reading. Only regular files are read: a FIFO or a
// device would block or never end, so they are refused before any read.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <span>

#include "ingest/errors/ingest_error.hpp"

namespace korv {

class InputFile {
 public:
  // `Io` with the system's error, or "not a regular file" (after following
  // links) without blocking on a FIFO.
  static std::expected<InputFile, IngestError> open(const std::filesystem::path& path);

  InputFile(InputFile&& other) noexcept;
  InputFile& operator=(InputFile&& other) noexcept;
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  ~InputFile();

  // Bytes read into `buffer`; 0 at the end. Interrupted reads are retried.
  std::expected<std::size_t, OsError> read(std::span<char> buffer);

 private:
  explicit InputFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

IngestError not_a_regular_file_error();

}  // namespace korv

#pragma once

// What every layer export writes through: an 8 KiB text buffer in front of
// the file that replaces the chosen one, and the loop that hands each row
// of a store read to a writer as it is read.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/app_error.hpp"
#include "core/atomic_file.hpp"
#include "ingest/errors/ingest_error.hpp"
#include "ingest/ingest_app_error.hpp"

namespace korv {

inline constexpr std::size_t kExportBufferBytes = 8192;

class ExportOutput {
 public:
  explicit ExportOutput(ReplacingFile& file) : file_(file) { buffer_.reserve(2 * kExportBufferBytes); }

  // Append here, then call flush_full().
  std::string& text() { return buffer_; }
  // Writes the buffer once it holds a block or more.
  std::expected<void, OsError> flush_full() {
    return buffer_.size() < kExportBufferBytes ? std::expected<void, OsError>{} : flush();
  }
  std::expected<void, OsError> flush();
  // Bytes straight to the file, ahead of anything buffered.
  std::expected<void, OsError> write_direct(std::string_view bytes) { return file_.write(bytes); }
  // See ReplacingFile::start_writeback.
  void start_writeback() { file_.start_writeback(); }

 private:
  ReplacingFile& file_;
  std::string buffer_;
};

// Runs `visit` (a streaming store read) and hands each row to `write_row`,
// which answers nothing or an IngestError. The first failure on either side
// ends the read: a store error is mapped by app_error_from_storage, a
// writer's by app_error_from_ingest. Answers the number of rows written.
template <class Row, class Visit, class WriteRow>
std::expected<std::uint64_t, AppError> stream_rows(Visit&& visit, WriteRow&& write_row) {
  std::uint64_t rows = 0;
  std::optional<IngestError> failed;
  auto visited = visit([&](Row&& row) {
    auto written = write_row(std::move(row));
    if (!written) {
      failed.emplace(std::move(written.error()));
      return false;
    }
    ++rows;
    return true;
  });
  if (!visited) return std::unexpected(app_error_from_storage(std::move(visited.error())));
  if (failed) return std::unexpected(app_error_from_ingest(std::move(*failed)));
  return rows;
}

}  // namespace korv

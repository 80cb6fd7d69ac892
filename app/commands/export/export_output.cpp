/*
 * Writes out the buffered export text and empties the buffer, whatever the write answered.
 */
#include "app/commands/export/export_output.hpp"

namespace korv {

std::expected<void, OsError> ExportOutput::flush() {
  auto written = file_.write(buffer_);
  buffer_.clear();
  return written;
}

}  // namespace korv

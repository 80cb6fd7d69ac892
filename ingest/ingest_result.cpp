#include "ingest/ingest_result.hpp"

#include <string_view>

#include "core/decode.hpp"
#include "core/json_write.hpp"
#include "core/utf8.hpp"

namespace korv {

std::string IngestResult::serialize() const { return decode::to_json(*this); }

void IngestResult::write(json::Writer& writer) const { decode::write(writer, *this); }

namespace {

// The last component that names something: empty and "." pieces are skipped,
// as a path's components are normalised. Empty when there is none.
std::string_view last_named_component(std::string_view path) {
  std::string_view last;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view piece = path.substr(start, end - start);
    if (!piece.empty() && piece != ".") last = piece;
    start = end + 1;
  }
  return last;
}

}  // namespace

std::string file_display_name(const std::filesystem::path& path) {
  const std::string& native = path.native();
  std::string_view name = last_named_component(native);
  if (name.empty() || name == "..") return utf8_lossy(native);
  return utf8_lossy(name);
}

std::string source_path_text(const std::filesystem::path& path) { return utf8_lossy(path.native()); }

}  // namespace korv

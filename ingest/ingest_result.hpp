#pragma once

// What every ingest path answers, and the display name of an ingested file.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/decode_declare.hpp"
#include "core/layer.hpp"

namespace korv {

namespace json {
class Writer;
}

struct IngestResult {
  LayerId layer_id{0};
  std::uint32_t file_idx = 0;
  std::uint32_t row_count = 0;
  std::vector<std::string> warnings;

  // {"layerId":…,"fileIdx":…,"rowCount":…,"warnings":[…]}
  std::string serialize() const;
  void write(json::Writer& writer) const;
};

inline auto describe(decode::Tag<IngestResult>) {
  using R = IngestResult;
  return decode::strict_record("IngestResult", decode::field("layerId", &R::layer_id),
                               decode::field("fileIdx", &R::file_idx),
                               decode::field("rowCount", &R::row_count),
                               decode::field("warnings", &R::warnings));
}

// The path's last component as text ("/d/b/." gives "b"); a path ending in
// ".." or a root, which has no file name, gives the whole path. Bytes that
// are not UTF-8 become U+FFFD.
std::string file_display_name(const std::filesystem::path& path);

// The path as text for the source_file row, invalid UTF-8 as U+FFFD.
std::string source_path_text(const std::filesystem::path& path);

}  // namespace korv

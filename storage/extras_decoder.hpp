#pragma once

// The point reads' extras decoder: one decompression context reused for
// every row of a read, since setting one up costs more than inflating a
// row's few hundred bytes. The stored form is in storage/extras_codec.hpp.

#include <cstddef>
#include <optional>
#include <span>
#include <string>

#include "storage/sqlite.hpp"

struct ZSTD_DCtx_s;

namespace korv {

class ExtrasDecoder {
 public:
  ExtrasDecoder();
  ~ExtrasDecoder();
  ExtrasDecoder(const ExtrasDecoder&) = delete;
  ExtrasDecoder& operator=(const ExtrasDecoder&) = delete;

  // As decode_extras: none for NULL, the text of every frame for a BLOB
  // (invalid UTF-8 replaced by U+FFFD).
  sqlite::Result<std::optional<std::string>> decode(const sqlite::Statement& row, int column);
  // A BLOB held apart from its statement, as decode would read it from
  // column `column` (which its error names).
  sqlite::Result<std::string> decode_blob(std::span<const std::byte> blob, int column);

 private:
  ZSTD_DCtx_s* context_ = nullptr;
};

}  // namespace korv

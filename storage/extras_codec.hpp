#pragma once

// The stored form of a sensor row's extras: NULL, or the zstd compression
// (level 3, one or more frames) of the extras text.

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/core_error.hpp"
#include "storage/sqlite.hpp"

struct ZSTD_CCtx_s;

namespace korv {

// One row's extras may not exceed this, written or read: a tiny hostile BLOB
// must not be able to inflate without bound.
inline constexpr std::size_t kMaxExtrasBytes = 16777216;

// "invalid input: extras exceed 16777216 bytes" for a longer text.
std::expected<void, CoreError> check_extras_size(std::string_view text);

// A row's extras as stored, encoded ahead of the write (by a reading task),
// or the reason they cannot be stored.
using EncodedExtras = std::expected<std::span<const std::byte>, CoreError>;

// A level-3 compression context reused for every row of one file.
class ExtrasCompressor {
 public:
  ExtrasCompressor();
  // At zstd level `level` rather than the stored extras' own.
  explicit ExtrasCompressor(int level);
  ~ExtrasCompressor();
  ExtrasCompressor(ExtrasCompressor&& other) noexcept;
  ExtrasCompressor& operator=(ExtrasCompressor&&) = delete;
  ExtrasCompressor(const ExtrasCompressor&) = delete;
  ExtrasCompressor& operator=(const ExtrasCompressor&) = delete;

  // One frame; the view stays valid until the next call.
  std::span<const std::byte> compress(std::string_view text);
  // The size check, then one frame.
  EncodedExtras encode(std::string_view text);

 private:
  ZSTD_CCtx_s* context_ = nullptr;
  std::vector<std::byte> buffer_;
};

// One-shot level-3 encoding of one extras text.
std::expected<std::vector<std::byte>, CoreError> encode_extras(std::string_view text);

// The extras of the current row's column `column`: none for NULL, the text
// of every frame for a BLOB (invalid UTF-8 replaced by U+FFFD).
sqlite::Result<std::optional<std::string>> decode_extras(const sqlite::Statement& row, int column);

// The same column as stored, its type checked as decode_extras checks it:
// none for NULL, else the BLOB's bytes, valid until the statement moves on.
sqlite::Result<std::optional<std::span<const std::byte>>> stored_extras(const sqlite::Statement& row,
                                                                        int column);

}  // namespace korv

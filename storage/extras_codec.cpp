#include "storage/extras_codec.hpp"

// For the frame header, whose window the single-frame path checks.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

#include "core/utf8.hpp"
#include "storage/column_read.hpp"
#include "storage/extras_decoder.hpp"

namespace korv {
namespace {

constexpr int kLevel = 3;
constexpr std::size_t kOutputStep = 8192;
// Frames asking for a larger window are refused before anything is allocated.
constexpr int kWindowLogMax = 24;

using ColumnType = sqlite::Statement::ColumnType;

// Room for the next step of output, never beyond one byte over the cap:
// that byte is enough to tell "too long", and the buffer stays near the cap.
std::size_t grow_output(std::string& out) {
  const std::size_t used = out.size();
  const std::size_t step = std::min(kOutputStep, kMaxExtrasBytes + 1 - used);
  if (out.capacity() < used + step) {
    out.reserve(std::min(std::max(used * 2, used + step), kMaxExtrasBytes + 1));
  }
  out.resize(used + step);
  return step;
}

// Every frame of `blob`, or the reason it does not decode. The context
// keeps its parameters; what an earlier row left in it is dropped first.
// Only frames the single-frame path leaves come here (several frames, no
// declared size, a wide window, a damaged frame), so its steps stay as they
// always were: the size of the first decides which frames the stream refuses.
std::expected<std::string, std::string> decompress_frames(ZSTD_DCtx* stream,
                                                          std::span<const std::byte> blob) {
  ZSTD_DCtx_reset(stream, ZSTD_reset_session_only);
  ZSTD_inBuffer input{blob.data(), blob.size(), 0};
  std::string out;
  // Only a hint, which saves the copies of growing; never trusted beyond the cap.
  const unsigned long long declared = ZSTD_getFrameContentSize(blob.data(), blob.size());
  if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared != ZSTD_CONTENTSIZE_ERROR) {
    out.reserve(static_cast<std::size_t>(std::min<unsigned long long>(declared, kMaxExtrasBytes + 1)));
  }
  std::size_t frame_left = 1;  // nothing read yet: an empty BLOB is an unfinished frame
  for (;;) {
    const std::size_t used = out.size();
    const std::size_t room = grow_output(out);
    ZSTD_outBuffer output{out.data() + used, room, 0};
    const std::size_t result = ZSTD_decompressStream(stream, &output, &input);
    out.resize(used + output.pos);
    if (ZSTD_isError(result)) return std::unexpected(ZSTD_getErrorName(result));
    if (out.size() > kMaxExtrasBytes) {
      return std::unexpected("decompressed extras exceed " + std::to_string(kMaxExtrasBytes) +
                             " bytes");
    }
    frame_left = result;
    // Done when the last frame is complete, or when the decoder stalls
    // with room left: then the input ended inside a frame.
    const bool input_done = input.pos == input.size;
    if (input_done && (result == 0 || output.pos < output.size)) break;
  }
  // zstd only hints that the input ended inside a frame.
  if (frame_left != 0) return std::unexpected("incomplete frame");
  return out;
}

// The common case in one call: a single frame that declares its size within
// the cap inflates straight into place, without the stream's buffering.
// Anything else (several frames, no size, an error) answers none, and the
// stream decodes it, so every error keeps the stream's text.
std::optional<std::string> decompress_single_frame(ZSTD_DCtx* context, std::span<const std::byte> blob) {
  ZSTD_frameHeader header;
  if (ZSTD_getFrameHeader(&header, blob.data(), blob.size()) != 0 || header.frameType != ZSTD_frame) {
    return std::nullopt;
  }
  // The stream refuses a larger window, so this path must too.
  const unsigned long long declared = header.frameContentSize;
  if (declared == ZSTD_CONTENTSIZE_UNKNOWN || declared > kMaxExtrasBytes ||
      header.windowSize > (1ULL << kWindowLogMax)) {
    return std::nullopt;
  }
  if (ZSTD_findFrameCompressedSize(blob.data(), blob.size()) != blob.size()) return std::nullopt;
  std::string out(static_cast<std::size_t>(declared), '\0');
  const std::size_t written = ZSTD_decompressDCtx(context, out.data(), out.size(), blob.data(), blob.size());
  if (ZSTD_isError(written) || written != out.size()) return std::nullopt;
  return out;
}

// Plain ASCII, eight bytes at a time, before the full UTF-8 check.
bool is_ascii(std::string_view text) {
  std::size_t at = 0;
  for (; at + 8 <= text.size(); at += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + at, 8);
    if (word & 0x8080808080808080ULL) return false;
  }
  for (; at < text.size(); ++at) {
    if (static_cast<unsigned char>(text[at]) & 0x80) return false;
  }
  return true;
}

}  // namespace

std::expected<void, CoreError> check_extras_size(std::string_view text) {
  if (text.size() > kMaxExtrasBytes) {
    return std::unexpected(CoreError::invalid_input("extras exceed " +
                                                    std::to_string(kMaxExtrasBytes) + " bytes"));
  }
  return {};
}

ExtrasCompressor::ExtrasCompressor() : ExtrasCompressor(kLevel) {}

ExtrasCompressor::ExtrasCompressor(int level) : context_(ZSTD_createCCtx()) {
  ZSTD_CCtx_setParameter(context_, ZSTD_c_compressionLevel, level);
}

ExtrasCompressor::~ExtrasCompressor() { ZSTD_freeCCtx(context_); }

ExtrasCompressor::ExtrasCompressor(ExtrasCompressor&& other) noexcept
    : context_(std::exchange(other.context_, nullptr)), buffer_(std::move(other.buffer_)) {}

std::span<const std::byte> ExtrasCompressor::compress(std::string_view text) {
  buffer_.resize(ZSTD_compressBound(text.size()));
  const std::size_t written =
      ZSTD_compress2(context_, buffer_.data(), buffer_.size(), text.data(), text.size());
  return {buffer_.data(), ZSTD_isError(written) ? 0 : written};
}

EncodedExtras ExtrasCompressor::encode(std::string_view text) {
  if (auto checked = check_extras_size(text); !checked) return std::unexpected(checked.error());
  return compress(text);
}

std::expected<std::vector<std::byte>, CoreError> encode_extras(std::string_view text) {
  if (auto checked = check_extras_size(text); !checked) return std::unexpected(checked.error());
  std::vector<std::byte> blob(ZSTD_compressBound(text.size()));
  const std::size_t written =
      ZSTD_compress(blob.data(), blob.size(), text.data(), text.size(), kLevel);
  blob.resize(ZSTD_isError(written) ? 0 : written);
  return blob;
}

ExtrasDecoder::ExtrasDecoder() : context_(ZSTD_createDCtx()) {
  ZSTD_DCtx_setParameter(context_, ZSTD_d_windowLogMax, kWindowLogMax);
}

ExtrasDecoder::~ExtrasDecoder() { ZSTD_freeDCtx(context_); }

sqlite::Result<std::optional<std::string>> ExtrasDecoder::decode(const sqlite::Statement& row,
                                                                 int column) {
  auto stored = stored_extras(row, column);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (!*stored) return std::nullopt;
  return decode_blob(**stored, column);
}

sqlite::Result<std::string> ExtrasDecoder::decode_blob(std::span<const std::byte> blob, int column) {
  std::optional<std::string> single = decompress_single_frame(context_, blob);
  std::expected<std::string, std::string> bytes =
      single ? std::expected<std::string, std::string>(std::move(*single)) : decompress_frames(context_, blob);
  if (!bytes) {
    return std::unexpected(sqlite::conversion_failure(ColumnType::Blob, column, bytes.error()));
  }
  if (is_ascii(*bytes) || is_valid_utf8(*bytes)) return std::move(*bytes);
  return utf8_lossy(*bytes);
}

sqlite::Result<std::optional<std::span<const std::byte>>> stored_extras(const sqlite::Statement& row,
                                                                        int column) {
  if (column < 0 || column >= row.column_count()) {
    return std::unexpected(sqlite::invalid_column_index(column));
  }
  const ColumnType type = row.column_type(column);
  if (type == ColumnType::Null) return std::nullopt;
  if (type != ColumnType::Blob) return std::unexpected(sqlite::invalid_column_type(row, column));
  return row.column_blob(column);
}

sqlite::Result<std::optional<std::string>> decode_extras(const sqlite::Statement& row,
                                                         int column) {
  ExtrasDecoder decoder;
  return decoder.decode(row, column);
}

}  // namespace korv

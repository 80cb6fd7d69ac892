#pragma once

// Reading a capture back in tests: a strict standard base64 decoder and a
// PNG reader over libpng's own API.

#include <openssl/evp.h>
#include <png.h>

#include <csetjmp>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korv::testing {

// None unless the text is whole standard base64: the 64 characters, "="
// only as the last one or two, a length that is a multiple of four, no
// blank, line break or prefix anywhere.
inline std::optional<std::vector<std::uint8_t>> strict_base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  for (std::size_t at = 0; at < text.size(); ++at) {
    const char c = text[at];
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                        c == '/';
    if (c == '=' && at + 2 >= text.size()) {
      ++padding;
    } else if (!letter || padding > 0) {
      return std::nullopt;
    }
  }
  std::vector<std::uint8_t> bytes(text.size() / 4 * 3 + 1);
  const int decoded = EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                      static_cast<int>(text.size()));
  if (decoded < 0) return std::nullopt;
  bytes.resize(static_cast<std::size_t>(decoded) - padding);
  return bytes;
}

struct ReadPng {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int bit_depth = 0;
  int color_type = 0;
  int interlace = 0;
  std::vector<std::vector<std::uint8_t>> rows;  // as stored, 4 bytes a pixel for RGBA
};

namespace detail {

struct PngInput {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t at;
};

inline void read_from_memory(png_structp png, png_bytep out, png_size_t length) {
  auto* input = static_cast<PngInput*>(png_get_io_ptr(png));
  if (input->size - input->at < length) png_error(png, "read past the end");
  std::memcpy(out, input->data + input->at, length);
  input->at += length;
}

inline bool read_png_into(png_structp png, png_infop info, PngInput* input, ReadPng* out) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_read_fn(png, input, read_from_memory);
  png_read_info(png, info);
  png_uint_32 width = 0;
  png_uint_32 height = 0;
  png_get_IHDR(png, info, &width, &height, &out->bit_depth, &out->color_type, &out->interlace, nullptr, nullptr);
  out->width = width;
  out->height = height;
  out->rows.assign(height, std::vector<std::uint8_t>(png_get_rowbytes(png, info)));
  for (auto& row : out->rows) png_read_row(png, row.data(), nullptr);
  png_read_end(png, nullptr);
  return true;
}

}  // namespace detail

inline std::optional<ReadPng> read_png(const std::vector<std::uint8_t>& bytes) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  detail::PngInput input{bytes.data(), bytes.size(), 0};
  ReadPng out;
  const bool read = detail::read_png_into(png, info, &input, &out);
  png_destroy_read_struct(&png, &info, nullptr);
  if (!read) return std::nullopt;
  return out;
}

}  // namespace korv::testing

/*
 * Turns bytes into base64 text through OpenSSL's block encoder and reads such text back with a
 * decoder of its own. Both encoders end in append_base64, which grows the string once and fills it
 * in place; the URL form then rewrites that result. Decoding goes symbol by symbol and stops at
 * the first fault, with a message in place of any partial output.
 */
#include "core/base64.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

namespace korv {

namespace {

// EVP_EncodeBlock takes an int length; a multiple of three keeps the
// pieces' encodings free of padding.
constexpr std::size_t kPieceBytes = std::size_t{3} << 20;

}  // namespace

void append_base64(std::string& out, std::span<const std::uint8_t> bytes) {
  // Needed for more than speed: with no bytes the tail below would be 3, and subtracting it from a
  // size of 0 would wrap around.
  if (bytes.empty()) return;
  const std::size_t start = out.size();
  // This may move the string's storage, so `bytes` must not view `out` itself.
  out.resize(start + base64_length(bytes.size()));
  auto* at = reinterpret_cast<unsigned char*>(out.data() + start);
  // EVP_EncodeBlock ends with a terminator, so the last group goes through a
  // buffer of its own and the text needs no byte beyond its length.
  const std::size_t tail = bytes.size() % 3 == 0 ? 3 : bytes.size() % 3;
  // The tail is 1 to 3 bytes and never empty: 6 bytes split into 3 and 3, 5 bytes into 3 and 2.
  // The body is thus a multiple of three.
  std::span<const std::uint8_t> body = bytes.first(bytes.size() - tail);
  while (!body.empty()) {
    const std::size_t piece = std::min(body.size(), kPieceBytes);
    // The terminator written after a piece lands where the next piece or the last group begins,
    // and is overwritten there.
    at += EVP_EncodeBlock(at, body.data(), static_cast<int>(piece));
    body = body.subspan(piece);
  }
  unsigned char last[5];
  EVP_EncodeBlock(last, bytes.data() + bytes.size() - tail, static_cast<int>(tail));
  std::memcpy(at, last, 4);
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(base64_length(bytes.size()));
  append_base64(out, bytes);
  return out;
}

std::string base64url_encode(std::span<const std::uint8_t> bytes) {
  std::string out = base64_encode(bytes);
  while (!out.empty() && out.back() == '=') out.pop_back();
  // The bytes FB FF encode to "+/8=" and leave here as "-_8".
  std::ranges::replace(out, '+', '-');
  std::ranges::replace(out, '/', '_');
  return out;
}

namespace {

int base64_symbol_value(char symbol) {
  if (symbol >= 'A' && symbol <= 'Z') return symbol - 'A';
  if (symbol >= 'a' && symbol <= 'z') return symbol - 'a' + 26;
  if (symbol >= '0' && symbol <= '9') return symbol - '0' + 52;
  if (symbol == '+') return 62;
  if (symbol == '/') return 63;
  return -1;
}

std::string symbol_fault(std::string_view what, char symbol, std::size_t offset) {
  // Through unsigned char, so that a byte above 127 is not printed as a negative number.
  return std::string(what) + " " + std::to_string(static_cast<unsigned char>(symbol)) + ", offset " +
         std::to_string(offset) + ".";
}

}  // namespace

std::expected<std::string, std::string> base64_decode_strict(std::string_view text) {
  if (text.size() % 4 != 0) return std::unexpected(std::string("Invalid padding"));
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  // At most two "=" count as padding. In "A===" the first of the three is therefore read as a
  // symbol and reported as 61 at offset 1.
  const std::size_t symbols = text.size() - padding;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t bits = 0;
  int bit_count = 0;
  for (std::size_t offset = 0; offset < symbols; ++offset) {
    const int value = base64_symbol_value(text[offset]);
    if (value < 0) return std::unexpected(symbol_fault("Invalid symbol", text[offset], offset));
    // Old bits run off the top of the word harmlessly, as no more than 12 are ever pending. "TQ=="
    // gives 19 and 16, so 1232: the upper 8 bits are 77, "M", and the 4 left over are zero. "TR=="
    // leaves a 1 there and is refused.
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    bit_count += 6;
    if (bit_count >= 8) {
      bit_count -= 8;
      out += static_cast<char>((bits >> bit_count) & 0xFF);
    }
  }
  // What the last symbol carries beyond the last whole byte must be zero.
  if (bit_count > 0 && (bits & ((1u << bit_count) - 1)) != 0) {
    return std::unexpected(symbol_fault("Invalid last symbol", text[symbols - 1], symbols - 1));
  }
  return out;
}

}  // namespace korv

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
  if (bytes.empty()) return;
  const std::size_t start = out.size();
  out.resize(start + base64_length(bytes.size()));
  auto* at = reinterpret_cast<unsigned char*>(out.data() + start);
  // EVP_EncodeBlock ends with a terminator, so the last group goes through a
  // buffer of its own and the text needs no byte beyond its length.
  const std::size_t tail = bytes.size() % 3 == 0 ? 3 : bytes.size() % 3;
  std::span<const std::uint8_t> body = bytes.first(bytes.size() - tail);
  while (!body.empty()) {
    const std::size_t piece = std::min(body.size(), kPieceBytes);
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
  std::ranges::replace(out, '+', '-');
  std::ranges::replace(out, '/', '_');
  return out;
}

}  // namespace korv

#include "app/mcp/token.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "core/os_error.hpp"

namespace korv {
namespace {

constexpr std::size_t kTokenBytes = 32;
constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

[[noreturn]] void random_source_failed(int code) {
  std::fprintf(stderr, "mcp: the system random source failed: %s\n",
               OsError{code}.display().c_str());
  std::abort();
}

// getrandom(2) may return fewer bytes than asked for, or be interrupted.
void fill_random(std::span<std::uint8_t> out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    const ssize_t got = getrandom(out.data() + filled, out.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      random_source_failed(errno);
    }
    filled += static_cast<std::size_t>(got);
  }
}

}  // namespace

std::string base64url_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t index = 0;
  for (; index + 3 <= bytes.size(); index += 3) {
    const std::uint32_t group = (std::uint32_t{bytes[index]} << 16) |
                                (std::uint32_t{bytes[index + 1]} << 8) | bytes[index + 2];
    out += kAlphabet[(group >> 18) & 0x3F];
    out += kAlphabet[(group >> 12) & 0x3F];
    out += kAlphabet[(group >> 6) & 0x3F];
    out += kAlphabet[group & 0x3F];
  }
  const std::size_t rest = bytes.size() - index;
  if (rest == 0) return out;
  std::uint32_t group = std::uint32_t{bytes[index]} << 16;
  if (rest == 2) group |= std::uint32_t{bytes[index + 1]} << 8;
  out += kAlphabet[(group >> 18) & 0x3F];
  out += kAlphabet[(group >> 12) & 0x3F];
  if (rest == 2) out += kAlphabet[(group >> 6) & 0x3F];
  return out;
}

std::string generate_token() {
  std::array<std::uint8_t, kTokenBytes> bytes{};
  fill_random(bytes);
  return base64url_encode(bytes);
}

}  // namespace korv

/*
 * Makes a token by filling a fixed buffer from the kernel and encoding it as text; any error but
 * an interruption aborts the process.
 */
#include "app/mcp/token.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <span>

#include "core/base64.hpp"
#include "core/os_error.hpp"

namespace korv {
namespace {

// 256 bits at 6 bits a character need 43 characters, the last one partly used.
constexpr std::size_t kTokenBytes = 32;

[[noreturn]] void random_source_failed(int code) {
  std::fprintf(stderr, "mcp: the system random source failed: %s\n",
               OsError{code}.display().c_str());
  std::abort();
}

// getrandom(2) may return fewer bytes than asked for, or be interrupted.
void fill_random(std::span<std::uint8_t> out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    // Continues where the last call stopped: after 20 of 32 bytes it asks for 12 at offset 20.
    const ssize_t got = getrandom(out.data() + filled, out.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      random_source_failed(errno);
    }
    filled += static_cast<std::size_t>(got);
  }
}

}  // namespace

std::string generate_token() {
  std::array<std::uint8_t, kTokenBytes> bytes{};
  fill_random(bytes);
  return base64url_encode(bytes);
}

}  // namespace korv

/*
 * Checks base64url_encode on fixed byte strings and generate_token under four threads running at
 * once. A decoder written here turns text back into bytes and serves twice: the fixed texts must
 * decode to their bytes, and a generated token must decode to exactly 32 bytes. The tokens are
 * collected per thread and examined after the join for form, decoded size and repeats.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/mcp/token.hpp"
#include "core/base64.hpp"

namespace korv::testing {
namespace {

// URL-safe base64 without padding back to bytes; nullopt on a character
// outside the alphabet or a length no encoder gives.
std::optional<std::vector<std::uint8_t>> decode_base64url(std::string_view text) {
  auto sextet = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
  };
  // One character left over after groups of four holds 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::vector<std::uint8_t> out;
  std::uint32_t bits = 0;
  int held = 0;
  for (char c : text) {
    const int value = sextet(c);
    if (value < 0) return std::nullopt;
    // For "-w" the values 62 and 48 give 62 * 64 + 48 = 4016 with 12 bits held; shifting right by
    // 4 yields 251, which is 0xFB, and the low 4 bits are 0. "-x" would leave 1 there and be
    // refused.
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    held += 6;
    if (held >= 8) {
      held -= 8;
      out.push_back(static_cast<std::uint8_t>(bits >> held));
      bits &= (1u << held) - 1;
    }
  }
  if (bits != 0) return std::nullopt;  // stray low bits: not a canonical encoding
  return out;
}

std::vector<std::uint8_t> repeated(std::vector<std::uint8_t> unit, std::size_t times) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < times; ++i) out.insert(out.end(), unit.begin(), unit.end());
  return out;
}

TEST(McpToken, EncoderAndGeneratedTokens) {
  std::vector<std::uint8_t> counting(32);
  for (std::size_t i = 0; i < counting.size(); ++i) counting[i] = static_cast<std::uint8_t>(i);
  // The bits of FB EF BE split into 62 four times, so ten units give 40 dashes; FB EF adds 62, 62
  // and 60, written "--8".
  std::vector<std::uint8_t> dash_run = repeated({0xFB, 0xEF, 0xBE}, 10);
  dash_run.insert(dash_run.end(), {0xFB, 0xEF});

  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::string_view text;
  };
  const Case cases[] = {
      {"bytes 0..31", counting, "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8"},
      {"all ones: the last index of the alphabet", repeated({0xFF}, 32),
       "__________________________________________8"},
      {"index 62 throughout", dash_run, "------------------------------------------8"},
      {"empty", {}, ""},
      {"one byte left over", {0xFB}, "-w"},
      {"two bytes left over", {0xFF, 0xFF}, "__8"},
      {"whole groups", {'f', 'o', 'o', 'b'}, "Zm9vYg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(base64url_encode(c.bytes), c.text);
    EXPECT_EQ(decode_base64url(c.text), c.bytes);
  }

  // Tokens from several threads at once; a failure names the token's place,
  // never its text.
  constexpr std::size_t kThreads = 4;
  constexpr std::size_t kPerThread = 250;
  // Sized before the threads start, so each thread appends to its own vector and no lock is
  // needed.
  std::vector<std::vector<std::string>> made(kThreads);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&made, t] {
      for (std::size_t i = 0; i < kPerThread; ++i) made[t].push_back(generate_token());
    });
  }
  for (auto& thread : threads) thread.join();

  // 32 bytes are 256 bits, which take 43 characters of 6 bits with two spare bits at the end.
  const std::regex form("^[A-Za-z0-9_-]{43}$");
  std::set<std::string> distinct;
  for (std::size_t t = 0; t < kThreads; ++t) {
    for (std::size_t i = 0; i < made[t].size(); ++i) {
      const std::string& token = made[t][i];
      const std::string place = "token " + std::to_string(i) + " of thread " + std::to_string(t);
      EXPECT_TRUE(std::regex_match(token, form)) << place << ", length " << token.size();
      const auto bytes = decode_base64url(token);
      EXPECT_TRUE(bytes && bytes->size() == 32) << place << " does not decode to 32 bytes";
      distinct.insert(token);
    }
  }
  EXPECT_EQ(distinct.size(), kThreads * kPerThread);
}

}  // namespace
}  // namespace korv::testing

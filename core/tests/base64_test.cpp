/*
 * Checks base64 encoding against known pairs, then on a long buffer encoded both at once and in
 * pieces, with the length function held to the real output size.
 */
#include "core/base64.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace korv {
namespace {

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

TEST(Base64, StandardAlphabetWithPadding) {
  struct Case {
    std::vector<std::uint8_t> input;
    std::string_view encoded;
  };
  const Case cases[] = {
      {{}, ""},
      {bytes_of("f"), "Zg=="},
      {bytes_of("fo"), "Zm8="},
      {bytes_of("foo"), "Zm9v"},
      {bytes_of("foob"), "Zm9vYg=="},
      {bytes_of("fooba"), "Zm9vYmE="},
      {bytes_of("foobar"), "Zm9vYmFy"},
      // The two characters where the alphabets differ, and a NUL byte.
      {{0xfb, 0xff, 0xbf}, "+/+/"},
      {{0x00}, "AA=="},
      {{0x89, 'P', 'N', 'G'}, "iVBORw=="},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base64_encode(c.input), c.encoded);
    EXPECT_EQ(base64_length(c.input.size()), c.encoded.size());
  }
}

// Long input stays one line, and pieces of three-byte multiples append to
// the encoding of the whole.
TEST(Base64, LongInputHasNoLineBreaksAndAppendsInPieces) {
  std::vector<std::uint8_t> input(100'000);
  // The i / 256 term shifts the pattern after each 256 bytes; i * 7 alone would repeat with that
  // period once cut to a byte.
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<std::uint8_t>(i * 7 + i / 256);
  const std::string whole = base64_encode(input);
  EXPECT_EQ(whole.size(), base64_length(input.size()));
  // 100,000 is one more than a multiple of 3, so the text ends in two pads. Finding the first of
  // these characters there rules out any earlier line break.
  EXPECT_EQ(whole.find_first_of("\r\n="), whole.size() - 2);
  EXPECT_TRUE(whole.ends_with("=="));

  std::string pieces = "head:";
  const std::span<const std::uint8_t> all(input);
  append_base64(pieces, all.first(3 * 1000));
  append_base64(pieces, all.subspan(3 * 1000, 3 * 20'000));
  // 63,000 bytes are already encoded and 37,000 remain; padding may come only from this last
  // piece.
  append_base64(pieces, all.subspan(3 * 21'000));
  EXPECT_EQ(pieces, "head:" + whole);
}

}  // namespace
}  // namespace korv

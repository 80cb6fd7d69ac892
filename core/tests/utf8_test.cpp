/*
 * Pins the UTF-8 helpers on raw bytes: the first fault and its wording, white space trimming, and
 * splitting into code points with offsets. Inputs are written as byte escapes because many are
 * deliberately malformed, including cut sequences, overlong forms and surrogates.
 */
#include "core/utf8.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>
#include <tuple>
#include <vector>

namespace korv {
namespace {

// The byte count covers the part that was still well formed: E2 82 28 breaks at its third byte, so
// 2 bytes are reported. When the text ends inside a good sequence, the message says incomplete and
// gives no count.
TEST(Utf8Fault, NamesTheFirstFaultAsTheHttpRefusalQuotesIt) {
  struct Case {
    std::string_view bytes;
    std::optional<std::string_view> fault;
  };
  const Case cases[] = {
      {"", std::nullopt},
      {"plain \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", std::nullopt},
      {"\xC3\x28", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"ab\x80", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"\xE2\x82\x28", "invalid utf-8 sequence of 2 bytes from index 0"},
      {"\xF0\x9F\x98\x28", "invalid utf-8 sequence of 3 bytes from index 0"},
      // Overlong and surrogate leads fail at their second byte.
      {"\xE0\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xFF", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"ok\xE2\x82", "incomplete utf-8 byte sequence from index 2"},
      {"\xF0", "incomplete utf-8 byte sequence from index 0"},
  };
  for (const Case& c : cases) {
    const auto fault = first_utf8_fault(c.bytes);
    EXPECT_EQ(fault.has_value(), c.fault.has_value()) << c.bytes;
    // Guarded because a mismatch in presence was already reported above, and an empty optional
    // must not be dereferenced.
    if (fault && c.fault) EXPECT_EQ(fault->display(), *c.fault);
    EXPECT_EQ(is_valid_utf8(c.bytes), !c.fault.has_value());
  }
}


TEST(Utf8, TrimWhiteSpaceCutsOnlyWhiteSpaceAtTheEnds) {
  const struct {
    std::string_view text;
    std::string_view trimmed;
  } cases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"abc\n", "abc"},
      {"  id  ", "id"},
      {"\xC2\xA0id\xE3\x80\x80", "id"},        // U+00A0 and U+3000 around
      {"\xC2\x85\xE2\x80\xA8x y\xE2\x80\xAF", "x y"},  // U+0085, U+2028, U+202F; inner blank kept
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},      // U+200B is no white space
      {" \xFF\xFE ", "\xFF\xFE"},              // invalid bytes stay as text
      {" \xE2\x80", "\xE2\x80"},               // a cut sequence too
      {"\xC3\xA9 ", "\xC3\xA9"},
  };
  for (const auto& [text, trimmed] : cases) {
    // PrintToString escapes unprintable bytes, which keeps failure messages readable for invalid
    // input.
    EXPECT_EQ(trim_white_space(text), trimmed) << testing::PrintToString(std::string(text));
  }
}

// Each invalid byte becomes its own U+FFFD of length 1, so the offsets still cover the input
// without gaps. This differs from utf8_lossy, which writes one replacement for a whole cut
// sequence: E2 80 at the end counts two here and one there.
TEST(Utf8, ScalarsCarryTheirOffsetsAndInvalidBytesCountOneEach) {
  using Scalar = std::tuple<char32_t, std::size_t, std::size_t>;  // value, offset, length
  const struct {
    std::string_view text;
    std::vector<Scalar> scalars;
  } cases[] = {
      {"", {}},
      {"a\xC3\xA9", {{U'a', 0, 1}, {0xE9, 1, 2}}},
      {"\xE2\x80\x93\xF0\x9F\x98\x80", {{0x2013, 0, 3}, {0x1F600, 3, 4}}},
      {"\xFFx", {{0xFFFD, 0, 1}, {U'x', 1, 1}}},
      {"x\xE2\x80", {{U'x', 0, 1}, {0xFFFD, 1, 1}, {0xFFFD, 2, 1}}},  // a cut sequence
      {"\xED\xA0\x80", {{0xFFFD, 0, 1}, {0xFFFD, 1, 1}, {0xFFFD, 2, 1}}},  // a surrogate
  };
  for (const auto& [text, scalars] : cases) {
    std::vector<Scalar> got;
    // Flattened to tuples, which bring their own equality for the vector comparison.
    for (const Utf8Scalar& scalar : utf8_scalars(text)) got.push_back({scalar.value, scalar.offset, scalar.length});
    EXPECT_EQ(got, scalars) << testing::PrintToString(std::string(text));
  }
}

}  // namespace
}  // namespace korv

#include "core/utf8.hpp"

#include <gtest/gtest.h>

namespace korv {
namespace {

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
    EXPECT_EQ(trim_white_space(text), trimmed) << testing::PrintToString(std::string(text));
  }
}

}  // namespace
}  // namespace korv

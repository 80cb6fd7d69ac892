#include "ingest/short_decimal_json.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_write.hpp"
#include "ingest/number_syntax.hpp"

namespace korv {
namespace {

std::string written(const ShortDecimal& decimal) {
  std::string text(short_decimal_json_bound(decimal), '\0');
  text.resize(static_cast<std::size_t>(write_short_decimal_json(decimal, text.data()) - text.data()));
  return text;
}

// The text must be the JSON writer's for the same value, and the value the
// general parse's, bit for bit (the sign of zero included).
void expect_as_writer(const NumberSyntax& syntax, std::string_view text) {
  const std::optional<ShortDecimal> decimal = syntax.parse_short(text);
  ASSERT_TRUE(decimal) << text;
  const std::optional<double> value = syntax.parse(text);
  ASSERT_TRUE(value) << text;
  ASSERT_EQ(std::bit_cast<std::uint64_t>(decimal->value()), std::bit_cast<std::uint64_t>(*value))
      << text;
  ASSERT_EQ(written(*decimal), json::format_f64(*value)) << text;
}

TEST(ShortDecimalJson, WritesTheJsonWritersFloatForm) {
  const NumberSyntax dot;
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"12", "12.0"},
      {"0012.3400", "12.34"},
      {"+5.", "5.0"},
      {".5", "0.5"},
      {"-0", "-0.0"},
      {"-.000", "-0.0"},
      {"0", "0.0"},
      {"1000", "1000.0"},
      {"0.00001", "0.00001"},
      {"0.000001", "1e-6"},
      {"-0.0000012345", "-1.2345e-6"},
      {".000000000000015", "1.5e-14"},
      {".000000000000001", "1e-15"},
      {"123456789012345", "123456789012345.0"},
      {"100000000000000", "100000000000000.0"},
      {"4.2", "4.2"},
  };
  for (const auto& [text, json_text] : cases) {
    const std::optional<ShortDecimal> decimal = dot.parse_short(text);
    ASSERT_TRUE(decimal) << text;
    EXPECT_EQ(written(*decimal), json_text) << text;
    expect_as_writer(dot, text);
  }
  const NumberSyntax comma(U',');
  EXPECT_EQ(written(*comma.parse_short("-2,50")), "-2.5");
  expect_as_writer(comma, "48,1234");
}

// Only plain decimals of at most 15 digits take this form; every other
// number goes through the general conversion.
TEST(ShortDecimalJson, OtherTextsAreNoShortDecimals) {
  const NumberSyntax dot;
  for (const std::string_view text :
       {"", "+", "-", ".", "1e3", "1E-2", "1234567890123456", "0.0000000000000001", "inf", "nan",
        " 5", "5 ", "1.2.3", "1,5", "--1", "0x10", "12a"}) {
    EXPECT_FALSE(dot.parse_short(text).has_value()) << text;
  }
  EXPECT_FALSE(NumberSyntax(U',').parse_short("48.1").has_value());
  // A decimal point of several bytes always takes the general path.
  EXPECT_FALSE(NumberSyntax(U'\u00B7').parse_short("2\u00B75").has_value());
}

TEST(ShortDecimalJson, RandomLiteralsMatchTheWriter) {
  const NumberSyntax dot;
  std::uint64_t state = 0x2545F4914F6CDD1DULL;
  const auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  for (int i = 0; i < 100000; ++i) {
    const int total = 1 + static_cast<int>(next() % 15);
    const int point_at = static_cast<int>(next() % (total + 2));
    std::string text = next() % 4 == 0 ? "-" : "";
    for (int digit = 0; digit < total; ++digit) {
      if (digit == point_at) text += '.';
      // Many zeros, so that leading and trailing runs and tiny values occur.
      text += next() % 3 == 0 ? '0' : static_cast<char>('0' + next() % 10);
    }
    expect_as_writer(dot, text);
  }
}

}  // namespace
}  // namespace korv

/*
 * Checks the text that numbers, strings and whole documents are written as. The number tests
 * separate three families: JSON forms that may use an exponent, message forms that write out every
 * digit, and fixed forms rounded to a given number of decimals. The string tests do the same for
 * JSON and debug escapes. The writer tests chain calls on one output string and check that commas
 * and colons land correctly without the caller placing them.
 */
#include "core/json_write.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>

namespace korv::json {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A whole value keeps ".0" so that it still reads as a float. Plain digits run from 0.00001 up to
// below 1e16, and outside that an exponent is used, with an explicit plus when positive: 1e15 is
// written out, 1e16 becomes "1e+16". JSON has no NaN or infinity, so those become null.
TEST(JsonNumberForms, F64TableOfForms) {
  struct Case {
    double value;
    const char* expected;
  };
  const Case cases[] = {
      {25.0, "25.0"},
      {300.0, "300.0"},
      {0.001, "0.001"},
      {0.05, "0.05"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {1.5e16, "1.5e+16"},
      {-1e16, "-1e+16"},
      {123456.789, "123456.789"},
      {0.00001, "0.00001"},
      {0.000012, "0.000012"},
      {1e-6, "1e-6"},
      {2.5e-7, "2.5e-7"},
      {-2.5e-7, "-2.5e-7"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {0.1 + 0.2, "0.30000000000000004"},
      {kNaN, "null"},
      {kInf, "null"},
      {-kInf, "null"},
  };
  for (const Case& test_case : cases) {
    EXPECT_EQ(format_f64(test_case.value), test_case.expected) << test_case.expected;
  }
}

// The digits must be the shortest that identify the float itself. Widening to double first would
// expose the float's rounding error.
TEST(JsonNumberForms, F32UsesItsOwnShortestDigits) {
  struct Case {
    float value;
    const char* expected;
  };
  const Case cases[] = {
      {2.0f, "2.0"},    {0.1f, "0.1"},  // as a double this would be 0.10000000149011612
      {1e16f, "1e+16"}, {-3.5e-7f, "-3.5e-7"}, {std::numeric_limits<float>::infinity(), "null"},
  };
  for (const Case& test_case : cases) {
    std::string out;
    append_f32(out, test_case.value);
    EXPECT_EQ(out, test_case.expected) << test_case.expected;
  }
}

// The two forms differ only for whole values: the description keeps ".0" where the plain number
// drops it, so 4.0 gives "4.0" and "4". Neither turns NaN or infinity into null, as these texts
// aren't JSON.
TEST(JsonNumberForms, MessageFormsNeverUseAnExponent) {
  struct Case {
    double value;
    const char* description;
    const char* plain;
  };
  const Case cases[] = {
      {1e20, "100000000000000000000.0", "100000000000000000000"},
      {1e21, "1000000000000000000000.0", "1000000000000000000000"},
      {0.0, "0.0", "0"},
      {-0.0, "-0.0", "-0"},
      {1e-7, "0.0000001", "0.0000001"},
      {4.0, "4.0", "4"},
      {2.0, "2.0", "2"},
      {0.5, "0.5", "0.5"},
      {-0.1, "-0.1", "-0.1"},
      {2.5e-7, "0.00000025", "0.00000025"},
      {kNaN, "NaN", "NaN"},
      {kInf, "inf", "inf"},
      {-kInf, "-inf", "-inf"},
  };
  for (const Case& test_case : cases) {
    EXPECT_EQ(float_description(test_case.value), test_case.description);
    EXPECT_EQ(plain_number(test_case.value), test_case.plain);
  }
  // The extremes still fit: 326 characters for the smallest subnormal.
  EXPECT_EQ(float_description(5e-324).size(), 2 + 323 + 1);
  EXPECT_EQ(plain_number(5e-324), "0." + std::string(323, '0') + "5");
  EXPECT_EQ(plain_number(1.7976931348623157e308).size(), 309u);
}

// Rounding looks at the exact value the double holds, not at its short decimal text. Only a true
// tie goes to the even digit: 0.125 is exact and gives 0.12, and 0.375 gives 0.38. The sign
// survives rounding to zero, so -0.04 at one decimal is "-0.0".
TEST(JsonNumberForms, FixedDecimalsRoundTheExactBinaryValue) {
  struct Case {
    double value;
    int decimals;
    const char* expected;
  };
  const Case cases[] = {
      {0.125, 2, "0.12"},  // an exact tie goes to even
      {0.375, 2, "0.38"},
      {12.3456, 2, "12.35"},
      {35.4, 0, "35"},
      {1.005, 2, "1.00"},  // the double lies just below 1.005
      {2.5, 0, "2"},
      {3.5, 0, "4"},
      {30.0, 0, "30"},
      {300.0, 1, "300.0"},
      {85.00000000000001, 1, "85.0"},
      {-0.04, 1, "-0.0"},
      {-0.0, 1, "-0.0"},
      {1e20, 1, "100000000000000000000.0"},
      {1e-7, 3, "0.000"},
      {kNaN, 1, "NaN"},
      {kInf, 2, "inf"},
      {-kInf, 0, "-inf"},
  };
  for (const Case& test_case : cases) {
    EXPECT_EQ(fixed_decimal(test_case.value, test_case.decimals), test_case.expected)
        << test_case.value << " at " << test_case.decimals;
  }
  // The largest double written out in full still fits.
  EXPECT_EQ(fixed_decimal(1.7976931348623157e308, 2).size(), 309u + 3u);
  std::string out = "x=";
  append_fixed_decimal(out, 17.63269807, 4);
  EXPECT_EQ(out, "x=17.6327");
}

// Zero counts as positive here. The smallest value has no positive counterpart in int64, so its
// digits can't be obtained by plain negation.
TEST(JsonNumberForms, SignedIntegersAlwaysCarryTheirSign) {
  EXPECT_EQ(signed_integer(0), "+0");
  EXPECT_EQ(signed_integer(5), "+5");
  EXPECT_EQ(signed_integer(-5), "-5");
  EXPECT_EQ(signed_integer(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
}

TEST(JsonNumberForms, MillionRandomDoublesRoundTripBitForBit) {
  // The fixed seed makes every run test the same values, so a failure can be repeated.
  std::mt19937_64 generator(20260131);
  std::string out;
  int checked = 0;
  while (checked < 1'000'000) {
    const std::uint64_t bits = generator();
    const double value = std::bit_cast<double>(bits);
    // Random bits can form NaN or infinity, which are written as null and can't be read back as
    // numbers. They are skipped without being counted.
    if (!std::isfinite(value)) continue;
    // append_f64 adds to the string, so the previous number has to be removed first.
    out.clear();
    append_f64(out, value);
    double read_back = 0;
    const auto result = std::from_chars(out.data(), out.data() + out.size(), read_back);
    ASSERT_EQ(result.ec, std::errc()) << out;
    // Reading must use up the whole text; otherwise trailing characters would go unnoticed.
    ASSERT_EQ(result.ptr, out.data() + out.size()) << out;
    // Comparing bits also catches a lost minus sign on zero, which == would accept.
    ASSERT_EQ(std::bit_cast<std::uint64_t>(read_back), bits) << out;
    ++checked;
  }
}

// Control characters without a short escape take four lowercase hex digits. The slash, 0x7f and
// UTF-8 text are written unchanged.
TEST(JsonStrings, JsonEscapes) {
  struct Case {
    std::string text;
    const char* expected;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"", R"("")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\0\x01\x1b\x1f", 4), R"("\u0000\u0001\u001b\u001f")"},
      {"a/b", R"("a/b")"},
      {"\x7f", "\"\x7f\""},
      {"Grüße ✓", "\"Grüße ✓\""},
  };
  for (const Case& test_case : cases) {
    // Starting with a character shows that append_string adds to the output instead of replacing
    // it.
    std::string out = "x";
    append_string(out, test_case.text);
    EXPECT_EQ(out, std::string("x") + test_case.expected);
  }
}

// Unlike the JSON form, this one writes \b and \f as braced hex without padding, gives zero its
// own \0, and also escapes 0x7f.
TEST(JsonStrings, DebugEscapes) {
  struct Case {
    std::string text;
    const char* expected;
  };
  const Case cases[] = {
      {"a\"b\n", R"("a\"b\n")"},         {"\\\r\t", R"("\\\r\t")"},
      {std::string("\0", 1), R"("\0")"}, {"\x1b\x01\x7f", R"("\u{1b}\u{1}\u{7f}")"},
      {"\b\f", R"("\u{8}\u{c}")"},       {"it's/ü", "\"it's/ü\""},
  };
  for (const Case& test_case : cases) {
    EXPECT_EQ(debug_string(test_case.text), test_case.expected);
  }
}

// A value directly after its key takes no comma, while one after a sibling does, and an empty
// container or raw text counts as a sibling too. Raw text is inserted as it stands.
TEST(JsonWriter, PlacesCommasAndColons) {
  std::string out;
  Writer writer(out);
  writer.begin_object()
      .key("tiles")
      .begin_object()
      .key("zoom_cutoff")
      .u64(14)
      .key("grid_cell_size_deg")
      .f64(0.001)
      .end_object()
      .key("list")
      .begin_array()
      .i64(-3)
      .null()
      .boolean(true)
      .boolean(false)
      .string("s")
      .begin_array()
      .end_array()
      .begin_object()
      .end_object()
      .f32(2.0f)
      .raw(R"({"r":1})")
      .end_array()
      .key("empty")
      .begin_object()
      .end_object()
      .end_object();
  EXPECT_EQ(out, R"({"tiles":{"zoom_cutoff":14,"grid_cell_size_deg":0.001},)"
                 R"("list":[-3,null,true,false,"s",[],{},2.0,{"r":1}],"empty":{}})");
}

TEST(JsonWriter, DeepNestingKeepsCommasRight) {
  // Deeper than the writer's fast per-level flags, with siblings at every level.
  constexpr int kDepth = 300;
  std::string out;
  Writer writer(out);
  std::string expected;
  // Each level writes its number and then opens the next array, so the parent already holds an
  // item when the child starts.
  for (int level = 0; level < kDepth; ++level) {
    writer.begin_array().u64(static_cast<std::uint64_t>(level));
    expected += "[" + std::to_string(level) + ",";
  }
  // The innermost array has no child, so the comma prepared for one is removed.
  expected.pop_back();
  // After a child closes, the parent must still know that it has items, or the comma before the
  // next number would be missing. With a depth of two the whole text would be [0,[1],1].
  for (int level = kDepth - 1; level >= 1; --level) {
    writer.end_array().u64(static_cast<std::uint64_t>(level));
    expected += "]," + std::to_string(level);
  }
  writer.end_array();
  expected += "]";
  EXPECT_EQ(out, expected);
}

}  // namespace
}  // namespace korv::json

/*
 * Feeds JSON texts to the parser and checks either the resulting value or the exact wording and
 * place of the error. The accepted cases pin down how numbers are classed, how deep nesting may
 * go, how escapes are decoded and how objects order their keys. One test sends a parsed value back
 * through the writer, and the last builds errors by hand to check their text forms without
 * parsing.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "core/json.hpp"

namespace korv::json {
namespace {

// The text to parse and the full message, place included, that refusing it must give.
struct FailureCase {
  std::string text;
  std::string display;
};

// Columns count from 1 and point at the offending byte, so the stray bracket in "[1,]" is column
// 4. When input ends early, the column is the number of bytes already read on that line, hence 0
// for empty text. A number out of range is reported at its last character, as in column 5 for
// "1e400". A bad surrogate escape is reported at its last hex digit, even when the byte after it
// is what makes the pair incomplete.
TEST(JsonReader, RefusesWithMessageAndPlace) {
  const FailureCase cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-1e400", "number out of range at line 1 column 6"},
      {"[1e999]", "number out of range at line 1 column 6"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\"}", "expected `,` or `}` at line 1 column 8"},
      {"x", "expected value at line 1 column 1"},
      {"[\n  ?]", "expected value at line 2 column 3"},
      {"01", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"-x", "invalid number at line 1 column 2"},
      {"\"a\\x\"", "invalid escape at line 1 column 4"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 6"},
      {"\"\\uDC00\"", "invalid unicode code point at line 1 column 7"},
      {"\"\\uD800x\"", "invalid unicode code point at line 1 column 7"},
      {"\"a\tb\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xc3\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 2"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trUe", "expected ident at line 1 column 3"},
      {std::string(128, '['), "recursion limit exceeded at line 1 column 128"},
      {std::string(1'000'000, '['), "recursion limit exceeded at line 1 column 128"},
      {"{{", "key must be a string at line 1 column 2"},
  };
  for (const auto& [text, display] : cases) {
    auto parsed = parse(text);
    // Stops here if a bad text was accepted, because the next line needs an error to read. The cut
    // to 40 characters keeps the million-bracket case from flooding the failure output.
    ASSERT_FALSE(parsed.has_value()) << text.substr(0, 40);
    EXPECT_EQ(parsed.error().display(), display) << text.substr(0, 40);
  }
}

// A number's class follows from its spelling and size. Whole numbers stay integers while they fit
// 64 bits, and a fraction or exponent makes a float even when the value is whole, as with 4.0 and
// 1E2.
TEST(JsonReader, NumbersKeepTheirClass) {
  auto negative_zero = parse("-0");
  ASSERT_TRUE(negative_zero.has_value());
  // An integer has no negative zero, so "-0" must become a float to keep its sign. Comparing with
  // 0.0 would not notice a lost sign, which is why the sign bit is read.
  ASSERT_TRUE(negative_zero->is_number_float());
  EXPECT_TRUE(std::signbit(negative_zero->get<double>()));

  // Too small is not an error: the value becomes zero, whereas 1e400 is refused as out of range.
  auto underflow = parse("1e-400");
  ASSERT_TRUE(underflow.has_value());
  ASSERT_TRUE(underflow->is_number_float());
  EXPECT_EQ(underflow->get<double>(), 0.0);

  auto largest = parse("18446744073709551615");
  ASSERT_TRUE(largest.has_value());
  ASSERT_TRUE(largest->is_number_unsigned());
  EXPECT_EQ(largest->get<std::uint64_t>(), 18446744073709551615u);

  // One more than the largest unsigned 64-bit value falls back to double, which holds 2^64
  // exactly.
  auto beyond = parse("18446744073709551616");
  ASSERT_TRUE(beyond.has_value());
  ASSERT_TRUE(beyond->is_number_float());
  EXPECT_EQ(beyond->get<double>(), 18446744073709551616.0);

  auto smallest = parse("-9223372036854775808");
  ASSERT_TRUE(smallest.has_value());
  // Both checks are needed to show that the value is held as signed and not as unsigned.
  ASSERT_TRUE(smallest->is_number_integer() && !smallest->is_number_unsigned());
  EXPECT_EQ(smallest->get<std::int64_t>(), INT64_MIN);

  auto below = parse("-9223372036854775809");
  ASSERT_TRUE(below.has_value());
  EXPECT_TRUE(below->is_number_float());

  auto fraction = parse("[4.0, 2.5e-3, 1E2, 7]");
  ASSERT_TRUE(fraction.has_value());
  EXPECT_TRUE((*fraction)[0].is_number_float());
  EXPECT_EQ((*fraction)[1].get<double>(), 0.0025);
  EXPECT_EQ((*fraction)[2].get<double>(), 100.0);
  EXPECT_TRUE((*fraction)[3].is_number_unsigned());
}

TEST(JsonReader, ReadsNestingUpToTheLimit) {
  // 127 levels is the deepest nesting accepted; the refusal cases show that the 128th opening
  // bracket fails.
  const std::string text = std::string(127, '[') + std::string(127, ']');
  auto parsed = parse(text);
  ASSERT_TRUE(parsed.has_value());
  // Walks down through first elements. The innermost of the 127 arrays is empty, so the loop takes
  // 126 steps.
  const Value* level = &*parsed;
  int depth = 0;
  while (level->is_array() && !level->empty()) level = &(*level)[0], ++depth;
  EXPECT_EQ(depth, 126);
}

TEST(JsonReader, ReadsStringsAndEscapes) {
  auto parsed = parse(R"(["a\"b\\c\/d\b\f\n\r\t", "\u00e9\u20ac\ud83d\ude00", "ü€"])");
  ASSERT_TRUE(parsed.has_value()) << parsed.error().display();
  EXPECT_EQ((*parsed)[0].get<std::string>(), "a\"b\\c/d\b\f\n\r\t");
  EXPECT_EQ((*parsed)[1].get<std::string>(), "\u00e9\u20ac\U0001F600");
  EXPECT_EQ((*parsed)[2].get<std::string>(), "ü€");
}

TEST(JsonReader, ReadsALargeString) {
  std::string text = "\"" + std::string(20'000'000, 'x') + "\"";
  auto parsed = parse(text);
  ASSERT_TRUE(parsed.has_value());
  // Reads the string by reference, which avoids copying 20 million bytes just to measure them.
  EXPECT_EQ(parsed->get_ref<const std::string&>().size(), 20'000'000u);
}

// Keys are ordered by their bytes, not by insertion: B is 0x42, a is 0x61, and é starts with 0xC3,
// so it comes last. A repeated key appears once with its last value, here 3 for b, and the object
// remembers that it was repeated.
TEST(JsonReader, ObjectsKeepByteOrderAndMarkRepeatedKeys) {
  auto parsed = parse(R"({"b":1,"a":2,"b":3,"B":4, "\u00e9":5})");
  ASSERT_TRUE(parsed.has_value());
  const auto& members = parsed->get_ref<const Object&>();
  std::string keys;
  for (const auto& [key, value] : members) keys += key + ",";
  EXPECT_EQ(keys, "B,a,b,\u00e9,");
  EXPECT_EQ((*parsed)["b"].get<int>(), 3);
  EXPECT_TRUE(members.was_repeated("b"));
  EXPECT_FALSE(members.was_repeated("a"));

  // The mark survives a copy.
  const Value copy = *parsed;
  EXPECT_TRUE(copy.get_ref<const Object&>().was_repeated("b"));
}

// Spaces between tokens are dropped and the keys come out sorted, so a precedes z although it was
// read second. The newline in the string is written as an escape again.
TEST(JsonReader, WritesBackCompactly) {
  auto parsed = parse(" { \"z\" : [ 1 , -2 , 2.5 , true , null ] , \"a\" : \"x\\ny\" } ");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(to_text(*parsed), R"({"a":"x\ny","z":[1,-2,2.5,true,null]})");
}

TEST(JsonReader, ErrorTexts) {
  const Error placed{"trailing comma", TextPlace{1, 4}};
  EXPECT_EQ(placed.debug(), R"(Error("trailing comma", line: 1, column: 4))");
  // With true, the debug form puts each part on its own indented line and adds a comma after the
  // last one.
  EXPECT_EQ(placed.debug(true), "Error(\n    \"trailing comma\",\n    line: 1,\n    column: 4,\n)");
  // Without a place, the message stands alone, with no line and column after it.
  const Error unplaced{"missing field `a`", std::nullopt};
  EXPECT_EQ(unplaced.display(), "missing field `a`");
}

}  // namespace
}  // namespace korv::json

/*
 * Checks the CSV tokenizer and the number parser against small inputs written in the tests, mostly
 * as tables of text and expected result. The CSV tests write each text to a temporary file, open
 * it as an InputFile and drain it through one reused CsvRecord, comparing either the fields or the
 * positions the record reports. The number tests call a NumberSyntax directly, once with its
 * default decimal point and once with a comma. One of them compares 200000 generated decimals bit
 * for bit with std::from_chars.
 */
#include "ingest/csv_reader.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ingest/number_syntax.hpp"
#include "testsupport/testsupport.hpp"

namespace korv {
namespace {

using testing::TempDir;

// Stops at the end of the input or at the first error; an error also fails the test, and the
// records read before it are still returned.
std::vector<std::vector<std::string>> records_of(std::string_view contents,
                                                 std::string separator = ",") {
  TempDir dir;
  testing::write_file(dir / "f.csv", contents);
  auto file = InputFile::open(dir / "f.csv");
  EXPECT_TRUE(file);
  CsvReader reader(std::move(*file), std::move(separator));
  std::vector<std::vector<std::string>> records;
  CsvRecord record;
  while (true) {
    auto read = reader.read_record(record);
    EXPECT_TRUE(read) << read.error().message;
    if (!read || !*read) return records;
    std::vector<std::string> fields;
    // Each field is copied into its own string, because the next read_record call reuses the same
    // record.
    for (std::size_t i = 0; i < record.size(); ++i) fields.emplace_back(record.field(i));
    records.push_back(fields);
  }
}

using Records = std::vector<std::vector<std::string>>;

TEST(CsvReader, QuotingLineEndsAndRaggedRecords) {
  // A quote opens a quoted field only at the field's start: a"b" keeps its quotes, while "a"b
  // drops them and joins the rest to give ab. An unterminated quote runs to the end of the input,
  // line break included. Empty lines give no record, and records may differ in length.
  const std::pair<std::string_view, Records> cases[] = {
      {"\"a,b\",c\n", {{"a,b", "c"}}},
      {"a,b,\n", {{"a", "b", ""}}},
      {" a , b \n", {{" a ", " b "}}},
      {"\"say \"\"hi\"\"\",x\n", {{"say \"hi\"", "x"}}},
      {"\"a\"b,c\n", {{"ab", "c"}}},
      {"a\"b\",c\n", {{"a\"b\"", "c"}}},
      {"\"multi\r\nline\",2\r\n3\n", {{"multi\r\nline", "2"}, {"3"}}},
      {"\n\r\n\ra\r\rb\r\n\nc", {{"a"}, {"b"}, {"c"}}},
      {"\xEF\xBB\xBFh1,h2\n1\n1,2,3\n", {{"h1", "h2"}, {"1"}, {"1", "2", "3"}}},
      {"\"unterminated,x\ny", {{"unterminated,x\ny"}}},
      {"a;b;c;d\n", {{"a;b;c;d"}}},
      {"", {}},
  };
  for (const auto& [contents, expected] : cases) {
    EXPECT_EQ(records_of(contents), expected) << contents;
  }
  EXPECT_EQ(records_of("a;b;\"c;d\"\n", ";"), (Records{{"a", "b", "c;d"}}));
  // A separator of several bytes, and a character sharing its first bytes.
  EXPECT_EQ(records_of("a\xEF\xBC\x9B" "b\xEF\xBC\x9A" "c\n", "\xEF\xBC\x9B"),
            (Records{{"a", "b\xEF\xBC\x9A" "c"}}));
}

TEST(CsvReader, PositionsCountRecordsLinesAndBytes) {
  TempDir dir;
  testing::write_file(dir / "f.csv", "\xEF\xBB\xBFh\r\n\r\n\"x\ny\",1\nz\n");
  auto file = InputFile::open(dir / "f.csv");
  ASSERT_TRUE(file);
  CsvReader reader(std::move(*file), ",");
  CsvRecord record;
  struct Position {
    std::uint64_t index, line, byte;
  };
  for (const Position expected : {Position{0, 1, 3}, Position{1, 3, 8}, Position{2, 5, 16}}) {
    ASSERT_TRUE(*reader.read_record(record));
    EXPECT_EQ(record.index(), expected.index);
    EXPECT_EQ(record.line(), expected.line);
    EXPECT_EQ(record.byte_offset(), expected.byte);
  }
  EXPECT_FALSE(*reader.read_record(record));
}

TEST(NumberSyntax, GrammarBeforeConversion) {
  const NumberSyntax dot;
  constexpr double kInf = std::numeric_limits<double>::infinity();
  // Overflow and underflow are values, not failures: 1e400 gives infinity and 1e-400 gives zero. A
  // zero mantissa stays zero under a huge exponent. Spaces, hex and half-written exponents are
  // refused.
  const std::pair<std::string_view, std::optional<double>> cases[] = {
      {"5", 5.0},         {"5.", 5.0},         {".5", 0.5},         {"+5.25", 5.25},
      {"-1e3", -1000.0},  {"1E+2", 100.0},     {"INF", kInf},       {"-infinity", -kInf},
      {"1e400", kInf},    {"-1e400", -kInf},   {"1e-400", 0.0},     {"0.000e99999", 0.0},
      {"", std::nullopt}, {".", std::nullopt}, {"+", std::nullopt}, {"--5", std::nullopt},
      {" 5", std::nullopt}, {"5 ", std::nullopt}, {"0x10", std::nullopt}, {"1,5", std::nullopt},
      {"1e", std::nullopt}, {"1e+", std::nullopt}, {"nan(1)", std::nullopt}, {"infin", std::nullopt},
      {"1_000", std::nullopt}, {"5..1", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(dot.parse(text), expected) << text;
  }
  // NaN never equals itself, so it cannot stand in the table above.
  EXPECT_TRUE(std::isnan(*dot.parse("NaN")));
  EXPECT_EQ(dot.parse_finite("inf"), std::nullopt);
  // Compared by sign bit, since -0.0 == 0.0 would hide a lost minus.
  EXPECT_EQ(std::signbit(*dot.parse("-1e-400")), true);

  const NumberSyntax comma(U',');
  EXPECT_EQ(comma.parse("48,1234"), 48.1234);
  EXPECT_EQ(comma.parse("-2,5e1"), -25.0);
  EXPECT_EQ(comma.parse("48.1"), std::nullopt);
  EXPECT_EQ(comma.parse("7"), 7.0);
}

// Short decimals take a quicker conversion: it must round exactly as
// from_chars does, digit counts and signs at the edges included.
TEST(NumberSyntax, ShortDecimalsRoundAsFromChars) {
  const NumberSyntax dot;
  const NumberSyntax comma(U',');
  // The state must not be zero, or the shifts would yield zero for ever; a fixed one repeats the
  // same texts in each run.
  std::uint64_t state = 0x9E3779B97F4A7C15ULL;
  const auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  for (int i = 0; i < 200000; ++i) {
    const int total = 1 + static_cast<int>(next() % 17);  // 16 and 17 digits: the general path
    // Zero puts the point before the first digit; a value equal to total is never reached by the
    // loop and leaves an integer.
    const int point_at = static_cast<int>(next() % (total + 1));
    std::string text = next() % 4 == 0 ? "-" : "";
    for (int digit = 0; digit < total; ++digit) {
      if (digit == point_at) text += '.';
      text += static_cast<char>('0' + next() % 10);
    }
    double expected = 0.0;
    std::from_chars(text.data() + (text[0] == '-'), text.data() + text.size(), expected);
    if (text[0] == '-') expected = -expected;
    const std::optional<double> parsed = dot.parse(text);
    ASSERT_TRUE(parsed) << text;
    // Comparing bits catches an error in the last place and tells -0 from 0.
    ASSERT_EQ(std::bit_cast<std::uint64_t>(*parsed), std::bit_cast<std::uint64_t>(expected)) << text;
    std::replace(text.begin(), text.end(), '.', ',');
    const std::optional<double> with_comma = comma.parse(text);
    ASSERT_TRUE(with_comma) << text;
    ASSERT_EQ(std::bit_cast<std::uint64_t>(*with_comma), std::bit_cast<std::uint64_t>(expected)) << text;
  }
}

}  // namespace
}  // namespace korv

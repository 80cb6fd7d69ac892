/*
 * Compares the export text of times and optional numbers with literal strings. A missing value
 * becomes empty text in both conversions. So does a time outside the supported years, which means
 * the text alone can't tell those two apart.
 */
#include "core/export_text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>

namespace korv {
namespace {

// Both ends of the accepted range are inclusive. One millisecond past either end still fits in
// int64 but gives empty text.
constexpr std::int64_t kLastMsOfYear262143 = 8210298412799999;
constexpr std::int64_t kFirstMsOfYearMinus262144 = -8334632851200000;

// Counts before 1970 must round down, not toward zero: -1 belongs to the previous day and gives
// 23:59:59.999 on 1969-12-31.
TEST(ExportText, TimesAreUtcWithMillisecondsAndSignedLongYears) {
  struct Case {
    std::optional<std::int64_t> ms;
    const char* text;
  };
  const Case cases[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {951868800000, "2000-03-01T00:00:00.000Z"},
      {1, "1970-01-01T00:00:00.001Z"},
      {-1, "1969-12-31T23:59:59.999Z"},
      {1709211909042, "2024-02-29T13:05:09.042Z"},
      {253402300800000, "+10000-01-01T00:00:00.000Z"},
      {253402300799999, "9999-12-31T23:59:59.999Z"},
      {-62198755200000, "-0001-01-01T00:00:00.000Z"},
      {-62167219200000, "0000-01-01T00:00:00.000Z"},
      {kLastMsOfYear262143, "+262143-12-31T23:59:59.999Z"},
      {kFirstMsOfYearMinus262144, "-262144-01-01T00:00:00.000Z"},
      {kLastMsOfYear262143 + 1, ""},
      {kFirstMsOfYearMinus262144 - 1, ""},
      {std::numeric_limits<std::int64_t>::max(), ""},
      {std::numeric_limits<std::int64_t>::min(), ""},
      {std::nullopt, ""},
  };
  for (const Case& test_case : cases) {
    EXPECT_EQ(export_time_text(test_case.ms), test_case.text) << test_case.text;
  }
}

TEST(ExportText, OptionalNumbersArePlainOrEmpty) {
  EXPECT_EQ(optional_number_text(12.0), "12");
  EXPECT_EQ(optional_number_text(0.5), "0.5");
  EXPECT_EQ(optional_number_text(-0.0), "-0");
  EXPECT_EQ(optional_number_text(std::numeric_limits<double>::quiet_NaN()), "NaN");
  EXPECT_EQ(optional_number_text(std::nullopt), "");
  // The append forms keep what the string already holds, and a missing time adds nothing after the
  // number.
  std::string out = "a,";
  append_optional_number_text(out, 1e-7);
  append_export_time_text(out, std::nullopt);
  EXPECT_EQ(out, "a,0.0000001");
}

}  // namespace
}  // namespace korv

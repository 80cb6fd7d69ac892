#include "ingest/match_regex.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace korv {
namespace {

std::string as(std::size_t count, std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += text;
  return out;
}

TEST(EnginePattern, RewritesOnlyWhatTheEngineLacks) {
  struct Case {
    std::string pattern;
    std::string engine;
  };
  const std::vector<Case> cases = {
      // Counts above 1000 are chained, their bounds adding up.
      {"a{1001}", "a{1000}a{1}"},
      {"Lat.{0,2000}GAS", "Lat.{0,1000}.{0,1000}GAS"},
      {"a{1500,2500}?", "a{1000}?a{500,1000}?a{0,500}?"},
      {"x{5000,}", "x{1000}x{1000}x{1000}x{1000}x{1000,}"},
      {"\u00e9{1001}", "\u00e9{1000}\u00e9{1}"},
      {"[a-c]{1001}", "[a-c]{1000}[a-c]{1}"},
      // Nested counts multiply: 20 x 100 goes by pieces of 10.
      {"(?:a{100}){20}", "(?:a{100}){10}(?:a{100}){10}"},
      // A name is given once: later copies group without it.
      {"(?P<n>b{10}|c{200}){6}", "(?P<n>b{10}|c{200}){5}(?:b{10}|c{200}){1}"},
      {"(?:(?<n>a){500}){3}", "(?:(?P<n>a){500}){2}(?:(?:a){500}){1}"},
      {"(?:a{500}){3,}", "(?:a{500}){2}(?:a{500}){1,}"},
      // Counts the engine takes, or judges itself, stay as written.
      {"a{2,5}b{1000}c{0}", "a{2,5}b{1000}c{0}"},
      {"(?:a{10}){100}", "(?:a{10}){100}"},
      {"a{2000}+", "a{2000}+"},
      {"a{5,2}", "a{5,2}"},
      {"{2000}", "{2000}"},
      // A brace that opens no count is a literal one.
      {"a{01}b{,5}c{1000000000}", "a\\{01}b\\{,5}c\\{1000000000}"},
      // A count after \Q...\E takes its last character.
      {"\\Qa.{\\E{1001}", "a\\.\\{{1000}\\{{1}"},
      // Named groups.
      {"(?<lat>Latitude)", "(?P<lat>Latitude)"},
      {"(?P<lat>x)(?<=a)(?<!b)", "(?P<lat>x)(?<=a)(?<!b)"},
      // Verbose mode, for its scope only.
      {"(?x) lat , lon  # comment", "lat,lon"},
      {"(?x)[ #]\\ \\#", "[ #]\\ \\#"},
      {"(?x: a b )c d", "(?:ab)c d"},
      {"(a(?x) b # note\n c)d e", "(abc)d e"},
      {"(?ix)A B(?-x) C", "(?i)AB C"},
      {"(?x-i: a )", "(?-i:a)"},
      {"(?x)a {2} b\u2028{1001}", "a{2}b{1000}b{1}"},
      {"(?x)a{1, 2}", "a\\{1,2}"},
      {"(?x)\\Qa b\\E c", "a bc"},
      // Unicode classes.
      {"\\d\\w[\\s\\d]", "\\p{Nd}[\\p{L}\\p{M}\\p{Nd}\\p{Pc}][\\s\\p{Z}\\x{85}\\p{Nd}]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    auto engine = engine_pattern(c.pattern);
    ASSERT_TRUE(engine) << engine.error();
    EXPECT_EQ(*engine, c.engine);
  }
}

TEST(MatchRegex, CountsFlagsAndNamesMatchAsWritten) {
  const std::string header = "Latitude" + std::string(1500, ',') + "GAS:Methane";
  const std::string far = "Latitude" + std::string(2500, ',') + "GAS:Methane";
  struct Case {
    std::string pattern;
    std::string text;
    std::optional<MatchSpan> span;
  };
  const std::vector<Case> cases = {
      {"Latitude.{0,2000}GAS:Methane", header, MatchSpan{0, header.size()}},
      {"Latitude.{0,2000}GAS:Methane", far, std::nullopt},
      {"a{1001}", std::string(1001, 'a'), MatchSpan{0, 1001}},
      {"a{1001}", std::string(1000, 'a'), std::nullopt},
      {"(?:a{100}){20}", "b" + std::string(2000, 'a'), MatchSpan{1, 2001}},
      {"(?:a{100}){20}", std::string(1999, 'a'), std::nullopt},
      {"x{2,1500}?y", as(1200, "x") + "y", MatchSpan{0, 1201}},
      {"(?:\u00e9){1001}", as(1001, "\u00e9"), MatchSpan{0, 2002}},
      {"(?x) lat , lon  # comment", "id,lat,lon", MatchSpan{3, 10}},
      {"(?x) lat , lon  # comment", "lat , lon", std::nullopt},
      {"(?x)[ ]", "a b", MatchSpan{1, 2}},
      {"(?x)a\\ b", "a b", MatchSpan{0, 3}},
      {"(?<n>Latitude)", "Date,Latitude", MatchSpan{5, 13}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern + " over " + std::to_string(c.text.size()) + " bytes");
    auto re = MatchRegex::compile(c.pattern);
    ASSERT_TRUE(re) << re.error();
    EXPECT_EQ(re->search(c.text), c.span);
  }
}

TEST(MatchRegex, RefusalsKeepTheEnginesTexts) {
  const std::string too_large = "Compiled regex exceeds size limit of 10485760 bytes.";
  struct Case {
    std::string pattern;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"(?=a)", "invalid perl operator: (?="},
      {"(a)\\1", "invalid escape sequence: \\1"},
      {"(?<=a)b", "invalid perl operator: (?<"},
      {"a{2000}+", "invalid repetition size: {2000}"},
      // Chained, the program passes the limit: the engine says so.
      {"\\pL{1001}", too_large},
      // Chained, the pattern alone would pass it: refused before the engine.
      {"(?:(?:(?:a{1000}){1000}){1000}){1000}", too_large},
      {"(?:a{999999999}){999999999}", too_large},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    auto re = MatchRegex::compile(c.pattern);
    ASSERT_FALSE(re);
    EXPECT_EQ(re.error(), c.error);
  }
}

}  // namespace
}  // namespace korv

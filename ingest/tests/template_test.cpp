/*
 * Feeds YAML text to parse_template and checks the resulting Template or the exact error text.
 * Decoding comes first and reports a path and a place in the text; validation follows with its own
 * rules and messages. Many tests splice lines between kSensorHead and kSensorBody and use error_of
 * to turn the outcome into one comparable string. The WireTemplate decoding, the name scan, the
 * single-character check and MatchRegex are also called directly where parse_template would hide
 * the detail. Two tests put time bounds on hostile-looking input: nested aliases and a nested
 * repetition in a regex.
 */
#include "ingest/template.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/yaml.hpp"
#include "ingest/wire_template.hpp"
#include "testsupport/testsupport.hpp"
#include "testsupport/bounded_run.hpp"

namespace korv {
namespace {

using testing::fixture_path;
using testing::read_file;

// A valid sensor template; tests splice lines into it.
constexpr std::string_view kSensorHead =
    "name: T\n"
    "file-type: CSV\n"
    "match-regex: \"^a,b\"\n";
// Ends inside data-mapping, so a test can append lines indented by two spaces and they become
// further entries of that mapping.
constexpr std::string_view kSensorBody =
    "file-format:\n"
    "  has-header: true\n"
    "data-mapping:\n"
    "  latitude: { header: Lat }\n"
    "  longitude: { header: Lon }\n";

std::string sensor_with(std::string_view extra_lines) {
  return std::string(kSensorHead) + std::string(extra_lines) + std::string(kSensorBody);
}

// Success becomes the text "<parsed>", so one table can hold both accepted and refused inputs.
std::string error_of(std::string_view text) {
  auto parsed = parse_template(text, TemplateSource::User);
  if (parsed) return "<parsed>";
  return parsed.error().display();
}

TEST(TemplateYaml, WindTripodExampleReadsBackInAnyKeyOrder) {
  // Both fixtures must satisfy the same checks, which shows that the order of keys does not
  // matter.
  for (const char* file : {"wind_tripod.yaml", "wind_tripod_reordered.yaml"}) {
    SCOPED_TRACE(file);
    auto parsed = parse_template(read_file(fixture_path(file)), TemplateSource::User);
    ASSERT_TRUE(parsed) << parsed.error().display();
    const Template& t = *parsed;
    EXPECT_EQ(t.name, "Tripod north");
    EXPECT_EQ(t.layer_kind, LayerKindHint::Wind);
    EXPECT_EQ(t.file_format.separator, U',');
    EXPECT_EQ(t.file_format.decimal_separator, U'.');
    EXPECT_FALSE(t.file_format.comment_prefix);
    ASSERT_TRUE(t.skip_lines_to);
    EXPECT_TRUE(t.skip_lines_to->skip_matched_line);
    EXPECT_FALSE(t.row_filter);
    EXPECT_FALSE(t.sensor_type);
    EXPECT_FALSE(t.primary_value);
    EXPECT_TRUE(t.data_mapping.data_values.empty());
    ASSERT_TRUE(t.data_mapping.date);
    EXPECT_EQ(t.data_mapping.date->format, "yyyy-MM-dd HH:mm:ss");
    EXPECT_EQ(t.data_mapping.wind_direction->header, "dir");
    EXPECT_EQ(t.source, TemplateSource::User);
  }
}

// The message is the whole text in most tables, but only the beginning of it in the name scan
// test.
struct TextCase {
  std::string text;
  std::string message;
};

TEST(TemplateYaml, ReadingFailuresCarryPathAndPlace) {
  const std::string has_header_prefix = std::string(kSensorHead) + "file-format:\n  has-header: ";
  const std::string rest = "\ndata-mapping: {}\n";
  const std::vector<TextCase> cases = {
      {has_header_prefix + "yes" + rest,
       "template 'T' is invalid: file-format.has-header: invalid type: string \"yes\", expected "
       "a boolean at line 5 column 15"},
      {has_header_prefix + "\"true\"" + rest,
       "template 'T' is invalid: file-format.has-header: invalid type: string \"true\", expected "
       "a boolean at line 5 column 15"},
      {has_header_prefix + "1" + rest,
       "template 'T' is invalid: file-format.has-header: invalid type: integer `1`, expected a "
       "boolean at line 5 column 15"},
      {std::string(kSensorHead) + "file-format:\ndata-mapping: {}\n",
       "template 'T' is invalid: file-format: missing field `has-header` at line 4 column 13"},
      {"", "template '<unknown>' is invalid: missing field `name`"},
      {"# only a comment\n", "template '<unknown>' is invalid: missing field `name`"},
      {"# a comment\nfile-type: CSV\n",
       "template '<unknown>' is invalid: missing field `name` at line 2 column 1"},
      {sensor_with("layer-kind: Wind\n"),
       "template 'T' is invalid: layer-kind: unknown variant `Wind`, expected one of `sensor`, "
       "`wind`, `boundaries` at line 4 column 13"},
      {sensor_with("sensor-type: TDLAS\n"),
       "template 'T' is invalid: sensor-type: unknown variant `TDLAS`, expected `tdlas` or "
       "`sniffer` at line 4 column 14"},
      {sensor_with("name: T\n"), "template 'T' is invalid: duplicate field `name`"},
      {std::string(kSensorHead) + "file-format: [a]\ndata-mapping: {}\n",
       "template 'T' is invalid: file-format: invalid type: sequence, expected struct "
       "WireFileFormat at line 4 column 14"},
      {sensor_with("") + "---\nname: U\n",
       "template 'T' is invalid: deserializing from YAML containing more than one document is "
       "not supported"},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(error_of(c.text), c.message);
  }
}

TEST(TemplateYaml, ValuesOfEachKind) {
  {
    auto t =
        parse_template(sensor_with("layer-kind: !wind\n").replace(0, 0, ""), TemplateSource::User);
    // A wind template without wind columns: reading passed, validation refused.
    ASSERT_FALSE(t);
    // The tag !wind was understood as the layer kind; otherwise the error would be about an
    // unknown variant and not about the columns a wind layer needs.
    EXPECT_NE(t.error().display().find("WIND layer template requires"), std::string::npos);
  }
  // A list cannot stand for an enumeration value, and the message says what form was expected.
  EXPECT_NE(error_of(sensor_with("layer-kind: [a]\n")).find("a YAML tag starting with '!'"),
            std::string::npos);
  // True with a capital is a boolean as well, in contrast to yes.
  auto capital_true = parse_template(std::string(kSensorHead) +
                                         "file-format: { has-header: True }\ndata-mapping:\n"
                                         "  latitude: { header: a }\n  longitude: { header: b }\n",
                                     TemplateSource::User);
  ASSERT_TRUE(capital_true) << capital_true.error().display();
  EXPECT_TRUE(capital_true->file_format.has_header);

  struct PrimaryCase {
    std::string line;
    std::optional<std::string> primary;
  };
  // A bare tilde and an empty value are both null and leave primary_value unset, so the check
  // against data-values does not apply.
  for (const PrimaryCase& c : std::vector<PrimaryCase>{{"primary-value: ~\n", std::nullopt},
                                                       {"primary-value:\n", std::nullopt}}) {
    auto t = parse_template(sensor_with(c.line), TemplateSource::User);
    ASSERT_TRUE(t) << t.error().display();
    EXPECT_EQ(t->primary_value, c.primary);
  }
  // A quoted tilde is a text, so it must name a data value.
  EXPECT_EQ(error_of(sensor_with("primary-value: '~'\n")),
            "template 'T' is invalid: primary-value '~' does not match any data-values entry");
  // Cuts the first 8 characters, "name: T" and its newline, and puts another name line in their
  // place. For the name, a bare tilde is taken as the text "~" and not as null.
  auto tilde_name =
      parse_template("name: ~\n" + std::string(kSensorHead.substr(8)) + std::string(kSensorBody),
                     TemplateSource::User);
  ASSERT_TRUE(tilde_name) << tilde_name.error().display();
  EXPECT_EQ(tilde_name->name, "~");
}

TEST(TemplateYaml, LocalTagsNameEnumerationValues) {
  // Adds the two wind columns, without which a wind template is refused by validation before its
  // tag could be judged.
  const std::string wind_body = std::string(kSensorBody) +
                                "  wind-speed: { header: S }\n  wind-direction: { header: D }\n";
  struct Case {
    std::string text;
    std::string outcome;  // the error, or "layer kind / sensor type"
  };
  // A tag without a value names the variant, with the same spelling rules as plain text: !tdlas is
  // accepted and !TDLAS refused. The first case shows that file-type takes a tag too and that the
  // layer kind defaults to sensor.
  const std::vector<Case> cases = {
      {testing::replaced(sensor_with(""), "file-type: CSV", "file-type: !CSV"), "sensor / -"},
      {sensor_with("sensor-type: !tdlas\n"), "sensor / tdlas"},
      {sensor_with("sensor-type: !TDLAS\n"),
       "template 'T' is invalid: sensor-type: unknown variant `TDLAS`, expected `tdlas` or "
       "`sniffer` at line 4 column 14"},
      {std::string(kSensorHead) + "layer-kind: !wind\n" + wind_body, "wind / -"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_template(c.text, TemplateSource::User);
    // Folds kind and sensor type into one text such as "sensor / tdlas", with "-" for an unset
    // type, so that it can share a column with error texts.
    const std::string outcome =
        parsed ? std::string(parsed->layer_kind == LayerKindHint::Wind ? "wind" : "sensor") + " / " +
                     (parsed->sensor_type ? std::string(as_str(*parsed->sensor_type)) : "-")
               : parsed.error().display();
    EXPECT_EQ(outcome, c.outcome);
  }
}

TEST(TemplateYaml, ListsAndLimits) {
  const std::string head = std::string(kSensorHead) + "file-format: { has-header: true }\n";
  EXPECT_EQ(error_of(head + "data-mapping:\n  latitude: { header: a }\n  longitude: { header: b }\n"
                            "  data-values: { a: 1 }\n"),
            "template 'T' is invalid: data-mapping.data-values: invalid type: map, expected a "
            "sequence at line 8 column 16");
  EXPECT_EQ(error_of(head + "data-mapping:\n  latitude: { header: a }\n  longitude: { header: b }\n"
                            "  data-values:\n    -\n"),
            "template 'T' is invalid: data-mapping.data-values[0]: missing field `header` at "
            "line 9 column 6");

  std::string deep = "name: T\nx: ";  // an unlisted key still reads its value
  // As many brackets are closed as opened, so the text is well formed and depth is the one thing
  // left to refuse.
  for (int i = 0; i < 129; ++i) deep += "[";
  for (int i = 0; i < 129; ++i) deep += "]";
  EXPECT_NE(error_of(deep).find("recursion limit exceeded"), std::string::npos);

  // Twelve lists, a0 to a11, where each after the first holds ten aliases of the one before. Fully
  // expanded, a11 would have 10 to the power of 12 elements from a text of a few hundred bytes.
  std::string bomb = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 12; ++i) {
    const std::string prev = "*a" + std::to_string(i - 1);
    bomb += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [" + prev;
    for (int j = 0; j < 9; ++j) bomb += ", " + prev;
    bomb += "]\n";
  }
  // A complete template follows, so the refusal must come from the aliases and not from absent
  // fields.
  bomb += std::string(kSensorHead) + std::string(kSensorBody);
  const auto start = testing::thread_cpu_now();
  auto parsed = parse_template(bomb, TemplateSource::User);
  const auto elapsed = testing::thread_cpu_now() - start;
  // Being refused is not enough: it has to happen before the aliases are expanded, and the time
  // limit is what shows that.
  EXPECT_FALSE(parsed);
  EXPECT_LT(elapsed, std::chrono::milliseconds(500));
}

TEST(TemplateYaml, UnlistedKeysAreKeptAsideOrSkipped) {
  // The top level keeps unlisted keys, so a repeated one is a duplicate and a tagged value cannot
  // be stored. Inside row-filter and skip-lines-to, unlisted keys are skipped, and the repeated
  // "why" does no harm.
  const std::vector<TextCase> cases = {
      {sensor_with("description: a\ndescription: a\n"),
       "template 'T' is invalid: duplicate entry with key \"description\""},
      {sensor_with("note: !x 1\n"),
       "template 'T' is invalid: note: untagged and internally tagged enums do not support enum "
       "input at line 4 column 7"},
      {sensor_with("row-filter: { header: S, allowed-values: [1], why: a, why: b }\n"), "<parsed>"},
      {sensor_with("skip-lines-to: { match-regex: a, why: a, why: b }\n"), "<parsed>"},
      {sensor_with("description: [a, { b: 1 }]\n"), "<parsed>"},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(error_of(c.text), c.message);
  }
  // Decodes to the wire struct without validation, to look at the kept keys themselves. The top
  // level and data-mapping have separate stores, so a key at the top must not appear in the nested
  // one.
  auto wire = yaml::decode<WireTemplate>(sensor_with("description: hello\n"));
  ASSERT_TRUE(wire) << wire.error().display();
  EXPECT_EQ(json::to_text(wire->extra), R"j({"description":"hello"})j");
  EXPECT_EQ(json::to_text(wire->data_mapping.extra), "{}");
}

// The name in an error comes from a scan of lines, not from parsed YAML, so it is available even
// when the YAML is broken. This explains results that differ from YAML: "x # note" keeps its
// comment, and an indented name counts when it comes first.
TEST(TemplateNameScan, ErrorsAreNamedAfterTheFirstNameLine) {
  const std::vector<TextCase> cases = {
      {"name: \"Quoted\"\nfile-type: [", "template 'Quoted' is invalid: "},
      {"file-type: CSV\n", "template '<unknown>' is invalid: "},
      {"name: ''\nfile-type: CSV\n", "template '' is invalid: "},
      {"name: x # note\nfile-type: CSV\n", "template 'x # note' is invalid: "},
      {"a:\n  name: inner\r\nname: outer\n", "template 'inner' is invalid: "},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_TRUE(error_of(c.text).starts_with(c.message)) << error_of(c.text);
  }
  // Trims Unicode spaces, not just ASCII ones, on both sides, and removes both layers of quotes
  // around N.
  EXPECT_EQ(scan_template_name("\u3000 name: \u00a0'\"N\"' \u2003\n"), "N");
}

TEST(TemplateValidation, RulesApplyInOrder) {
  // Stops just before data-mapping, so each case can supply its own columns or put a sensor-type
  // line first.
  const std::string wind_head =
      "name: T\nfile-type: CSV\nmatch-regex: a\nlayer-kind: wind\n"
      "file-format: { has-header: true }\n";
  const std::string lat_lon = "  latitude: { header: a }\n  longitude: { header: b }\n";
  // Some cases break two rules at once to fix the order. TSV with an empty data-mapping reports
  // the file type, not the latitude; a wind template with a sensor type and no wind direction
  // reports the columns first. Names compare with case: gas:methane does not match GAS:Methane,
  // and lowercase csv is not CSV. A boundaries template may carry dates, altitudes and data
  // values.
  const std::vector<TextCase> cases = {
      {"name: T\nfile-type: csv\nmatch-regex: a\nfile-format: { has-header: true }\n"
       "data-mapping:\n" +
           lat_lon,
       "unsupported file-type for template 'T': \"non-CSV\" (v1 supports CSV only)"},
      {"name: T\nfile-type: TSV\nmatch-regex: a\nfile-format: { has-header: true }\n"
       "data-mapping: {}\n",
       "unsupported file-type for template 'T': \"non-CSV\" (v1 supports CSV only)"},
      {std::string(kSensorHead) + "file-format: { has-header: true }\ndata-mapping:\n  latitude:\n",
       "template 'T' is missing a required field: data-mapping.latitude"},
      {std::string(kSensorHead) + "file-format: { has-header: true }\ndata-mapping:\n"
                                  "  latitude: { header: a }\n",
       "template 'T' is missing a required field: data-mapping.longitude"},
      {wind_head + "sensor-type: tdlas\ndata-mapping:\n" + lat_lon +
           "  wind-speed: { header: s }\n",
       "template 'T' is invalid: WIND layer template requires data-mapping.wind-speed and "
       "data-mapping.wind-direction"},
      {wind_head + "sensor-type: tdlas\ndata-mapping:\n" + lat_lon +
           "  wind-speed: { header: s }\n  wind-direction: { header: d }\n",
       "template 'T' is invalid: sensor-type is only valid on SENSOR templates"},
      {sensor_with("layer-kind: boundaries\nsensor-type: sniffer\n"),
       "template 'T' is invalid: sensor-type is only valid on SENSOR templates"},
      {sensor_with("primary-value: gas:methane\n") + "  data-values:\n    - header: GAS:Methane\n",
       "template 'T' is invalid: primary-value 'gas:methane' does not match any data-values "
       "entry"},
      {sensor_with("primary-value: gas:methane\n"),
       "template 'T' is invalid: primary-value 'gas:methane' does not match any data-values "
       "entry"},
      {sensor_with("layer-kind: boundaries\n") +
           "  date: { header: d }\n  altitude: { header: h }\n"
           "  data-values:\n    - { header: v, semantic: METHANE, units: ppm }\n",
       "<parsed>"},
      {sensor_with("primary-value: GAS:Methane\n") + "  data-values:\n    - header: GAS:Methane\n",
       "<parsed>"},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(error_of(c.text), c.message);
  }
}

TEST(TemplateSeparators, CheckSingleChar) {
  struct Case {
    std::string value;
    std::optional<char32_t> accepted;
    std::string message;
  };
  // A character is a code point, not a byte: U+00E9 takes two bytes in UTF-8 and is accepted.
  // Messages show control characters escaped, and an empty value has its own wording. In the
  // fourth value the hex escape ends before the x, which is no hex digit, so it has two
  // characters.
  const std::vector<Case> cases = {
      {";;", std::nullopt,
       "template 'T' is invalid: file-format.separator must be a single character (got \";;\")"},
      {"", std::nullopt,
       "template 'T' is invalid: file-format.separator must be a single character (got empty "
       "string)"},
      {"a\tb", std::nullopt,
       "template 'T' is invalid: file-format.separator must be a single character (got "
       "\"a\\tb\")"},
      {"\x01x", std::nullopt,
       "template 'T' is invalid: file-format.separator must be a single character (got "
       "\"\\u{1}x\")"},
      {"\t", U'\t', ""},
      {"\u00e9", U'\u00e9', ""},
      {";", U';', ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // The template name and the field name are passed in so that the message can cite them.
    auto got = check_single_char(c.value, "T", "file-format.separator");
    if (c.accepted) {
      ASSERT_TRUE(got) << got.error().display();
      EXPECT_EQ(*got, *c.accepted);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().display(), c.message);
    }
  }
  // Moves the comma to the decimal separator and the semicolon to the columns. The comment prefix
  // is a text of any length, here two characters, and does not go by the single-character rule.
  auto comma_decimal = parse_template(
      std::string(kSensorHead) +
          "file-format: { has-header: true, decimal-separator: ',', "
          "separator: ';', comment-prefix: '//' }\ndata-mapping:\n  latitude: { header: a }\n"
          "  longitude: { header: b }\n",
      TemplateSource::User);
  ASSERT_TRUE(comma_decimal) << comma_decimal.error().display();
  EXPECT_EQ(comma_decimal->file_format.decimal_separator, U',');
  EXPECT_EQ(comma_decimal->file_format.comment_prefix, "//");
}

TEST(TemplateRowFilter, EntriesBecomeCanonicalTexts) {
  // Leaves the value list to the caller, so an empty text makes allowed-values null instead of an
  // empty list.
  const auto with_filter = [](std::string_view values) {
    return sensor_with("row-filter:\n  header: S\n  allowed-values: " + std::string(values) + "\n");
  };
  auto numbers =
      parse_template(with_filter("[0, 1, '0', 1.50, 2.0, -3, 0x1F, 0o17, 007, .inf, -.inf, .nan]"),
                     TemplateSource::User);
  ASSERT_TRUE(numbers) << numbers.error().display();
  ASSERT_TRUE(numbers->row_filter);
  EXPECT_EQ(numbers->row_filter->header, "S");
  // The entries map one to one and in order, and the repeated "0" is kept. Numbers are rewritten:
  // 1.50 becomes "1.5", 0x1F becomes "31" and 0o17 becomes "15". A float stays a float, so 2.0
  // does not turn into "2", and 007 keeps its zeros.
  EXPECT_EQ(numbers->row_filter->allowed_values,
            (std::vector<std::string>{"0", "1", "0", "1.5", "2.0", "-3", "31", "15", "007", ".inf",
                                      "-.inf", ".nan"}));

  // A null list is refused like an empty one, since a filter with no allowed values would let no
  // row through. The message quotes the offending entry, even when a good one precedes it, as in
  // the case with 'a'.
  const std::vector<TextCase> refused = {
      {with_filter("[]"), "template 'T' is invalid: row-filter.allowed-values must not be empty"},
      {with_filter(""), "template 'T' is invalid: row-filter.allowed-values must not be empty"},
      {with_filter("[true]"),
       "template 'T' is invalid: row-filter.allowed-values entries must be strings or numbers "
       "(got Bool(true))"},
      {with_filter("[~, 1]"),
       "template 'T' is invalid: row-filter.allowed-values entries must be strings or numbers "
       "(got Null)"},
      // A tagged entry is no plain number or string, whatever it holds.
      {with_filter("[!t 1]"),
       "template 'T' is invalid: row-filter.allowed-values entries must be strings or numbers "
       "(got Tagged(!t, 1))"},
      {with_filter("['a', !t ~]"),
       "template 'T' is invalid: row-filter.allowed-values entries must be strings or numbers "
       "(got Tagged(!t, Null))"},
      {with_filter("[[!t 1]]"),
       "template 'T' is invalid: row-filter.allowed-values entries must be strings or numbers "
       "(got Sequence([1]))"},
  };
  for (const TextCase& c : refused) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(error_of(c.text), c.message);
  }
  // For a nested list without tags, just the beginning is compared, up to the opening of the
  // quoted sequence.
  EXPECT_TRUE(error_of(with_filter("[[1]]"))
                  .starts_with("template 'T' is invalid: row-filter.allowed-values entries must be "
                               "strings or numbers "
                               "(got Sequence("));
}

TEST(TemplateRegex, CompileErrorsAndSafety) {
  // Single quotes keep backslashes as they are in YAML, so the pattern reaches the regex compiler
  // unchanged. A pattern containing a single quote would need it doubled.
  const auto with_regex = [](std::string_view pattern) {
    return "name: T\nfile-type: CSV\nmatch-regex: '" + std::string(pattern) + "'\n" +
           std::string(kSensorBody);
  };
  EXPECT_EQ(error_of(with_regex("(")), "invalid regex in template 'T': missing ): (");
  // A short pattern can compile to a huge program: a Unicode letter class repeated 1000 times
  // passes the limit of 10 MiB (10 x 1024 x 1024 bytes).
  EXPECT_EQ(error_of(with_regex("\\pL{1000}")),
            "invalid regex in template 'T': Compiled regex exceeds size limit of 10485760 "
            "bytes.");
  // Lookahead and backreferences are refused at compile time; engines that match in linear time do
  // not offer them.
  for (const char* refused : {"(?=a)", "(a)\\1"}) {
    EXPECT_TRUE(error_of(with_regex(refused)).starts_with("invalid regex in template 'T': "))
        << refused;
  }
  // The skip-lines-to pattern is not compiled while parsing, so a parsed template does not promise
  // that this pattern is valid.
  EXPECT_EQ(error_of(sensor_with("skip-lines-to: { match-regex: '(' }\n")), "<parsed>");

  // A backtracking engine would try exponentially many ways to split the run of a's before giving
  // up at the final b. The bound of half a second on a million characters holds the search to
  // roughly linear work.
  auto nested = MatchRegex::compile("(a+)+$");
  ASSERT_TRUE(nested);
  const std::string line = std::string(1'000'000, 'a') + "b";
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(nested->search(line));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
}

TEST(TemplateRegex, SearchIsLeftmostFirstAndUnicodeAware) {
  struct Case {
    std::string pattern;
    std::string text;
    std::optional<MatchSpan> span;
  };
  // Spans are byte offsets with an exclusive end. In "xab" the first alternative wins over the
  // longer one, giving 1 to 2. Two Arabic-Indic digits take two bytes each, so they span 1 to 5,
  // and a no-break space counts as whitespace. A dot does not match a newline, case matters, and
  // text between \Q and \E is literal.
  const std::vector<Case> cases = {
      {"a|ab", "xab", MatchSpan{1, 2}},
      {"\\d+", "x\u0663\u0664", MatchSpan{1, 5}},  // Arabic-Indic digits
      {"^\\w+$", "\u00e9t\u00e9", MatchSpan{0, 5}},
      {"[\\w]+", "-\u00e9-", MatchSpan{1, 3}},
      {"\\s", "a\u00a0b", MatchSpan{1, 3}},
      {"\\S+", "\u00a0ab", MatchSpan{2, 4}},
      {"a.b", "a\nb", std::nullopt},
      {"ABC", "abc", std::nullopt},
      {"\\Q\\d\\E", "\\d", MatchSpan{0, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    auto re = MatchRegex::compile(c.pattern);
    ASSERT_TRUE(re) << re.error();
    EXPECT_EQ(re->search(c.text), c.span);
  }
}

}  // namespace
}  // namespace korv

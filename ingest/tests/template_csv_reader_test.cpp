/*
 * Runs small CSV files through the template reader and compares the resulting rows and the full
 * error texts. A case usually writes its contents to a temporary file, opens it with a built-in or
 * hand-made template, and pulls rows until the reader returns a null row or an error; read_all
 * does this and gathers both into one outcome. Opening problems are setup or io errors, while
 * problems met later name the path and the record. The process runs under a foreign time zone and,
 * if one is installed, a comma-decimal locale.
 */
#include "ingest/template_csv_reader.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "core/json_write.hpp"
#include "ingest/number_syntax.hpp"
#include "ingest/template_listing.hpp"
#include "testsupport/testsupport.hpp"

namespace korv {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// The built-in templates are looked up by exact name, so these strings must change together with
// the names in the built-in list.
constexpr std::string_view kFalconPlus = "Pergam Falcon Plus (position CSV)";
constexpr std::string_view kFalconG = "Pergam Falcon G1/G2 (position CSV)";
constexpr std::string_view kE2 = "E2 anemometer (tripod CSV)";
// Same column order as the cells that falcon_row writes; the two have to be kept in step.
constexpr std::string_view kFalconHeader =
    "Date,Time,Pitch,Roll,Heading,Latitude,Longitude,Altitude,Velocity,GAS:Methane";

// No result may depend on the machine's zone or locale.
struct ForeignZoneAndLocale : ::testing::Environment {
  // Runs once before the first test. The tzset call makes the C library pick up the new TZ value;
  // a reader that used local time would then be off by hours from the UTC numbers expected below.
  void SetUp() override {
    ::setenv("TZ", "America/New_York", 1);
    ::tzset();
    // The first installed locale wins. German and French write a decimal comma, so a number parser
    // that followed the locale would stop at the point in 48.5. With none of them installed the
    // locale stays as it was and the tests still run.
    for (const char* name : {"de_DE.UTF-8", "fr_FR.UTF-8", "de_DE", "fr_FR"}) {
      if (std::setlocale(LC_ALL, name) != nullptr) break;
    }
  }
};
// The variable exists for its initializer, which registers the environment before main runs the
// tests. GoogleTest takes ownership of the object and deletes it, so nothing here may.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new ForeignZoneAndLocale);

// Returns a copy, so a test can alter the template without touching other tests. An unknown name
// records a failure but does not stop the test, which goes on with an empty template.
Template builtin(std::string_view name) {
  auto all = builtin_templates();
  for (Template& t : *all) {
    if (t.name == name) return t;
  }
  ADD_FAILURE() << "no template " << name;
  return {};
}

// A wind template of two columns, for the cases that build their own.
Template small_sensor_template() {
  // The layer kind keeps its default, under which rows come out as sensor points. With just the
  // position mapped, other columns such as "Zeta" end up in the extras.
  Template t;
  t.name = "Small";
  t.data_mapping.latitude.header = "lat";
  t.data_mapping.longitude.header = "lon";
  return t;
}

// Rows read before a failure are kept next to the error, so a test can check both how far the
// reader came and why it stopped.
struct ReadOutcome {
  std::vector<LayerRow> rows;
  std::string error;  // empty when the file ended normally
  // Stays true when no row fails, so it can be checked for every case; it turns false only when
  // the reader yields something after an error.
  bool ended_after_error = true;
};

// Drives the reader the way a caller must: open once, then ask for rows until a null row or an
// error.
ReadOutcome read_all(const fs::path& path, const Template& tmpl) {
  ReadOutcome outcome;
  auto reader = open_template_csv(path, tmpl);
  if (!reader) {
    // A failed opening lands in the same field as a failed row; the message start, such as "ingest
    // setup error", tells them apart.
    outcome.error = reader.error().display();
    return outcome;
  }
  while (true) {
    auto row = next_template_row(*reader);
    if (!row) {
      outcome.error = row.error().display();
      // Asks once more after the failure: the reader must now report the end, not resume with the
      // next record or repeat the error.
      auto after = next_template_row(*reader);
      outcome.ended_after_error = after && *after == nullptr;
      return outcome;
    }
    // A null pointer inside a successful result is the normal end of the file.
    if (*row == nullptr) return outcome;
    // The row is copied because the outcome outlives the reader, which is destroyed when this
    // function returns.
    outcome.rows.push_back(**row);
  }
}

// Throws if the row holds a wind sample, so a row of the wrong kind fails the test instead of
// being misread.
const SensorPointRecord& sensor(const LayerRow& row) { return std::get<SensorPointRecord>(row); }

// GoogleTest builds a new fixture for each test, so tests do not see one another's files. Within
// one test, read reuses the same file name and each case overwrites the previous one, which keeps
// the path in the expected errors constant.
class TemplateCsvTest : public ::testing::Test {
 protected:
  fs::path file(std::string_view contents, std::string_view name = "survey.csv") {
    const fs::path path = dir_ / name;
    write_file(path, contents);
    return path;
  }
  ReadOutcome read(std::string_view contents, const Template& tmpl) {
    return read_all(file(contents), tmpl);
  }
  std::string path_text(std::string_view name = "survey.csv") const {
    return (dir_ / name).string();
  }
  TempDir dir_;
};

// Varies only the two cells that decide whether a row is kept, the latitude and the gas value.
// Both are passed as text so that empty or malformed cells can be written.
std::string falcon_row(std::string_view lat, std::string_view value = "55.5") {
  return "2024/03/05,12:00:01.250,1.5,-0.5,180.0," + std::string(lat) + ",11.5,500.1,12.3," +
         std::string(value) + "\n";
}

// These files have a header at most, so the errors must come from opening alone, before a data row
// is asked for.
TEST_F(TemplateCsvTest, OpeningResolvesColumnsOrFailsWithTheSetupText) {
  const Template plus = builtin(kFalconPlus);
  const std::string not_found =
      "ingest setup error: header 'Latitude' not found in CSV (template '" + std::string(kFalconPlus) +
      "')";
  struct Case {
    std::string contents;
    Template tmpl;
    std::string error;
  };
  Template no_header = plus;
  no_header.file_format.has_header = false;
  // Header names are matched exactly: a lower-case l or a leading space is enough to miss
  // Latitude. An empty file fails in the same way, as a header without that column. The Falcon G
  // header lacks both Heading and GAS:Status, and the row-filter column is the one reported.
  const Case cases[] = {
      {"Date,Time,Pitch,Roll,Heading,latitude,Longitude,Altitude,Velocity,GAS:Methane\n", plus,
       not_found},
      {"Date,Time,Pitch,Roll,Heading, Latitude,Longitude,Altitude,Velocity,GAS:Methane\n", plus,
       not_found},
      {"Date,Time,Pitch,Roll,Heading,Latitude,Longitude,Altitude,Velocity\n", plus,
       "ingest setup error: primary-value 'GAS:Methane' not found in CSV (template '" +
           std::string(kFalconPlus) + "')"},
      {"Date,Time,Pitch,Roll,Yaw,Latitude,Longitude,Altitude,Velocity,GAS:Methane\n",
       builtin(kFalconG),
       "ingest setup error: row-filter header 'GAS:Status' not found in CSV (template '" +
           std::string(kFalconG) + "')"},
      {std::string(kFalconHeader) + "\n", no_header,
       "ingest setup error: templates without a header row are not supported in v1"},
      {"", plus, not_found},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read(c.contents, c.tmpl).error, c.error) << c.contents;
  }
  // A missing file is reported with the system's text and number, without the setup prefix.
  EXPECT_EQ(read_all(dir_ / "missing.csv", plus).error,
            "io: No such file or directory (os error 2)");
}

TEST_F(TemplateCsvTest, RepeatedBomAndAltTtfHeadersResolve) {
  // Latitude appears twice, first directly behind the byte order mark. The mark must not become
  // part of the name, or the extras key below would differ.
  const std::string header =
      "\xEF\xBB\xBF" "Latitude,Date,Time,Pitch,Roll,Heading,Latitude,Longitude,Altitude,Velocity,"
      "ALT:Altitude,GAS:Methane\n";
  const std::string row = "1.0,2024/03/05,12:00:00.000,1,2,3,48.5,11.5,500,12,498.5,7\n";
  const ReadOutcome outcome = read(header + row, builtin(kFalconPlus));
  ASSERT_EQ(outcome.error, "");
  ASSERT_EQ(outcome.rows.size(), 1u);
  const SensorPointRecord& point = sensor(outcome.rows[0]);
  // The later of the two Latitude columns fills the position; the first one, holding 1.0, is kept
  // as an extra.
  EXPECT_EQ(point.lat, 48.5);
  EXPECT_EQ(point.alt_ttf, 498.5);
  EXPECT_EQ(point.extras, R"({"Latitude":1.0})");

  // ALT:Altitude fills alt_ttf under every sensor template, mapped or not.
  Template small = small_sensor_template();
  const ReadOutcome plain = read("lat,lon,ALT:Altitude\n1,2,3\n", small);
  ASSERT_EQ(plain.rows.size(), 1u);
  EXPECT_EQ(sensor(plain.rows[0]).alt_ttf, 3.0);
  // A column used for alt_ttf is not repeated among the extras, and with nothing left they are
  // unset instead of an empty object.
  EXPECT_EQ(sensor(plain.rows[0]).extras, std::nullopt);
}

// Skipping, filtering and the number in error messages are tested together because skipped and
// filtered records must still count.
TEST_F(TemplateCsvTest, SkippingFilteringAndTheRecordCounter) {
  Template small = small_sensor_template();
  Template skip_never = small;
  // The flag says whether the matching record itself is skipped as well. If nothing matches, the
  // whole file is skipped and it ends without rows or an error.
  skip_never.skip_lines_to = SkipLinesTo{"^never", true};
  Template skip_keep = small;
  skip_keep.skip_lines_to = SkipLinesTo{"^lat2", false};
  Template semicolon = small;
  semicolon.file_format.separator = U';';
  // The pattern is tested against the fields joined by commas, whatever the file's separator, so
  // "^a,b" matches the line a;b;c.
  semicolon.skip_lines_to = SkipLinesTo{"^a,b", true};
  Template filtered = small;
  // Cells are trimmed and then compared as text: " 1 " passes, while "1.0" does not although it is
  // the same number.
  filtered.row_filter = RowFilter{"s", {"0", "1"}};

  struct Case {
    std::string name;
    Template tmpl;
    std::string contents;
    std::vector<double> lats;
    std::string error_tail;  // after "ingest error at {path}:"
  };
  // The number in an error counts records, with the header as 1. In the empty-lines case x stands
  // on the sixth line of the file but is the third record, hence 3. A quoted line break does not
  // add one either, and its cell "1\n" still reads as 1 once trimmed.
  const Case cases[] = {
      {"never-matching skip", skip_never, "lat,lon\n1,1\n2,2\n", {}, ""},
      {"matched record kept", skip_keep, "lat,lon\n9,9\nlat2,x\n", {}, "3: latitude not a number: lat2 (invalid float literal)"},
      {"semicolons joined by commas", semicolon, "lat;lon\n5;5\na;b;c\n7;7\n", {7}, ""},
      {"filter", filtered, "lat,lon,s\n1,1, 1 \n2,2,2\n3,3,\n4,4,1.0\n5,5,0\n", {1, 5}, ""},
      {"counter counts filtered records", filtered, "lat,lon,s\n1,1,2\n2,2,2\nx,2,1\n", {},
       "4: latitude not a number: x (invalid float literal)"},
      {"empty lines do not count", small, "lat,lon\n\n1,1\n\r\n\nx,1\n", {1},
       "3: latitude not a number: x (invalid float literal)"},
      {"quoted line break is one record", small, "lat,lon\n\"1\n\",1\nx,1\n", {1},
       "3: latitude not a number: x (invalid float literal)"},
      {"CRLF", small, "lat,lon\r\n1,1\r\n2,2\r\n", {1, 2}, ""},
      {"lone CR", small, "lat,lon\r1,1\r2,2\r", {1, 2}, ""},
      {"LF", small, "lat,lon\n1,1\n2,2", {1, 2}, ""},
  };
  for (const Case& c : cases) {
    const ReadOutcome outcome = read(c.contents, c.tmpl);
    std::vector<double> lats;
    for (const LayerRow& row : outcome.rows) lats.push_back(sensor(row).lat);
    EXPECT_EQ(lats, c.lats) << c.name;
    const std::string error =
        c.error_tail.empty() ? "" : "ingest error at " + path_text() + ":" + c.error_tail;
    EXPECT_EQ(outcome.error, error) << c.name;
  }
}

TEST_F(TemplateCsvTest, TheE2UnitRowIsSkippedAndWindRowsCarryHeight) {
  const ReadOutcome outcome =
      read_all(testing::fixture_path("e2_tripod.csv"), builtin(kE2));
  ASSERT_EQ(outcome.error, "");
  ASSERT_EQ(outcome.rows.size(), 2u);
  const auto& first = std::get<WindSampleRecord>(outcome.rows[0]);
  // The timestamp is 12:00:00 UTC on 5 March 2024; the second sample follows 10000 ms later.
  EXPECT_EQ(first, (WindSampleRecord{48.1, 11.5, 1709640000000, 3.5, 270.0, 10.0, std::nullopt}));
  EXPECT_EQ(std::get<WindSampleRecord>(outcome.rows[1]).ts_ms, 1709640010000);

  // The first measurement is line 3.
  const std::string bad =
      "tripod_id,latitude,longitude,height,UTC_timestamp,wind_speed,wind_direction\n"
      "char,deg,deg,m,utc,m/s,deg\nT1,48.1,11.5,10,2024-03-05 12:00:00,x,270\n";
  // The header is record 1 and the skipped unit row is record 2, so the first measurement is
  // reported as 3.
  EXPECT_EQ(read(bad, builtin(kE2)).error,
            "ingest error at " + path_text() + ":3: wind-speed not a number: x (invalid float literal)");
}

// A bad position stops the file, since a point in the wrong place is worse than none, while a
// missing gas value only drops its row and the other columns merely lose their value.
TEST_F(TemplateCsvTest, SensorValuesStrictPositionLenientRest) {
  const std::string header = std::string(kFalconHeader) + "\n";
  const std::string at2 = "ingest error at " + path_text() + ":2: ";
  struct Case {
    std::string row;
    std::size_t rows;
    std::string error;
  };
  // An empty latitude drops the row quietly, but text, nan, inf and the overflowing 1e400 are
  // errors. For the gas value, "n/a" and inf just drop the row. Spaces around a number are
  // allowed.
  const Case cases[] = {
      {falcon_row(""), 0, ""},
      {falcon_row("abc"), 0, at2 + "latitude not a number: abc (invalid float literal)"},
      {falcon_row("nan"), 0, at2 + "latitude not a number: nan (invalid float literal)"},
      {falcon_row("inf"), 0, at2 + "latitude not a number: inf (invalid float literal)"},
      {falcon_row("-Infinity"), 0, at2 + "latitude not a number: -Infinity (invalid float literal)"},
      {falcon_row("1e400"), 0, at2 + "latitude not a number: 1e400 (invalid float literal)"},
      {falcon_row(" 48.5 "), 1, ""},
      {falcon_row("48.5", ""), 0, ""},
      {falcon_row("48.5", "n/a"), 0, ""},
      {falcon_row("48.5", "inf"), 0, ""},
      {"2024/03/05,12:00:01.250,1.5\n", 0, ""},  // short: the position reads empty
  };
  for (const Case& c : cases) {
    const ReadOutcome outcome = read(header + c.row, builtin(kFalconPlus));
    EXPECT_EQ(outcome.rows.size(), c.rows) << c.row;
    EXPECT_EQ(outcome.error, c.error) << c.row;
    EXPECT_TRUE(outcome.ended_after_error) << c.row;
  }

  const ReadOutcome lenient =
      read(header + "2024/03/05,12:00:01.250,n/a,inf, ,48.5,11.5,n/a,12.3,55.5\n",
           builtin(kFalconPlus));
  ASSERT_EQ(lenient.rows.size(), 1u);
  const SensorPointRecord& point = sensor(lenient.rows[0]);
  EXPECT_EQ(point.pitch, std::nullopt);
  // Infinity is kept in an optional column, unlike in the latitude; only cells that do not read as
  // a number become unset.
  EXPECT_EQ(point.roll, std::numeric_limits<double>::infinity());
  EXPECT_EQ(point.heading, std::nullopt);
  EXPECT_EQ(point.altitude, std::nullopt);
  EXPECT_EQ(point.ground_speed, 12.3);
  EXPECT_EQ(point.value, 55.5);
  // Date and time cells are joined into one UTC value: midnight is 1709596800000, and 12:00:01.250
  // adds 43201250 ms.
  EXPECT_EQ(point.ts_ms, 1709640001250);
}

TEST_F(TemplateCsvTest, ExtrasAreSortedTypedAndLastNonEmptyWins) {
  Template small = small_sensor_template();
  const ReadOutcome outcome = read(
      "lat,lon,Zeta,alpha,Beta,Gamma,Delta,Eps,Dup,Dup,Dup\n"
      "1,2,12,abc,1e3, 5,inf,,first,second,\n"
      "1,2,,,,,,,,,\n",
      small);
  ASSERT_EQ(outcome.rows.size(), 2u);
  // Keys sort by byte value, so upper-case Zeta comes before lower-case alpha. The space keeps "
  // 5" a string, and inf is one because JSON has no infinity. Eps is empty and left out, and Dup
  // takes "second" because its third cell is empty.
  EXPECT_EQ(sensor(outcome.rows[0]).extras,
            R"({"Beta":1000.0,"Delta":"inf","Dup":"second","Gamma":" 5","Zeta":12.0,"alpha":"abc"})");
  EXPECT_EQ(sensor(outcome.rows[1]).extras, std::nullopt);
}

// Extras are written straight from their cells: every shape of number and
// text must come out as the JSON writer writes its value.
TEST_F(TemplateCsvTest, ExtrasTakeTheJsonWritersNumberAndStringForms) {
  // Covers plain decimals up to 15 digits, longer ones, exponents, values that overflow or are not
  // finite, and text that needs JSON escapes.
  const std::vector<std::string> cells = {
      "0012.3400", "-0",         "+.5",      "5.",        "0.00001",   "0.0000001",
      "-0.000000000012345", "123456789012345", "1234567890123456", "0.1e1", "1E-7",
      "1e22",      "-2.5e-300",  "nan",      "-Infinity", "1e400",     "say \"hi\"",
      "back\\slash", "tab\there", "ctrl\x01", "\xC3\xA9t\xC3\xA9", "/", "1.2.3"};
  std::string header = "lat,lon";
  std::string row = "1,2";
  std::vector<std::pair<std::string, std::string>> expected;  // key, cell
  for (std::size_t i = 0; i < cells.size(); ++i) {
    // The padding makes k02 sort before k10. Extras are sorted by key, so the expected text can
    // then be put together in column order.
    const std::string key = (i < 10 ? "k0" : "k") + std::to_string(i);
    header += "," + key;
    const bool quote = cells[i].find_first_of(",\"") != std::string::npos;
    std::string quoted = cells[i];
    // Doubles each quote as CSV requires: say "hi" becomes "say ""hi""". Stepping by two passes
    // over the inserted quote and the original; a step of one would find the same quote forever.
    for (std::size_t at = 0; quote && (at = quoted.find('"', at)) != std::string::npos; at += 2) {
      quoted.insert(at, 1, '"');
    }
    row += "," + (quote ? "\"" + quoted + "\"" : quoted);
    expected.emplace_back(key, cells[i]);
  }
  const ReadOutcome outcome = read(header + "\n" + row + "\n", small_sensor_template());
  ASSERT_EQ(outcome.rows.size(), 1u) << outcome.error;
  const NumberSyntax numbers;
  std::string json_text = "{";
  for (const auto& [key, cell] : expected) {
    if (json_text.size() > 1) json_text += ',';
    json::append_string(json_text, key);
    json_text += ':';
    // Cells without a finite value, such as nan, 1e400 or 1.2.3, are expected as strings with
    // their original text.
    const std::optional<double> number = numbers.parse_finite(cell);
    if (number) {
      json::append_f64(json_text, *number);
    } else {
      json::append_string(json_text, cell);
    }
  }
  json_text += '}';
  EXPECT_EQ(sensor(outcome.rows[0]).extras, json_text);
}

TEST(TranslateDateFormat, TurnsTemplatePatternsIntoDirectives) {
  // A percent sign in quoted text is doubled, because a single one would start a directive. Two
  // apostrophes stand for one, inside or outside quotes. Letters without a translation, such as yy
  // or hh, are copied as they are, and the point in .SSS becomes part of its directive while fff
  // has none.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"yyyy/MM/dd", "%Y/%m/%d"},
      {"HH:mm:ss.SSS", "%H:%M:%S%.3f"},
      {"yyyy-MM-dd HH:mm:ss", "%Y-%m-%d %H:%M:%S"},
      {"dd.MM.yyyy 'at' HH:mm", "%d.%m.%Y at %H:%M"},
      {"", ""},
      {"'it''s %'", "it's %%"},
      {"''yy hh a fff", "'yy hh a %3f"},
  };
  for (const auto& [pattern, expected] : cases) {
    EXPECT_EQ(translate_date_format(pattern), expected) << pattern;
  }
}

// A column left unmapped still exists in the test files, which shows that the reader ignores its
// contents for the timestamp. A missing format is different: the column is mapped and read with
// the reader's default pattern.
Template dated_template(std::optional<std::string> date_format,
                        std::optional<std::string> time_format, bool map_date = true,
                        bool map_time = true) {
  Template t = small_sensor_template();
  if (map_date) t.data_mapping.date = ColumnRef{"d", std::move(date_format)};
  if (map_time) t.data_mapping.time = ColumnRef{"t", std::move(time_format)};
  return t;
}

TEST_F(TemplateCsvTest, DatesAndTimesGiveUtcMillisecondsOrTheirReason) {
  const Template slash = dated_template("yyyy/MM/dd", "HH:mm:ss.SSS");
  struct Case {
    Template tmpl;
    std::string date;
    std::string time;
    std::optional<std::int64_t> ts_ms;
    std::string error;  // after "ingest error at {path}:2: "
  };
  // A date alone means midnight UTC, so 1969/12/31 gives minus one day, -86400000, but a time
  // alone gives no timestamp. A date pattern that includes hours makes the time column irrelevant,
  // even when it holds garbage. Fractions may be missing altogether, yet once a point is present
  // exactly three digits are needed: .25 ends too early and .2500 leaves trailing input.
  const Case cases[] = {
      {slash, "2024/03/05", "12:00:01.250", 1709640001250, ""},
      {slash, "2024/03/05", "12:00:01", 1709640001000, ""},
      {slash, "2024/03/05", "", 1709596800000, ""},
      {slash, "1969/12/31", "", -86400000, ""},
      {slash, "", "12:00:01", std::nullopt, ""},
      {dated_template("yyyy-MM-dd HH:mm:ss", "HH:mm"), "2024-03-05 12:00:01", "garbage",
       1709640001000, ""},
      {dated_template(std::nullopt, std::nullopt), "2024-03-05", "12:00:01", 1709640001000, ""},
      {dated_template("yyyy/MM/dd", std::nullopt, true, false), "2024/03/05", "x", 1709596800000, ""},
      {dated_template(std::nullopt, "HH:mm", false, true), "x", "12:00", std::nullopt, ""},
      {dated_template(std::nullopt, std::nullopt, false, false), "x", "x", std::nullopt, ""},
      {slash, "2024/13/05", "", std::nullopt, "parse date '2024/13/05': input is out of range"},
      {slash, "2024/02/30", "", std::nullopt, "parse date '2024/02/30': input is out of range"},
      {slash, "2024/03", "", std::nullopt, "parse date '2024/03': premature end of input"},
      {slash, "2024/03/05x", "", std::nullopt, "parse date '2024/03/05x': trailing input"},
      {slash, "x", "", std::nullopt, "parse date 'x': input contains invalid characters"},
      {dated_template("yyyy/MM", std::nullopt), "2024/03", "", std::nullopt,
       "parse date '2024/03': input is not enough for unique date and time"},
      {dated_template("yyyy yyyy", std::nullopt), "2024 2025", "", std::nullopt,
       "parse date '2024 2025': no possible date and time matching input"},
      {dated_template("yyyy %Q", std::nullopt), "2024 x", "", std::nullopt,
       "parse date '2024 x': bad or unsupported format string"},
      {dated_template("yyyy-MM-dd HH", std::nullopt), "2024-03-05 12", "", std::nullopt,
       "parse datetime '2024-03-05 12': input is not enough for unique date and time"},
      {slash, "2024/03/05", "12:00:01.25", std::nullopt,
       "parse time '12:00:01.25': premature end of input"},
      {slash, "2024/03/05", "12:00:01.2500", std::nullopt,
       "parse time '12:00:01.2500': trailing input"},
      {slash, "2024/03/05", "24:00:00", std::nullopt,
       "parse time '24:00:00': input is out of range"},
  };
  for (const Case& c : cases) {
    const std::string label = c.date + " | " + c.time;
    // The values sit in the file's second record, which is why the expected errors carry the
    // number 2.
    const ReadOutcome outcome = read("lat,lon,d,t\n1,2," + c.date + "," + c.time + "\n", c.tmpl);
    if (c.error.empty()) {
      ASSERT_EQ(outcome.error, "") << label;
      ASSERT_EQ(outcome.rows.size(), 1u) << label;
      EXPECT_EQ(sensor(outcome.rows[0]).ts_ms, c.ts_ms) << label;
    } else {
      EXPECT_EQ(outcome.error, "ingest error at " + path_text() + ":2: " + c.error) << label;
    }
  }
}

TEST(DatePatternParse, SignedYearsBeyondTheCalendarAreOutOfRange) {
  // Built from directives directly, without the translation step that template patterns go
  // through.
  const DatePattern pattern("%Y-%m-%d");
  EXPECT_EQ(parse_date_ms(pattern, "+99999-01-01").error(), DateParseReason::OutOfRange);
  // The year has more digits than a 64-bit integer can hold, so it must be reported as out of
  // range and not wrap round to some valid year.
  EXPECT_EQ(parse_date_ms(pattern, "-99999999999999999999999-01-01").error(),
            DateParseReason::OutOfRange);
  // Years are counted with a year zero, so -0001 starts 731 days before year 1: 366 for the leap
  // year 0 and 365 for year -1.
  EXPECT_EQ(*parse_date_ms(pattern, "-0001-01-01"), -62198755200000);
}

TEST_F(TemplateCsvTest, WindRowsAndTemplateKinds) {
  const std::string e2_header =
      "tripod_id,latitude,longitude,height,UTC_timestamp,wind_speed,wind_direction\n"
      "char,deg,deg,m,utc,m/s,deg\n";
  const std::string at3 = "ingest error at " + path_text() + ":3: ";
  Template boundaries = small_sensor_template();
  boundaries.layer_kind = LayerKindHint::Boundaries;
  Template no_speed = builtin(kE2);
  // Removing the mapping in memory lets the template reach the reader, which then has to report
  // the gap itself.
  no_speed.data_mapping.wind_speed.reset();
  struct Case {
    std::string contents;
    Template tmpl;
    std::size_t rows;
    std::string error;
  };
  // Wind speed and direction are as strict as a position: nan is an error and an empty speed drops
  // the row. A bad height only loses the height. Unsupported templates open without complaint and
  // fail at the first record, so a file with just a header gives no error. That record is number 2
  // even with an empty line before it.
  const Case cases[] = {
      {e2_header + "T1,48.1,11.5,10,2024-03-05 12:00:00,3,nan\n", builtin(kE2), 0,
       at3 + "wind-direction not a number: nan (invalid float literal)"},
      {e2_header + "T1,48.1,11.5,10,2024-03-05 12:00:00,,270\n", builtin(kE2), 0, ""},
      {e2_header + "T1,48.1,11.5,x,2024-03-05 12:00:00,3,270\n", builtin(kE2), 1, ""},
      {e2_header + "T1,48.1,11.5,10,2024-03-05 12:00:00,3,270\n", no_speed, 0,
       at3 + "WIND template has no wind-speed column mapping"},
      {"lat,lon\n", boundaries, 0, ""},
      {"lat,lon\n\n1,2\n", boundaries, 0,
       "ingest error at " + path_text() + ":2: BOUNDARIES templates are not supported (use "
       "KML/KMZ ingest)"},
  };
  for (const Case& c : cases) {
    const ReadOutcome outcome = read(c.contents, c.tmpl);
    EXPECT_EQ(outcome.rows.size(), c.rows) << c.contents;
    EXPECT_EQ(outcome.error, c.error) << c.contents;
  }
}

TEST_F(TemplateCsvTest, SeparatorsAndDecimalSeparatorsOfTheTemplate) {
  Template fullwidth = small_sensor_template();
  // A separator outside ASCII takes three bytes in UTF-8, so the splitter must match the whole
  // sequence and not a single byte.
  fullwidth.file_format.separator = U'\uFF1B';
  fullwidth.file_format.decimal_separator = U',';
  const std::string sep = "\xEF\xBC\x9B";
  const ReadOutcome comma = read("lat" + sep + "lon" + sep + "x\n48,1234" + sep + "11,5" + sep +
                                     "2,5\n",
                                 fullwidth);
  ASSERT_EQ(comma.error, "");
  ASSERT_EQ(comma.rows.size(), 1u);
  EXPECT_EQ(sensor(comma.rows[0]).lat, 48.1234);
  EXPECT_EQ(sensor(comma.rows[0]).lon, 11.5);
  // The decimal comma applies to extras as well, while the JSON output keeps its point.
  EXPECT_EQ(sensor(comma.rows[0]).extras, R"({"x":2.5})");

  // With a comma as decimal separator the point is no longer accepted, so 48.1 is refused instead
  // of being read as some other number.
  EXPECT_EQ(read("lat" + sep + "lon\n48.1" + sep + "11\n", fullwidth).error,
            "ingest error at " + path_text() + ":2: latitude not a number: 48.1 (invalid float literal)");

  Template tabs = small_sensor_template();
  tabs.file_format.separator = U'\t';
  const ReadOutcome tabbed = read("lat\tlon\n1.5\t2.5\n", tabs);
  ASSERT_EQ(tabbed.rows.size(), 1u);
  EXPECT_EQ(sensor(tabbed.rows[0]).lon, 2.5);
}

TEST_F(TemplateCsvTest, BadUtf8OverlongRecordsAndOddFiles) {
  Template small = small_sensor_template();
  // The literal is split because a hex escape takes in every hex digit that follows, and "\xFF4"
  // would be one oversized character. In the message, record and field count from zero, and byte
  // 12 is where the record starts: 8 bytes of header plus 4 of the first row.
  const ReadOutcome body = read("lat,lon\n1,2\n3,\xFF" "4\n", small);
  EXPECT_EQ(body.rows.size(), 1u);
  EXPECT_EQ(body.error, "ingest error at " + path_text() +
                            ":3: csv read: CSV parse error: record 2 (line 3, field: 1, byte: 12): "
                            "invalid utf-8: invalid UTF-8 in field 1 near byte index 0");
  EXPECT_EQ(read("lat,l\xC3on\n", small).error,
            "ingest setup error: read headers: CSV parse error: record 0 (line 1, field: 1, "
            "byte: 0): invalid utf-8: invalid UTF-8 in field 1 near byte index 1");

  // Seventeen MiB against a limit of sixteen. The open quote would otherwise keep the record
  // growing to the end of the file, so the length limit is what gets reported here.
  const std::string overlong = "lat,lon\n\"" + std::string(17 << 20, 'a');
  EXPECT_EQ(read(overlong, small).error,
            "ingest error at " + path_text() + ":2: csv read: CSV record longer than 16777216 bytes");
  // The same limit holds for the header, where it counts as a setup error because no reader exists
  // yet.
  EXPECT_EQ(read(std::string(17 << 20, 'a'), small).error,
            "ingest setup error: read headers: CSV record longer than 16777216 bytes");

  // Opening a pipe that nobody writes to would normally block, so this case would hang the test if
  // the file type were not checked in time.
  const fs::path fifo = dir_ / "fifo.csv";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(read_all(fifo, small).error, "io: not a regular file");
  // This device never ends, so it has to be refused by its type and not by reading it.
  EXPECT_EQ(read_all("/dev/zero", small).error, "io: not a regular file");
  EXPECT_EQ(read_all(dir_.path(), small).error, "io: not a regular file");
}

// A quote still open when the file ends refuses the file at the row where
// it opened; quoted fields that close, on their line or on a later one, read
// as they always did.
TEST_F(TemplateCsvTest, AQuoteOpenAtTheEndRefusesTheFile) {
  Template small = small_sensor_template();
  struct Case {
    const char* name;
    std::string text;
    std::size_t rows;
    std::string error;  // after "ingest error at {path}:"; empty when the file reads
    std::string last_extras;
  };
  // One good row comes first, so the cases also show that rows before the open quote are still
  // delivered and that the failing record is number 3.
  const std::string head = "lat,lon,note\n1,2,a\n";
  // An open quote takes in all the lines after it, so 5,6,b and 7,8,c are never seen as rows of
  // their own. In the doubled-quote case the pair stands for one literal quote, and the field
  // therefore runs on to the end of the file.
  const Case cases[] = {
      {"open on the last row", head + "3,4,\"unterminated\n5,6,b\n7,8,c\n", 1, "3: unterminated quoted field", ""},
      {"open at the very end", head + "3,4,\"", 1, "3: unterminated quoted field", ""},
      {"closed on its line", head + "3,4,\"x, y\"\n", 2, "", R"({"note":"x, y"})"},
      {"closed two lines on (LF)", head + "3,4,\"one\ntwo\nthree\"\n5,6,d\n", 3, "", R"({"note":"d"})"},
      {"closed two lines on (CR LF)", "lat,lon,note\r\n1,2,a\r\n3,4,\"one\r\ntwo\"\r\n5,6,d\r\n", 3, "",
       R"({"note":"d"})"},
      {"a doubled quote at the end closes nothing", head + "3,4,\"x\"\"\n", 1, "3: unterminated quoted field", ""},
  };
  for (const Case& c : cases) {
    const ReadOutcome outcome = read(c.text, small);
    EXPECT_EQ(outcome.rows.size(), c.rows) << c.name;
    EXPECT_EQ(outcome.error, c.error.empty() ? "" : "ingest error at " + path_text() + ":" + c.error) << c.name;
    if (c.error.empty() && !outcome.rows.empty()) {
      EXPECT_EQ(sensor(outcome.rows.back()).extras.value_or(""), c.last_extras) << c.name;
    }
  }
  const ReadOutcome spanning = read(head + "3,4,\"one\ntwo\"\n", small);
  ASSERT_EQ(spanning.rows.size(), 2u);
  // The line break inside the quotes belongs to the value and appears as the escape \n in the JSON
  // text.
  EXPECT_EQ(sensor(spanning.rows[1]).extras, R"({"note":"one\ntwo"})");
}

TEST(ReaderFixture, FalconPlusFileWithCrlfReadsWhole) {
  const ReadOutcome outcome =
      read_all(testing::fixture_path("falcon_plus_3rows.csv"), builtin(kFalconPlus));
  ASSERT_EQ(outcome.error, "");
  ASSERT_EQ(outcome.rows.size(), 3u);
  // The altitude 500.1 and the alt_ttf 498.7 come from separate columns, so different values
  // reveal a mix-up between them.
  const SensorPointRecord expected{48.1234, 11.5678, 1709640001250, 500.1, 498.7, 1.5, -0.5,
                                   180.0,   12.3,    55.5,          R"({"Note":"ok"})"};
  EXPECT_EQ(sensor(outcome.rows[0]), expected);
  EXPECT_EQ(sensor(outcome.rows[2]).extras, std::nullopt);
}

}  // namespace
}  // namespace korv

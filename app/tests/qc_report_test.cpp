// qc_export_pdf over the bus: the report's layout read back from the file
// with poppler-utils and qpdf, its wrapping, page breaks and failures.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <filesystem>
#include <map>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/commands/export/qc_report.hpp"
#include "app/report_build_settings.hpp"
#include "app/tests/analysis_testing.hpp"
#include "app/tests/bus_fixture.hpp"
#include "app/tests/export_testing.hpp"
#include "app/tests/qc_report_testing.hpp"
#include "core/json_write.hpp"

namespace korv::testing {
namespace {

namespace fs = std::filesystem;

// Joined once from fixed text and the build setting, so a build with another address needs no
// change in the tests. The tests look for it as one run of words and use it to tell the bottom
// line of a page from its other texts.
const std::string kFooter =
    "Generated in Korvel software, by " + std::string(build_settings::maker_web_address);

// The result's JSON without one member.
std::string without_member(const QcResult& result, const std::string& key) {
  auto value = json::parse(qc_result_json(result));
  EXPECT_TRUE(value && value->erase(key) == 1) << key;
  return json::to_text(*value);
}

// The result goes in verbatim and must already be JSON text, while the time and the path are added
// through json::append_string as JSON strings. An empty generated_at still yields the member, with
// an empty string as its value.
std::string export_args(const std::string& result_json, std::string_view generated_at, const fs::path& out) {
  std::string args = R"({"result":)" + result_json + R"(,"generatedAt":)";
  json::append_string(args, generated_at);
  args += R"(,"outputPath":)";
  json::append_string(args, out.string());
  return args + "}";
}

// `qpdf --json` of a file: its pages and its objects by reference.
struct QpdfJson {
  // Throws when the tool's output cannot be parsed, because gtest's ASSERT macros cannot be used
  // in a constructor. The exception ends the test as a failure before an accessor can read an
  // empty document.
  explicit QpdfJson(const fs::path& pdf) {
    auto parsed = json::parse(command_output("qpdf --json " + quoted(pdf)));
    if (!parsed) throw std::runtime_error("qpdf --json gave no JSON");
    whole = std::move(*parsed);
  }
  // In qpdf's JSON the "qpdf" member is an array with the file's metadata first and the map of
  // objects second, hence the index 1.
  const json::Value& objects() const { return whole["qpdf"][1]; }
  const json::Value& pages() const { return whole["pages"]; }
  // A dictionary, or a stream's dictionary, from "N 0 R".
  const json::Value& object(const json::Value& ref) const {
    // Object keys are the reference with a prefix: "5 0 R" is stored under "obj:5 0 R". A stream
    // keeps its dictionary one level deeper than a plain object does, so the two shapes are told
    // apart by their "stream" member.
    const json::Value& entry = objects()["obj:" + ref.get<std::string>()];
    return entry.contains("stream") ? entry["stream"]["dict"] : entry["value"];
  }

  // The accessors return references into this value, so a QpdfJson has to outlive whatever they
  // return. Callers that hand results on copy the strings out first.
  json::Value whole;
};

// The decoded content stream "N 0 R".
std::string decoded_stream(const fs::path& pdf, const json::Value& ref) {
  // qpdf is given the bare object number, so "12 0 R" is cut at its first blank to "12". With
  // --filtered-stream-data the stream's filters are undone, which lets callers search the page
  // operators as text.
  const std::string text = ref.get<std::string>();
  return command_output("qpdf --show-object=" + text.substr(0, text.find(' ')) + " --filtered-stream-data " +
                        quoted(pdf));
}

// gtest builds a new fixture object for each test, so a test starts with its own folder and no
// report from another one. The helpers share the `pdf` path: an export replaces what was there,
// and later reads see the last export.
class QcReport : public BusFixture {
 protected:
  // Hands back the raw reply so that a test can compare it with the reply it expects. The default
  // time is the one the header texts below rely on.
  std::string export_pdf(const QcResult& result, const fs::path& out,
                         std::string_view generated_at = "2025-03-04 14:05:09 UTC+1") {
    return invoke("qc_export_pdf", export_args(qc_result_json(result), generated_at, out));
  }

  // Renders and reads the words back; the reply must be null.
  std::vector<PdfWord> rendered_words(const QcResult& result, std::string_view generated_at = "2025-03-04 14:05:09 UTC+1") {
    // Writes to the shared `pdf` path, so page_count() and page_contents(pdf) called afterwards
    // describe this same render.
    EXPECT_EQ(export_pdf(result, pdf, generated_at), ok_reply("null"));
    return pdf_words(pdf);
  }

  // Reads the file at `pdf`, so an export must have come first. From a line such as "Pages:   2"
  // the pattern captures the 2.
  int page_count() {
    const std::string info = command_output("pdfinfo " + quoted(pdf));
    std::smatch pages;
    EXPECT_TRUE(std::regex_search(info, pages, std::regex(R"(Pages:\s+(\d+))")));
    return std::stoi(pages[1]);
  }

  // Must stay declared before `pdf`: members are initialised in order of declaration, and the path
  // is built from this folder.
  TempDir out_dir;
  fs::path pdf = out_dir / "report.pdf";
};

// Nine checks of one group whose texts each take one line.
QcResult nine_checks() {
  QcResult result = qc_fixture("worked.json");
  // Only the checks are replaced. The header and statistics of the worked fixture stay, so the
  // first check sits at the same height as in WorkedExample.
  result.checks.clear();
  for (int check = 1; check <= 9; ++check) result.checks.push_back(qc_check("Positioning", "Check " + std::to_string(check)));
  return result;
}

// Fixes the wrapping limit at 90 characters and what happens at its edge. PageBreaks, Colours and
// EveryTextOnceInOrderAcrossPages build on this function.
TEST(WrapReportText, Lines) {
  const std::string ninety(90, 'a');
  const std::string word95(95, 'w');
  std::string accented;
  // Each letter takes two bytes in UTF-8, so the text is 180 bytes but 90 characters. Counting
  // bytes would break it or treat it as overlong.
  for (int k = 0; k < 90; ++k) accented += "\xC3\xA9";
  const std::string eighty_nine_blank = std::string(88, 'b') + " c";  // 90 scalar values
  struct Case {
    std::string name;
    std::string text;
    std::vector<std::string> lines;
  };
  // No-break and ideographic spaces separate words just as blanks and line ends do. Adding "d"
  // gives 88 + 1 + 2 = 91 characters, so "cd" moves down whole. A word of 95 is never split and
  // gets a line to itself, and text without words gives no line at all. The literals are cut
  // before "four" and "five" because an f would otherwise be read as part of the hex escape.
  const Case cases[] = {
      {"white space runs", "  one \t two\n\nthree\xC2\xA0" "four\xE3\x80\x80" "five \r\n", {"one two three four five"}},
      {"exactly 90", eighty_nine_blank, {eighty_nine_blank}},
      {"91 breaks", eighty_nine_blank + "d", {std::string(88, 'b'), "cd"}},
      {"91 with a word after", ninety + " x", {ninety, "x"}},
      {"a long word alone", "ab " + word95 + " cd", {"ab", word95, "cd"}},
      {"90 accented letters", accented, {accented}},
      {"no words", " \t\n\xC2\xA0 ", {}},
      {"empty", "", {}},
      {"empty observation", "Observation: ", {"Observation:"}},
  };
  for (const Case& test_case : cases) {
    EXPECT_EQ(wrap_report_text(test_case.text), test_case.lines) << test_case.name;
  }
}

TEST(WinAnsi, Conversion) {
  struct Case {
    std::string utf8;
    std::string win_ansi;
  };
  // Characters up to U+00FF keep their value as one byte, while the euro sign, dashes and curly
  // quotes move into 0x80 to 0x9F. What has no place becomes one question mark per character, so a
  // four-byte emoji gives one, not four. Control characters are replaced too: U+0085 copied as a
  // byte would show as an ellipsis in WinAnsi.
  const Case cases[] = {
      {"plain (ASCII) ~", "plain (ASCII) ~"},
      {"\xC3\x84\xC3\xBF\xC2\xA0", "\xC4\xFF\xA0"},
      {"\xE2\x82\xAC \xE2\x80\x93 \xE2\x80\x94 \xE2\x80\x9C\xE2\x80\x9D \xE2\x80\xA2 \xE2\x84\xA2 \xC5\xB8",
       "\x80 \x96 \x97 \x93\x94 \x95 \x99 \x9F"},
      {"\xCE\xA9mega", "?mega"},
      {"tab\there\x7F\xC2\x85", "tab?here??"},
      {"\xF0\x9F\x98\x80!", "?!"},
  };
  for (const Case& test_case : cases) {
    EXPECT_EQ(win_ansi_from_utf8(test_case.utf8), test_case.win_ansi) << test_case.utf8;
  }
}

TEST_F(QcReport, DocumentStructure) {
  QcResult result = nine_checks();
  // Adds a second group and another status while the report stays at two pages, so the checks on
  // page-specific objects have more than one page to compare.
  result.checks.push_back(qc_check("Readings", "Value", QcStatus::Warning));
  ASSERT_EQ(export_pdf(result, pdf), ok_reply("null"));
  const int pages = page_count();
  ASSERT_EQ(pages, 2);

  // pdfinfo prints a size line per page only when it is given a page range. A4 is 210 by 297 mm,
  // and 210 / 25.4 * 72 gives the 595.276 points expected below.
  const std::string info = command_output("pdfinfo -f 1 -l " + std::to_string(pages) + " " + quoted(pdf));
  EXPECT_TRUE(std::regex_search(info, std::regex("Title: +Sensor data quality control\n"))) << info;
  for (int page = 1; page <= pages; ++page) {
    EXPECT_TRUE(std::regex_search(
        info, std::regex("Page +" + std::to_string(page) + " size: +595.276 x 841.89 pts \\(A4\\)\n")))
        << info;
  }

  const std::string fonts = command_output("pdffonts " + quoted(pdf));
  std::vector<std::string> font_lines;
  // The three "no" columns of pdffonts say that the font is not embedded, not a subset and has no
  // Unicode map. That is what the standard PDF fonts look like when a file only names them.
  std::regex font_line(R"((\S+)\s+Type 1\s+WinAnsi\s+no\s+no\s+no)");
  for (std::sregex_iterator at(fonts.begin(), fonts.end(), font_line), end; at != end; ++at) {
    font_lines.push_back((*at)[1]);
  }
  EXPECT_EQ(font_lines, (std::vector<std::string>{"Helvetica", "Helvetica-Bold", "Helvetica-Oblique"})) << fonts;
  // A font of another type or encoding would not match the pattern and would be missing from the
  // list above, so the raw line count has to agree as well.
  EXPECT_EQ(std::count(fonts.begin(), fonts.end(), '\n'), 5) << "two heading lines and three fonts\n" << fonts;

  const std::string check = command_output("qpdf --check " + quoted(pdf));
  EXPECT_NE(check.find("No syntax or stream encoding errors found"), std::string::npos) << check;

  const QpdfJson qpdf(pdf);
  const json::Value& objects = qpdf.objects();
  // The return type is spelled out because a lambda would otherwise return a copy of the object
  // for each lookup.
  const auto object = [&](const json::Value& ref) -> const json::Value& { return qpdf.object(ref); };
  std::vector<std::string> groups;
  for (const auto& [key, entry] : objects.items()) {
    // Streams have no "value" member, and some objects are arrays or numbers, so both are ruled
    // out before /Type is looked up. The empty default covers dictionaries without a type.
    if (entry.contains("value") && entry["value"].is_object() && entry["value"].value("/Type", "") == "/OCG") {
      // The "u:" is how qpdf's JSON marks a text string; it is not part of the name stored in the
      // PDF.
      EXPECT_EQ(entry["value"]["/Name"], "u:report");
      // Dropping the four characters of "obj:" leaves a reference such as "7 0 R", the form in
      // which the pages' /Properties name their groups.
      groups.push_back(key.substr(4));
    }
  }
  EXPECT_EQ(groups.size(), 2u);
  const json::Value& catalog = object(objects["trailer"]["value"]["/Root"]);
  EXPECT_EQ(catalog["/OCProperties"]["/OCGs"].size(), 2u);
  // Compares the arrays whole, so both groups have to be switched on by default and listed in the
  // same order.
  EXPECT_EQ(catalog["/OCProperties"]["/D"]["/ON"], catalog["/OCProperties"]["/OCGs"]);

  std::vector<std::string> page_groups;
  for (const json::Value& page : qpdf.pages()) {
    const json::Value& dict = object(page["object"]);
    const json::Value& properties = dict["/Resources"]["/Properties"];
    ASSERT_EQ(properties.size(), 1u);
    // The key is the name by which the page's operators refer to the group, slash included, so it
    // can be put straight into the expected BDC line.
    const std::string tag = properties.begin().key();
    page_groups.push_back(properties.begin()->get<std::string>());
    ASSERT_EQ(page["contents"].size(), 1u);
    EXPECT_EQ(object(page["contents"][0])["/Filter"], "/FlateDecode");
    const std::string content = decoded_stream(pdf, page["contents"][0]);
    // Together with the EMC at the end this shows that the page's drawing opens inside its
    // optional content group and closes it last.
    EXPECT_TRUE(content.starts_with("/OC " + tag + " BDC\n")) << content;
    EXPECT_TRUE(content.ends_with("EMC")) << content;
  }
  // The groups were collected in the order of the object keys and the page groups in page order.
  // Sorting both makes the comparison independent of how objects are numbered, and two pages
  // sharing one group would still fail it.
  std::sort(groups.begin(), groups.end());
  std::vector<std::string> sorted_page_groups = page_groups;
  std::sort(sorted_page_groups.begin(), sorted_page_groups.end());
  EXPECT_EQ(sorted_page_groups, groups) << "each page names its own group";
}

// Exports the same result to two paths, so neither the path nor the moment of writing may show in
// the file. The one time it carries is the generatedAt argument, which is the same for both.
TEST_F(QcReport, EqualInputGivesEqualBytes) {
  const QcResult result = qc_fixture("mixed.json");
  ASSERT_EQ(export_pdf(result, pdf), ok_reply("null"));
  const fs::path again = out_dir / "again.pdf";
  ASSERT_EQ(export_pdf(result, again), ok_reply("null"));
  EXPECT_EQ(read_file(pdf), read_file(again));
  EXPECT_EQ(read_file(pdf).find("/ID"), std::string::npos);
}

TEST_F(QcReport, WorkedExample) {
  const auto words = rendered_words(qc_fixture("worked.json"));
  struct Case {
    std::string text;
    double x, baseline, size;
  };
  // Positions are millimetres from the page's lower left corner and sizes are points. Header rows
  // step down by 4.8 mm (276.5, 271.7, ...) and statistics rows by 5.5. A group heading comes 12.5
  // below the last statistics row, a check title 6.5 below that, and the check's texts follow at
  // 4.8, 4.4 and 4.4. The last of them is thus 13.6 below its title, a figure that decides where
  // pages break.
  const Case cases[] = {
      {"Sensor data quality control", 18, 284, 17},
      {"Generated", 18, 276.5, 9.5},
      {"2025-03-04 14:05:09 UTC+1", 60, 276.5, 9.5},
      {"Layer", 18, 271.7, 9.5},
      {"Survey north", 60, 271.7, 9.5},
      {"Sensor model", 18, 266.9, 9.5},
      {"LX-200", 60, 266.9, 9.5},
      {"Sensor type", 18, 262.1, 9.5},
      {"Laser (path-integrated)", 60, 262.1, 9.5},
      {"Collected (UTC)", 18, 257.3, 9.5},
      {"2025-03-04 13:05", 60, 257.3, 9.5},
      {"Collected (local TZ)", 18, 252.5, 9.5},
      {"2025-03-04 14:05 UTC+1", 60, 252.5, 9.5},
      {"Overall data quality", 18, 247.7, 9.5},
      {"Good", 60, 247.7, 9.5},
      {"Statistics", 18, 239.7, 12},
      {"Records", 18, 233.7, 10},
      {"1234567", 60, 233.7, 10},
      {"Value frequency", 18, 228.2, 10},
      {"9.50 Hz", 60, 228.2, 10},
      {"Value range", 18, 222.7, 10},
      {"1.00 \xE2\x80\x93 2.00", 60, 222.7, 10},
      {"Positioning", 18, 210.2, 12.5},
      {"Coordinates", 22, 203.7, 11},
      {"OK", 170, 203.7, 11},
      {"Observation: All records have coordinates", 26, 198.9, 9.5},
      {"Reference: Every record placed", 26, 194.5, 9.5},
      {"Records without coordinates cannot be mapped.", 26, 190.1, 9.5},
      {kFooter, 18, 10, 8},
  };
  for (const Case& test_case : cases) {
    // Searches from the first word, so "Generated" finds the header label and not the footer,
    // which begins with the same word but comes later.
    const auto run = find_run(words, test_case.text);
    ASSERT_TRUE(run) << test_case.text;
    EXPECT_EQ(run->start.page, 1) << test_case.text;
    EXPECT_NEAR(run->start.x_mm(), test_case.x, 0.01) << test_case.text;
    EXPECT_NEAR(run->start.baseline_mm(), test_case.baseline, 0.01) << test_case.text;
    EXPECT_NEAR(run->start.size(), test_case.size, 0.01) << test_case.text;
  }
}

TEST_F(QcReport, HeaderAndStatistics) {
  struct Case {
    std::string name;
    std::function<void(QcResult&)> change;
    std::string generated_at;
    std::vector<std::pair<std::string, std::string>> rows;  // label, value ("" for none)
    std::vector<std::string> absent;
  };
  const Case cases[] = {
      {"no sensor model", [](QcResult& r) { r.sensor_model.reset(); }, "now", {{"Sensor model", "Unknown"}}, {}},
      {"empty generated", [](QcResult&) {}, "", {{"Generated", ""}, {"Layer", "Survey north"}}, {}},
      {"frequency", [](QcResult&) {}, "now", {{"Value frequency", "9.50 Hz"}, {"Records", "1234567"}}, {}},
      {"no frequency", [](QcResult& r) { r.value_frequency_hz.reset(); }, "now", {{"Value frequency", "n/a"}}, {}},
      {"range", [](QcResult&) {}, "now", {{"Value range", "1.00 \xE2\x80\x93 2.00"}}, {}},
      {"no max", [](QcResult& r) { r.value_max.reset(); }, "now", {{"Value range", "n/a"}}, {}},
      {"no min", [](QcResult& r) { r.value_min.reset(); }, "now", {{"Value range", "n/a"}}, {}},
      {"rounding", [](QcResult& r) { r.value_min = 0.125; r.value_max = 1.005; r.value_frequency_hz = 0.375; },
       "now", {{"Value range", "0.12 \xE2\x80\x93 1.00"}, {"Value frequency", "0.38 Hz"}}, {}},
      {"not representable", [](QcResult& r) { r.layer_name = "\xCE\xA9mega \xE2\x82\xAC \xC3\x84"; }, "now",
       {{"Layer", "?mega \xE2\x82\xAC \xC3\x84"}}, {}},
      {"no UTC time", [](QcResult& r) { r.data_time_utc.reset(); }, "now",
       {{"Collected (local TZ)", "2025-03-04 14:05 UTC+1"}}, {"Collected (UTC)"}},
      {"no local time", [](QcResult& r) { r.data_time_local.reset(); }, "now",
       {{"Collected (UTC)", "2025-03-04 13:05"}}, {"Collected (local TZ)"}},
  };
  for (const Case& test_case : cases) {
    // Loaded anew for each case so that one case's change does not carry over into the next.
    QcResult result = qc_fixture("worked.json");
    test_case.change(result);
    const auto words = rendered_words(result, test_case.generated_at);
    for (const auto& [label, value] : test_case.rows) {
      const auto label_run = find_run(words, label);
      ASSERT_TRUE(label_run) << test_case.name << ": " << label;
      const std::size_t next = label_run->last + 1;
      // A value counts as present when the word after the label stands on the same baseline. With
      // an empty time the word after "Generated" is "Layer", 4.8 mm lower, so the row has no
      // value.
      const bool has_value = next < words.size() && std::abs(words[next].baseline_mm() - label_run->start.baseline_mm()) < 0.01;
      if (value.empty()) {
        // The message may read words[next] because it is built only when has_value is true, which
        // implies that the index is in range.
        EXPECT_FALSE(has_value) << test_case.name << ": " << words[next].text;
        continue;
      }
      const auto value_run = find_run(words, value, next);
      ASSERT_TRUE(value_run) << test_case.name << ": " << value;
      // The run has to start right after the label. Otherwise an equal text further down the page,
      // such as a second "n/a", would satisfy the search.
      EXPECT_EQ(value_run->first, next) << test_case.name << ": " << value;
      EXPECT_NEAR(value_run->start.x_mm(), 60, 0.01) << test_case.name;
    }
    for (const std::string& label : test_case.absent) EXPECT_FALSE(find_run(words, label)) << test_case.name;
  }
}

TEST_F(QcReport, MissingRowsMoveTheRestUp) {
  QcResult result = qc_fixture("worked.json");
  result.data_time_utc.reset();
  const auto words = rendered_words(result);
  // Without the UTC row, what follows stands one header step of 4.8 mm higher than in
  // WorkedExample: the local time moves from 252.5 to 257.3 and the first check from 203.7 to
  // 208.5. "Sensor type" lies above the gap and keeps its 262.1.
  const std::pair<std::string, double> rows[] = {
      {"Sensor type", 262.1}, {"Collected (local TZ)", 257.3}, {"Overall data quality", 252.5},
      {"Statistics", 244.5}, {"Value range", 227.5}, {"Positioning", 215.0}, {"Coordinates", 208.5}};
  for (const auto& [text, baseline] : rows) {
    const auto run = find_run(words, text);
    ASSERT_TRUE(run) << text;
    EXPECT_NEAR(run->start.baseline_mm(), baseline, 0.01) << text;
  }
}

TEST_F(QcReport, EmptyChecksGiveOnePage) {
  const auto words = rendered_words(qc_fixture("sparse.json"));
  EXPECT_EQ(page_count(), 1);
  const std::vector<std::string> texts = {
      "Sensor data quality control", "Generated", "2025-03-04 14:05:09 UTC+1", "Layer", "?mega \xE2\x82\xAC \xC3\x84",
      "Sensor model", "Unknown", "Sensor type", "Point (sniffer)", "Collected (local TZ)", "2025-03-04 14:05 UTC+1",
      "Overall data quality", "Warnings detected. Please read report", "Statistics", "Records", "0",
      "Value frequency", "n/a", "Value range", "n/a", kFooter};
  // Each text has to begin at the word after the previous one, so extra words in between are
  // caught at once. Comparing the summed count with the total also catches words after the footer.
  std::size_t from = 0, word_count = 0;
  for (const std::string& text : texts) {
    const auto run = find_run(words, text, from);
    ASSERT_TRUE(run) << text;
    EXPECT_EQ(run->first, from) << text;
    from = run->last + 1;
    word_count += run->last - run->first + 1;
  }
  EXPECT_EQ(words.size(), word_count) << "nothing else on the page";
}

TEST_F(QcReport, PageBreaks) {
  const auto nine = rendered_words(nine_checks());
  ASSERT_EQ(page_count(), 2);
  for (int check = 1; check <= 9; ++check) {
    const auto title = find_run(nine, "Check " + std::to_string(check));
    ASSERT_TRUE(title) << check;
    EXPECT_EQ(title->start.page, check <= 8 ? 1 : 2) << check;
    // Checks with one-line texts are 22 mm apart, so the eighth title stands at 203.7 - 154 =
    // 49.7. The ninth would stand at 27.7 and its last line at 14.1, below the 22 mm floor, so the
    // check moves whole to the top of page 2.
    EXPECT_NEAR(title->start.baseline_mm(), check <= 8 ? 203.7 - 22.0 * (check - 1) : 284.0, 0.01) << check;
  }
  // Starts at the last word of "Check 8", so the heading on page 1 is out of reach and only one
  // repeated on page 2 could be found.
  EXPECT_FALSE(find_run(nine, "Positioning", find_run(nine, "Check 8")->last)) << "no heading repeated";

  // Seven checks, the first two lines longer, leave room for the next
  // group's heading on page 1 but not for its check.
  QcResult stranded = nine_checks();
  stranded.checks.resize(7);
  // Two words of 60 letters make 121 characters with the blank, over the limit of 90, so they wrap
  // to two lines. The "Observation: " label adds 13 to the first line and does not change that.
  const std::string two_lines = std::string(60, 'a') + " " + std::string(60, 'b');
  stranded.checks[0].observation = two_lines;
  stranded.checks[0].explanation = two_lines;
  stranded.checks.push_back(qc_check("Readings", "First reading"));
  const auto words = rendered_words(stranded);
  const auto heading = find_run(words, "Readings");
  const auto title = find_run(words, "First reading");
  ASSERT_TRUE(heading && title);
  EXPECT_EQ(heading->start.page, 1);
  // From this heading the check's title would stand 6.5 mm lower at 32.4 and its last line at
  // 18.8, under the 22 mm floor. The heading alone still fits, so it stays behind while its check
  // starts page 2.
  EXPECT_NEAR(heading->start.baseline_mm(), 38.9, 0.01);
  EXPECT_EQ(title->start.page, 2);
  EXPECT_NEAR(title->start.baseline_mm(), 284.0, 0.01);
}

TEST_F(QcReport, EveryTextOnceInOrderAcrossPages) {
  QcResult result = qc_fixture("mixed.json");
  for (int copy = 0; copy < 6; ++copy) {
    // The fixture is called again for each pass because pushing into result.checks while looping
    // over it would invalidate the loop's iterators.
    for (const QcCheck& check : qc_fixture("mixed.json").checks) result.checks.push_back(check);
  }
  const auto words = rendered_words(result);
  const int pages = page_count();
  ASSERT_GE(pages, 2);

  // Lists the header in reading order. There is no row for the local time, so the fixture must not
  // have one; if it did, its words would turn up as strays between two texts.
  std::vector<std::string> texts = {"Sensor data quality control", "Generated", "2025-03-04 14:05:09 UTC+1", "Layer",
                                    result.layer_name, "Sensor model", *result.sensor_model, "Sensor type",
                                    result.sensor_type_label, "Collected (UTC)", *result.data_time_utc,
                                    "Overall data quality", "Warnings detected. Please read report", "Statistics",
                                    "Records", "42", "Value frequency", "0.12 Hz", "Value range",
                                    "0.38 \xE2\x80\x93 1.00"};
  const std::map<QcStatus, std::string> words_of = {
      {QcStatus::Good, "OK"}, {QcStatus::Warning, "Warning"}, {QcStatus::Skipped, "Skipped"}};
  std::string last_group;
  for (const QcCheck& check : result.checks) {
    // The group comes back: each return gets its heading again.
    if (check.group != last_group) texts.push_back(check.group);
    last_group = check.group;
    texts.push_back(check.name);
    texts.push_back(words_of.at(check.status));
    // The label is wrapped together with its text, so its 13 characters count towards the first
    // line's 90. The explanation further down has no label.
    for (const auto& line : wrap_report_text("Observation: " + check.observation)) texts.push_back(line);
    for (const auto& line : wrap_report_text("Reference: " + check.reference)) texts.push_back(line);
    for (const auto& line : wrap_report_text(check.explanation)) texts.push_back(line);
  }
  std::size_t from = 0, word_count = 0;
  int footers = 0;
  for (const std::string& text : texts) {
    // The search may skip ahead, so a match alone does not prove that nothing was lost in between.
    // The inner loop accounts for the skipped words.
    const auto run = find_run(words, text, from);
    ASSERT_TRUE(run) << text;
    // Only a page's footer may come between two texts.
    for (std::size_t between = from; between < run->first;) {
      const auto footer = find_run(words, kFooter, between);
      ASSERT_TRUE(footer && footer->first == between) << "before " << text << ": " << words[between].text;
      EXPECT_NEAR(footer->start.x_mm(), 18, 0.01);
      EXPECT_NEAR(footer->start.baseline_mm(), 10, 0.01);
      EXPECT_NEAR(footer->start.size(), 8, 0.01);
      // Counting up inside the comparison ties the footers to the pages in order: the first one
      // found must be on page 1, the next on page 2. gtest evaluates the argument once.
      EXPECT_EQ(footer->start.page, ++footers);
      word_count += footer->last - footer->first + 1;
      between = footer->last + 1;
    }
    // The floor for body text is 22 mm, well above the footer at 10 mm. The tolerance allows for
    // rounding in the positions read back.
    EXPECT_GE(run->start.baseline_mm(), 22.0 - 0.01) << text;
    from = run->last + 1;
    word_count += run->last - run->first + 1;
  }
  // The last page's footer follows the last text, so the loop never meets it and it is counted
  // here.
  const auto last_footer = find_run(words, kFooter, from);
  ASSERT_TRUE(last_footer);
  EXPECT_EQ(last_footer->start.page, ++footers);
  word_count += last_footer->last - last_footer->first + 1;
  EXPECT_EQ(footers, pages);
  EXPECT_EQ(words.size(), word_count) << "every text once, nothing else";
}

TEST_F(QcReport, Errors) {
  const std::string earlier = "what was there before\n";
  const QcResult result = qc_fixture("worked.json");
  const std::string result_json = qc_result_json(result);
  struct Case {
    std::string name;
    std::string args;
    std::string reply;
  };
  // The subfolder is never created, so opening the output there fails. The listing below also
  // shows that the command does not create it.
  const fs::path missing_folder = out_dir / "missing" / "report.pdf";
  const Case cases[] = {
      {"missing folder", export_args(result_json, "", missing_folder),
       error_reply("Io", "io: No such file or directory (os error 2)")},
      {"no overallOk", export_args(without_member(result, "overallOk"), "", pdf),
       args_error("invalid args `result` for command `qc_export_pdf`: missing field `overallOk`")},
      {"no generatedAt", R"({"result":)" + result_json + R"(,"outputPath":"x.pdf"})",
       args_error("invalid args `generatedAt` for command `qc_export_pdf`: command qc_export_pdf missing "
                  "required key generatedAt")},
  };
  for (const Case& test_case : cases) {
    // Written again before each case so that damage done by one case is not blamed on the next.
    write_file(pdf, earlier);
    EXPECT_EQ(invoke("qc_export_pdf", test_case.args), test_case.reply) << test_case.name;
    // Comparing names and contents together covers two promises: a failed export leaves the
    // earlier report untouched, and it leaves no partial or temporary file beside it.
    EXPECT_EQ(folder_listing(out_dir.path()), (std::map<std::string, std::string>{{"report.pdf", earlier}}))
        << test_case.name;
  }
}

TEST_F(QcReport, AcceptsMissingOptionalMembersAndReplacesTheFile) {
  // Filler meant to be longer than the new report: a write that did not shorten the file would
  // leave a tail of x, and the check for %%EOF at the end would fail.
  write_file(pdf, std::string(200000, 'x'));
  // Unlike overallOk, which Errors shows to be required, valueMin may be left out. The range then
  // reads "n/a", as the last line of the test confirms.
  const std::string without_min = without_member(qc_fixture("worked.json"), "valueMin");
  EXPECT_EQ(invoke("qc_export_pdf", export_args(without_min, "", pdf)), ok_reply("null"));
  const std::string written = read_file(pdf);
  // Optional content groups came with PDF 1.5, so the header must not name an earlier version.
  EXPECT_TRUE(written.starts_with("%PDF-1.5\n"));
  EXPECT_TRUE(written.ends_with("%%EOF\n"));
  EXPECT_EQ(written.find('x' + std::string(100, 'x')), std::string::npos) << "replaced whole";
  EXPECT_EQ(folder_listing(out_dir.path()).size(), 1u) << "no temporary is left";
  EXPECT_TRUE(find_run(pdf_words(pdf), "n/a"));
}

// Each page's decoded content and the base font behind each font name.
struct PageContent {
  std::string content;
  std::map<std::string, std::string> fonts;  // "/F3" -> "Helvetica-Oblique"
};

std::vector<PageContent> page_contents(const fs::path& pdf) {
  const QpdfJson qpdf(pdf);
  std::vector<PageContent> pages;
  for (const json::Value& page : qpdf.pages()) {
    PageContent read;
    for (const auto& [name, ref] : qpdf.object(page["object"])["/Resources"]["/Font"].items()) {
      // A base font is a PDF name such as "/Helvetica"; dropping the slash gives the plain name
      // that the tests compare with.
      read.fonts[name] = qpdf.object(ref)["/BaseFont"].get<std::string>().substr(1);
    }
    // Reads only the first content stream, which is the whole page because DocumentStructure holds
    // pages to a single stream.
    read.content = decoded_stream(pdf, page["contents"][0]);
    pages.push_back(std::move(read));
  }
  return pages;
}

// The base font of the text run that shows `text` (WinAnsi, unescaped).
std::string font_of(const PageContent& page, const std::string& text) {
  // The brackets make the match cover the whole string, so "Warning" does not find "Warnings
  // detected...". The text is searched for as it stands, which suits texts without characters that
  // the stream escapes.
  const std::size_t shown = page.content.find("(" + text + ") Tj");
  if (shown == std::string::npos) return "<not shown>";
  // Goes back to the nearest BT before the text, so the font picked out below is the one set
  // within this run. The markers returned on failure name the cause in the EXPECT_EQ output.
  const std::size_t line = page.content.rfind("BT ", shown);
  std::smatch font;
  const std::string run = page.content.substr(line, shown - line);
  if (!std::regex_search(run, font, std::regex(R"((/F\d+) [0-9.]+ Tf)"))) return "<no font>";
  return page.fonts.at(font[1].str());
}

TEST_F(QcReport, Colours) {
  using Rgb = std::array<int, 3>;
  const Rgb text{26, 26, 26}, muted{102, 102, 102}, good{0x1B, 0x5E, 0x20}, warning{0x8B, 0, 0},
      skipped{0x6E, 0x6E, 0x6E};
  QcResult mixed = qc_fixture("mixed.json");
  const std::vector<std::string> observation = wrap_report_text("Observation: " + mixed.checks[0].observation);
  const std::vector<std::string> explanation = wrap_report_text(mixed.checks[0].explanation);
  // The cases index the second line of both texts, so the fixture must keep them long enough to
  // wrap. These checks stop the test before an index could go out of range.
  ASSERT_GE(observation.size(), 2u);
  ASSERT_GE(explanation.size(), 2u);
  struct Case {
    std::string fixture;
    std::string text;
    Rgb color;
  };
  // The first line of an observation has the main text colour and its continuation is muted, while
  // an explanation is muted from its first line. Cases of one fixture stand together so that each
  // report is rendered once. The mixed ones must come last, because the font checks after the loop
  // read the file they leave behind.
  const Case cases[] = {
      {"worked.json", "Sensor data quality control", text},
      {"worked.json", "Generated", muted},
      {"worked.json", "Survey north", text},
      {"worked.json", "Overall data quality", muted},
      {"worked.json", "Good", good},
      {"worked.json", "Statistics", text},
      {"worked.json", "Records", muted},
      {"worked.json", "1234567", text},
      {"worked.json", "Positioning", text},
      {"worked.json", "Coordinates", text},
      {"worked.json", "OK", good},
      {"worked.json", kFooter, muted},
      {"mixed.json", "Warnings detected. Please read report", warning},
      {"mixed.json", "Warning", warning},
      {"mixed.json", "Skipped", skipped},
      {"mixed.json", observation[0], text},
      {"mixed.json", observation[1], muted},
      {"mixed.json", explanation[0], muted},
      {"mixed.json", explanation[1], muted},
  };
  std::string rendered;
  std::vector<PdfWord> words;
  PagePicture picture;
  for (const Case& test_case : cases) {
    if (rendered != test_case.fixture) {
      words = rendered_words(qc_fixture(test_case.fixture));
      // Only page 1 is rendered, so the texts in the cases have to be found there.
      picture = render_page(pdf, 1, 300);
      rendered = test_case.fixture;
    }
    const auto run = find_run(words, test_case.text);
    ASSERT_TRUE(run) << test_case.text;
    for (std::size_t word = run->first; word <= run->last; ++word) {
      const Rgb ink = picture.ink(words[word]);
      // One step of tolerance per channel covers the rounding between the PDF's fractional colours
      // and 8-bit pixels.
      for (int channel = 0; channel < 3; ++channel) {
        EXPECT_NEAR(ink[channel], test_case.color[channel], 1) << test_case.text << " / " << words[word].text;
      }
    }
  }

  const PageContent page = page_contents(pdf).at(0);
  for (const std::string& line : explanation) EXPECT_EQ(font_of(page, line), "Helvetica-Oblique") << line;
  EXPECT_EQ(font_of(page, observation[1]), "Helvetica");
  EXPECT_EQ(font_of(page, "Warning"), "Helvetica-Bold");
}

TEST_F(QcReport, LiteralStringsAreEscaped) {
  const auto words = rendered_words(qc_fixture("mixed.json"));
  EXPECT_TRUE(find_run(words, "Long survey (west) \\ part 2"));
  EXPECT_NE(page_contents(pdf).at(0).content.find("(Long survey \\(west\\) \\\\ part 2) Tj"), std::string::npos);
}

// Each fixture's pages as pictures under the build tree, to be looked at;
// every page has ink where its title or its footer stands.
TEST_F(QcReport, PagesAsPictures) {
  const fs::path artifacts = KORV_QC_ARTIFACTS;
  fs::create_directories(artifacts);
  QcResult long_result = qc_fixture("mixed.json");
  for (int copy = 0; copy < 6; ++copy) {
    for (const QcCheck& check : qc_fixture("mixed.json").checks) long_result.checks.push_back(check);
  }
  const std::pair<std::string, QcResult> fixtures[] = {
      {"worked", qc_fixture("worked.json")}, {"sparse", qc_fixture("sparse.json")},
      {"mixed", qc_fixture("mixed.json")}, {"long", long_result}};
  for (const auto& [name, result] : fixtures) {
    ASSERT_EQ(export_pdf(result, pdf), ok_reply("null")) << name;
    const int pages = page_count();
    // The folder outlives a test run. Pictures of an earlier, longer report would otherwise remain
    // and make the count at the end too high.
    for (const auto& old : fs::directory_iterator(artifacts)) {
      if (old.path().filename().string().starts_with(name + "-")) fs::remove(old.path());
    }
    // pdftoppm takes the last argument as a prefix and adds a hyphen, the page number and ".png",
    // which is why files are matched by the name plus "-".
    command_output("pdftoppm -r 100 -png " + quoted(pdf) + " " + quoted(artifacts / name));
    for (int page = 1; page <= pages; ++page) {
      const PagePicture picture = render_page(pdf, page, 100);
      // The bands around the title baseline (284 mm) and the footer's (10 mm).
      const auto band_has_ink = [&](double low_mm, double high_mm) {
        // Pixel rows count from the top and millimetres from the bottom, so the heights are turned
        // round at 297 mm. At 100 dpi the band from 9 to 13 mm becomes rows 1118 up to 1133.
        const int top = static_cast<int>((297.0 - high_mm) / 25.4 * 100), bottom = static_cast<int>((297.0 - low_mm) / 25.4 * 100);
        for (int y = top; y < bottom; ++y) {
          for (int x = 0; x < picture.width; ++x) {
            // Reads only the red byte of each pixel. The report's text colours have at most 0x8B
            // (139) there, well under 200. Without the cast, white could read as -1 where char is
            // signed, and blank paper would count as ink.
            if (static_cast<unsigned char>(picture.rgb[3 * (std::size_t(y) * picture.width + x)]) < 200) return true;
          }
        }
        return false;
      };
      EXPECT_TRUE(band_has_ink(282, 291) || band_has_ink(9, 13)) << name << " page " << page;
      EXPECT_TRUE(band_has_ink(9, 13)) << name << " page " << page << " has its footer";
    }
    int pictures = 0;
    for (const auto& file : fs::directory_iterator(artifacts)) {
      const std::string file_name = file.path().filename().string();
      // Adds 1 when both conditions hold and 0 otherwise, so the sum is the number of pages
      // written for this fixture.
      pictures += file_name.starts_with(name + "-") && file_name.ends_with(".png");
    }
    EXPECT_EQ(pictures, pages) << name;
  }
}

}  // namespace
}  // namespace korv::testing

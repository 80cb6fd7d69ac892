// The commands before an ingest: template matching, header names and the
// suggested pattern, through the bus on small files.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/tests/bus_fixture.hpp"
#include "core/json.hpp"
#include "ingest/match_regex.hpp"
#include "testsupport/testsupport.hpp"

namespace korv {
namespace {

using testing::TempDir;
using testing::write_file;

// The pattern sits in single YAML quotes, so its backslashes reach the regex unchanged; a pattern
// with a single quote of its own would end the scalar early.
std::string user_template(std::string_view name, std::string_view pattern) {
  return "name: " + std::string(name) + "\nfile-type: CSV\nmatch-regex: '" + std::string(pattern) +
         "'\nfile-format: { has-header: true }\n"
         "data-mapping:\n  latitude: { header: a }\n  longitude: { header: b }\n";
}

// Each helper goes through the bus, so the tests see the same JSON a caller would get. `matches`
// condenses an `ingest_match` reply, while `user_templates` decides which user templates that
// reply can draw on.
class IngestMatch : public testing::BusFixture {
 protected:
  std::string path_of(std::string_view name, std::string_view contents) {
    write_file(files / name, contents);
    return (files / name).string();
  }
  // The path passes through the JSON writer, so characters that need escaping still give valid
  // arguments.
  std::string call(std::string_view command, const std::string& path) {
    return invoke(std::string(command), R"({"path":)" + json::to_text(json::Value(path)) + "}");
  }
  // The matched names with their scores, "name=score", best first.
  std::vector<std::string> matches(std::string_view contents) {
    const std::string reply = call("ingest_match", path_of("m.csv", contents));
    auto value = json::parse(reply);
    std::vector<std::string> found;
    // A failed command yields its whole reply as the single element, so a comparison prints the
    // error and an `empty()` check cannot mistake a failure for no match.
    if (!value || !(*value)["ok"].get<bool>()) {
      found.push_back(reply);
      return found;
    }
    for (const auto& entry : (*value)["value"]) {
      found.push_back(entry["name"].get<std::string>() + "=" + std::to_string(entry["score"].get<int>()));
    }
    return found;
  }
  // Replaces the whole user set, so templates from an earlier step cannot match later. Files are
  // numbered 1.yaml, 2.yaml and so on to keep the given order; in plain text order that holds up
  // to nine, as 10.yaml sorts before 2.yaml.
  void user_templates(const std::vector<std::pair<std::string, std::string>>& templates) {
    std::filesystem::remove_all(app_data / "templates");
    std::filesystem::create_directories(app_data / "templates");
    int number = 0;
    for (const auto& [name, pattern] : templates) {
      write_file(app_data / "templates" / (std::to_string(++number) + ".yaml"), user_template(name, pattern));
    }
  }
  TempDir files;
};

constexpr std::string_view kPlusHeader =
    "Date,Time,Pitch,Roll,Heading,Latitude,Longitude,Altitude,Velocity,GAS:Methane\n";

TEST_F(IngestMatch, AnswersEntriesWithEveryKeyInOrder) {
  const std::string reply = call("ingest_match", path_of("p.csv", std::string(kPlusHeader) + "1,2\n"));
  // The score is the length of the matched text: from "Pitch," to the end of "GAS:Methane" is
  // 6+5+8+9+10+9+9+11 = 67. The raw strings need the ~ delimiter because the template name ends in
  // a parenthesis followed by a quote, which would close a plain one.
  EXPECT_EQ(reply,
            R"~({"ok":true,"value":[{"name":"Pergam Falcon Plus (position CSV)","layerKind":"sensor",)~"
            R"~("primaryValue":"GAS:Methane","sensorType":"tdlas","source":"bundled","score":67}]})~");
  user_templates({{"Plain", "Latitude"}});
  // Keys the template leaves out are still present, as null. "Latitude" scores 8.
  EXPECT_EQ(call("ingest_match", path_of("q.csv", "Latitude\n")),
            R"({"ok":true,"value":[{"name":"Plain","layerKind":"sensor","primaryValue":null,)"
            R"("sensorType":null,"source":"user","score":8}]})");
}

TEST_F(IngestMatch, ScoresAnchorsAndOrder) {
  // Scores count bytes, and "·" takes two in UTF-8, so "ppm·m" gives 6. In "Lat|Latitude" the
  // first alternative that fits wins, giving 3 rather than 8. The higher score comes first
  // although its template was listed second.
  user_templates({{"Alt", "Lat|Latitude"}, {"Unit", "ppm·m"}});
  EXPECT_EQ(matches("x,Latitude,ppm·m\n"), (std::vector<std::string>{"Unit=6", "Alt=3"}));

  struct Case {
    std::string pattern;
    std::string contents;
    bool found;
  };
  // Anchors refer to the whole text unless (?m) is given, and the final newline is part of that
  // text, so "Longitude$" needs a file without one. A dot crosses \r but not \n, \d takes
  // non-ASCII digits, and a byte order mark stays visible to the pattern.
  const Case cases[] = {
      {"^Pitch", "a\nb\nPitch,Roll\n", false},
      {"(?m)^Pitch", "a\nb\nPitch,Roll\n", true},
      {"Longitude$", "Latitude,Longitude\n", false},
      {"Longitude$", "Latitude,Longitude", true},
      {"A.*B", "A,x\r,B\n", true},
      {"A.*B", "A,x\n,B\n", false},
      {"^$", "", true},
      {"x", "", false},
      {"\\d+", "٣٤\n", true},
      {"^\\x{FEFF}Name", "\xEF\xBB\xBFName,x\n", true},
  };
  for (const Case& c : cases) {
    user_templates({{"T", c.pattern}});
    const std::vector<std::string> found = matches(c.contents);
    // Built-in templates are tried as well, so the check looks for the entry of "T" instead of
    // comparing the full list.
    const bool hit = std::any_of(found.begin(), found.end(),
                                 [](const std::string& f) { return f.starts_with("T="); });
    EXPECT_EQ(hit, c.found) << c.pattern << " on " << c.contents;
  }
  user_templates({{"Empty", "^"}});
  // A match of zero length is still a match and is listed with score 0, unlike a pattern that
  // finds nothing.
  EXPECT_EQ(matches(""), std::vector<std::string>{"Empty=0"});

  // Equal scores keep the list order: built-in first, then user files by name.
  user_templates({{"Copy", "Pitch,Roll,Heading,Latitude,Longitude.*GAS:Methane"}, {"Second", "Pitch,Roll,Heading,Latitude,Longitude.*GAS:Methane"}});
  EXPECT_EQ(matches(kPlusHeader), (std::vector<std::string>{"Pergam Falcon Plus (position CSV)=67", "Copy=67",
                                                            "Second=67"}));

  std::string lines;
  for (int i = 1; i <= 50; ++i) lines += "line " + std::to_string(i) + "\n";
  user_templates({{"Late", "NEEDLE"}});
  EXPECT_TRUE(matches(lines + "NEEDLE\n").empty());
  EXPECT_EQ(matches(lines.substr(0, lines.size() - 8) + "NEEDLE\n"), std::vector<std::string>{"Late=6"});
}

TEST_F(IngestMatch, WindowUtf8IsCheckedOnlyWithinTheWindow) {
  EXPECT_EQ(call("ingest_match", path_of("bad3.csv", "a\nb\n\xFF\n")),
            R"({"ok":false,"error":{"kind":"Format","message":"format: io: stream did not contain valid UTF-8"}})");
  std::string late;
  for (int i = 1; i < 60; ++i) late += "line\n";
  EXPECT_EQ(call("ingest_match", path_of("bad60.csv", late + "\xFF\n")), R"({"ok":true,"value":[]})");
}

TEST_F(IngestMatch, HeaderNamesAndSuggestions) {
  struct Case {
    std::string contents;
    std::vector<std::string> names;
    std::string suggestion;
  };
  // Names come from the first line that isn't blank, with quotes and the byte order mark removed
  // but spaces kept; only a comma separates. The suggestion escapes the first four names and joins
  // them with ".*", so a to h in the six-column case stops at f. A trailing empty name leaves a
  // final ".*", and no names at all give just ".*".
  const Case cases[] = {
      {"\"a,b\",c\nx,y\n", {"a,b", "c"}, "a,b.*c"},
      {"a,b,\n", {"a", "b", ""}, "a.*b.*"},
      {" a , b \n", {" a ", " b "}, " a .* b "},
      {"\xEF\xBB\xBFName,Other\n", {"Name", "Other"}, "Name.*Other"},
      {"\n\r\n\nfirst,second\n", {"first", "second"}, "first.*second"},
      {"", {}, ".*"},
      {"\n\n\r\n", {}, ".*"},
      {"a;b;c\n", {"a;b;c"}, "a;b;c"},
      {"GAS:Methane,Temp (C)\n", {"GAS:Methane", "Temp (C)"}, "GAS:Methane.*Temp \\(C\\)"},
      {"a-b,c#d,e,f,g,h\n", {"a-b", "c#d", "e", "f", "g", "h"}, "a\\-b.*c\\#d.*e.*f"},
      {"x.y+z*,[q]{r}^$|?&~\\\n", {"x.y+z*", "[q]{r}^$|?&~\\"},
       "x\\.y\\+z\\*.*\\[q\\]\\{r\\}\\^\\$\\|\\?\\&\\~\\\\"},
  };
  for (const Case& c : cases) {
    const std::string path = path_of("h.csv", c.contents);
    // Builds the expected JSON array from the names; the closing bracket is added in the
    // comparison below.
    std::string names = "[";
    for (std::size_t i = 0; i < c.names.size(); ++i) {
      names += (i ? "," : "") + json::to_text(json::Value(c.names[i]));
    }
    EXPECT_EQ(call("ingest_csv_headers", path), R"({"ok":true,"value":)" + names + "]}") << c.contents;
    EXPECT_EQ(call("ingest_suggest_match_regex", path),
              R"({"ok":true,"value":)" + json::to_text(json::Value(c.suggestion)) + "}")
        << c.contents;
    // Every suggestion compiles and finds its own header line.
    auto compiled = MatchRegex::compile(c.suggestion);
    ASSERT_TRUE(compiled) << c.suggestion;
    EXPECT_TRUE(compiled->matches(c.contents)) << c.suggestion;
  }
  // Field and byte positions count from 0: field 1 is "b\xC3x", where \xC3 at index 1 lacks its
  // continuation byte.
  EXPECT_EQ(call("ingest_csv_headers", path_of("u.csv", "ok,b\xC3x\n")),
            R"({"ok":false,"error":{"kind":"Format","message":"format: ingest setup error: read headers: CSV parse )"
            R"~(error: record 0 (line 1, field: 1, byte: 0): invalid utf-8: invalid UTF-8 in field 1 near byte index 1"}})~");
}

TEST_F(IngestMatch, BoundedReadsAndRegularFilesOnly) {
  // One line of 20 MiB without a newline, above the limit of 16777216 bytes (16 MiB). Matching
  // reads lines and the header commands read CSV records, hence the two different messages.
  const std::string huge = path_of("huge.csv", std::string(20 << 20, 'a'));
  EXPECT_EQ(call("ingest_match", huge),
            R"({"ok":false,"error":{"kind":"Format","message":"format: io: line longer than 16777216 bytes"}})");
  const std::string too_long =
      R"({"ok":false,"error":{"kind":"Format","message":"format: ingest setup error: read headers: CSV record longer than 16777216 bytes"}})";
  EXPECT_EQ(call("ingest_csv_headers", huge), too_long);
  EXPECT_EQ(call("ingest_suggest_match_regex", huge), too_long);

  // An ordinary blocking open of a FIFO waits for a writer, and none ever comes here, so the
  // commands have to refuse it rather than hang.
  const std::string fifo = (files / "fifo.csv").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string not_regular =
      R"({"ok":false,"error":{"kind":"Format","message":"format: io: not a regular file"}})";
  for (const std::string_view command : {"ingest_match", "ingest_csv_headers", "ingest_suggest_match_regex"}) {
    EXPECT_EQ(call(command, fifo), not_regular) << command;
  }
  // `ingest_csv` gets an open project, a sensor layer and a known template name, leaving the FIFO
  // as the reason for the error.
  TempDir project;
  ASSERT_NE(invoke("project_new", R"({"path":)" + json::to_text(json::Value(project.path().string())) + "}")
                .find(R"("ok":true)"),
            std::string::npos);
  ASSERT_NE(invoke("layer_create", R"({"name":"s","kind":"sensor"})").find(R"("ok":true)"), std::string::npos);
  EXPECT_EQ(invoke("ingest_csv", R"({"layerId":1,"path":)" + json::to_text(json::Value(fifo)) +
                                     R"~(,"templateName":"Pergam Falcon Plus (position CSV)"})~"),
            not_regular);
}

}  // namespace
}  // namespace korv

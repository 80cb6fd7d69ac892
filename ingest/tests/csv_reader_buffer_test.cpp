// The tokenizer reads in chunks and hands out quote-free records as views
// into its buffer: records must come out whole wherever a chunk ends.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ingest/csv_reader.hpp"
#include "testsupport/testsupport.hpp"

namespace korv {
namespace {

using testing::TempDir;

struct ExpectedRecord {
  std::vector<std::string> fields;
  std::uint64_t line = 0;
  std::uint64_t byte = 0;
};

class SurveyWriter {
 public:
  void add(const std::vector<std::string>& fields, std::string_view line_end) {
    records_.push_back({fields, line_, text_.size()});
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i > 0) text_ += ',';
      append_field(fields[i]);
    }
    text_ += line_end;
    ++line_;
  }
  // Only after LF or CR LF: after a lone CR it would be the CR's LF.
  void add_empty_line() {
    text_ += '\n';
    ++line_;
  }
  const std::string& text() const { return text_; }
  const std::vector<ExpectedRecord>& records() const { return records_; }

 private:
  void append_field(const std::string& field) {
    if (field.find_first_of(",\"\n") == std::string::npos) {
      text_ += field;
      return;
    }
    text_ += '"';
    for (const char c : field) {
      if (c == '"') text_ += '"';
      if (c == '\n') ++line_;
      text_ += c;
    }
    text_ += '"';
  }

  std::string text_;
  std::vector<ExpectedRecord> records_;
  std::uint64_t line_ = 1;
};

std::vector<std::string> fields_for(std::uint64_t& state, std::size_t record) {
  static const std::string kCells[] = {"",       "7",      "46.9999994", "survey", "\xC3\xA9",
                                       "x y",    "a,b",    "say \"hi\"", "two\nlines",
                                       "\xE6\x97\xA5\xE6\x9C\xAC", "FX-0042"};
  const auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  std::vector<std::string> fields{"r" + std::to_string(record)};
  const std::size_t count = next() % 30;
  for (std::size_t i = 0; i < count; ++i) {
    std::string cell = kCells[next() % std::size(kCells)];
    if (next() % 8 == 0) cell += std::string(next() % 90, 'z');
    fields.push_back(std::move(cell));
  }
  // Records longer than half a chunk, and longer than a whole chunk: a
  // quoted field then always spans the end of a read.
  if (record == 700) fields.push_back(std::string(40000, 'x'));
  if (record == 1400) fields.push_back(std::string(70000, 'y'));
  if (record == 2100) fields.push_back("quoted, " + std::string(70000, 'q'));
  return fields;
}

TEST(CsvReaderBuffer, RecordsComeOutWholeAcrossReadChunks) {
  SurveyWriter writer;
  std::uint64_t state = 0x9E3779B97F4A7C15ULL;
  const std::string_view line_ends[] = {"\n", "\r\n", "\r"};
  for (std::size_t record = 0; record < 3000; ++record) {
    const std::string_view line_end = record == 2999 ? "" : line_ends[record % 3];
    writer.add(fields_for(state, record), line_end);
    if (record % 41 == 0 && line_end != "\r") writer.add_empty_line();
  }
  ASSERT_GT(writer.text().size(), 6u * 65536);
  TempDir dir;
  testing::write_file(dir / "f.csv", writer.text());
  auto file = InputFile::open(dir / "f.csv");
  ASSERT_TRUE(file);
  CsvReader reader(std::move(*file), ",");
  CsvRecord record;
  for (const ExpectedRecord& expected : writer.records()) {
    auto read = reader.read_record(record);
    ASSERT_TRUE(read) << read.error().message;
    ASSERT_TRUE(*read) << expected.fields.front();
    ASSERT_EQ(record.size(), expected.fields.size()) << expected.fields.front();
    for (std::size_t i = 0; i < record.size(); ++i) {
      // Compared as a whole, so that a failure does not print 70 kB.
      ASSERT_TRUE(record.field(i) == expected.fields[i])
          << expected.fields.front() << " field " << i;
    }
    ASSERT_EQ(record.line(), expected.line) << expected.fields.front();
    ASSERT_EQ(record.byte_offset(), expected.byte) << expected.fields.front();
  }
  auto end = reader.read_record(record);
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
}

// Non-ASCII bytes are found by a scan in blocks: a bad byte at any place of
// a block names its field and offset, and valid characters beside it pass.
TEST(CsvReaderBuffer, InvalidUtf8IsFoundAtEveryPlaceOfABlock) {
  for (std::size_t field = 0; field < 3; ++field) {
    for (std::size_t at = 0; at <= 6; ++at) {
      std::vector<std::string> fields(3, "ab\xC3\xA9" "cd");
      fields[field].insert(at, "\xFF");
      const std::string contents =
          "h\n\xC3\xA9," + fields[0] + "," + fields[1] + "," + fields[2] + "\n\xC3\xA9\n";
      TempDir dir;
      testing::write_file(dir / "f.csv", contents);
      auto file = InputFile::open(dir / "f.csv");
      ASSERT_TRUE(file);
      CsvReader reader(std::move(*file), ",");
      CsvRecord record;
      ASSERT_TRUE(*reader.read_record(record));
      auto bad = reader.read_record(record);
      ASSERT_FALSE(bad);
      // An 0xFF inside "é" breaks the character where the sequence began.
      const std::size_t index = at == 3 ? 2 : at;
      const std::string field_text = std::to_string(field + 1);
      EXPECT_EQ(bad.error().message,
                "CSV parse error: record 1 (line 2, field: " + field_text +
                    ", byte: 2): invalid utf-8: invalid UTF-8 in field " + field_text +
                    " near byte index " + std::to_string(index))
          << field << " " << at;
    }
  }
}

}  // namespace
}  // namespace korv

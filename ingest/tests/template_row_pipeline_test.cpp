/*
 * Checks that reading rows through TemplateRowPipeline gives the same result as pulling them one
 * by one from the template reader, whatever the thread budget. Generated survey files are read
 * twice, first directly into a Direct and then through the pipeline with a fresh reader, and rows,
 * encoded extras and the final error are compared. A second test destroys pipelines long before
 * the end of the file. A null row marks the end in both ways of reading, and a failed result ends
 * the loop with an error.
 */
#include "ingest/template_row_pipeline.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "core/parallel.hpp"
#include "ingest/template_listing.hpp"
#include "storage/extras_codec.hpp"
#include "testsupport/testsupport.hpp"

namespace korv {
namespace {

using testing::TempDir;
using testing::write_file;

constexpr std::string_view kHeader =
    "Date,Time,Pitch,Roll,Heading,Latitude,Longitude,Altitude,Velocity,GAS:Methane,Note,Gain\n";

Template falcon_plus() {
  auto all = builtin_templates();
  for (Template& t : *all) {
    if (t.name == "Pergam Falcon Plus (position CSV)") return t;
  }
  ADD_FAILURE() << "no Falcon Plus template";
  return {};
}

// Rows over several batches; some without extras, some skipped, one
// line possibly broken at `bad_line`.
std::string survey(std::size_t rows, std::size_t bad_line = 0) {
  std::string text(kHeader);
  for (std::size_t i = 0; i < rows; ++i) {
    const std::size_t line = i + 2;
    const std::string latitude = line == bad_line ? "abc" : std::to_string(51.0 + i * 1e-5);
    // Every eleventh row, starting with row 0, has an empty methane cell.
    const std::string value = i % 11 == 0 ? "" : std::to_string(1.9 + i % 7 * 0.1);
    // Note and Gain are empty together on multiples of 5, which gives rows without extras.
    const std::string note = i % 5 == 0 ? "" : "run " + std::to_string(i);
    const std::string gain = i % 5 == 0 ? "" : std::to_string(i % 3);
    text += "2024/03/05,12:00:0" + std::to_string(i % 10) + ".250,0.5,-0.25,90," + latitude +
            ",7.0,30,4.2," + value + "," + note + "," + gain + "\n";
  }
  return text;
}

struct Direct {
  std::vector<LayerRow> rows;
  std::string error;
};

// Rows read before a failure are kept, so the pipeline can be held to deliver the same rows before
// the same error.
Direct read_directly(const std::filesystem::path& path, const Template& tmpl) {
  Direct out;
  auto reader = open_template_csv(path, tmpl);
  EXPECT_TRUE(reader);
  while (true) {
    auto row = next_template_row(*reader);
    if (!row) {
      out.error = row.error().display();
      break;
    }
    if (*row == nullptr) break;
    out.rows.push_back(**row);
  }
  return out;
}

// The pipeline gives what the reader gives, row for row and error for
// error, with each row's extras compressed as the one-shot codec does.
TEST(TemplateRowPipeline, GivesTheReadersRowsInOrderWithEncodedExtras) {
  struct Case {
    std::size_t rows;
    std::size_t bad_line;
  };
  const Case cases[] = {{0, 0}, {1, 0}, {255, 0}, {256, 0}, {257, 0}, {3000, 0},
                        {3000, 2}, {3000, 258}, {3000, 3001}};
  const Template tmpl = falcon_plus();
  TempDir dir;
  // With one thread the consumer reads ahead itself; with more a helper does.
  for (const std::size_t budget : {1, 2, 8}) {
    for (const Case& c : cases) {
      parallel::set_thread_budget(budget);
      const auto path = dir / "survey.csv";
      write_file(path, survey(c.rows, c.bad_line));
      const Direct direct = read_directly(path, tmpl);
      // The direct pass has used up its own reader, so the pipeline gets a new one on the same
      // file.
      auto reader = open_template_csv(path, tmpl);
      ASSERT_TRUE(reader);
      TemplateRowPipeline pipeline(*reader);
      std::size_t index = 0;
      std::string error;
      while (true) {
        auto row = pipeline.next();
        if (!row) {
          error = row.error().display();
          break;
        }
        if (*row == nullptr) break;
        // Guards the index below in case the pipeline delivers more rows than the direct pass.
        ASSERT_LT(index, direct.rows.size());
        EXPECT_EQ((*row)->row, direct.rows[index]) << "row " << index;
        const auto& point = std::get<SensorPointRecord>((*row)->row);
        if (point.extras) {
          ASSERT_TRUE((*row)->extras);
          const auto blob = *encode_extras(*point.extras);
          // The four-iterator form also compares lengths, so a blob that is merely a prefix of the
          // other fails.
          EXPECT_TRUE(std::equal(blob.begin(), blob.end(), (*row)->extras->begin(), (*row)->extras->end()))
              << "row " << index;
        }
        ++index;
      }
      // Catches a pipeline that ends too soon, which the loop alone would not notice.
      EXPECT_EQ(index, direct.rows.size()) << c.rows << " rows, bad line " << c.bad_line << ", budget " << budget;
      EXPECT_EQ(error, direct.error);
      EXPECT_EQ(pipeline.next(), nullptr) << "the end after the end or an error";
    }
  }
  // The budget outlives the loop, so the test ends by setting 0 instead of leaving the last value,
  // 8.
  parallel::set_thread_budget(0);
}

// A writer that stops early (cancel, a failed insert) leaves the reading
// to stop by itself.
TEST(TemplateRowPipeline, StopsWhenAbandonedEarly) {
  TempDir dir;
  const auto path = dir / "survey.csv";
  write_file(path, survey(20000));
  const Template tmpl = falcon_plus();
  // Abandons the pipeline before the first row, after one row and after 700 of 20000.
  for (const std::size_t taken : {0, 1, 700}) {
    auto reader = open_template_csv(path, tmpl);
    ASSERT_TRUE(reader);
    // Declared after the reader and so destroyed before it: the pipeline can still use the reader
    // while it shuts down.
    TemplateRowPipeline pipeline(*reader);
    for (std::size_t i = 0; i < taken; ++i) ASSERT_NE(*pipeline.next(), nullptr);
  }
}

}  // namespace
}  // namespace korv

/*
 * Tests how wind samples and their roses are written and read back, both through the store and by
 * calling rose_from_json directly. The fixture creates one wind layer with a source file, and
 * tests add rows either through the regular writer or as raw SQL, which can hold values the writer
 * would not produce. One rose and its JSON text serve as the common reference for both directions.
 * Roses containing NaN are checked field by field, since NaN never equals itself.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "storage/tests/layer_testing.hpp"
#include "storage/wind_samples.hpp"

namespace korv {
namespace {

// Two edges make three speed bins, so each of the four sectors has three counts. The sectors sum
// to 1, 2, 1 and 0 out of 4, which gives 25, 50, 25 and 0 percent.
const WindRose kRose{.sectors = 4,
                     .speed_bin_edges = {2, 5.5},
                     .counts = {{1, 0, 0}, {0, 2, 0}, {0, 0, 1}, {0, 0, 0}},
                     .sector_pct = {25, 50, 25, 0},
                     .total = 4};
// The exact text the writer must produce: no spaces, fields in declared order, and whole doubles
// with a trailing ".0".
constexpr std::string_view kRoseJson =
    R"({"sectors":4,"speed_bin_edges":[2.0,5.5],"counts":[[1,0,0],[0,2,0],[0,0,1],[0,0,0]],)"
    R"("sector_pct":[25.0,50.0,25.0,0.0],"total":4})";

class WindSamplesTest : public testing::StoreTest {
 protected:
  // Registers file 1 of the layer, the file_idx that every row of insert() refers to.
  WindSamplesTest() : wind_(layer("W", LayerKind::Wind)) {
    exec("INSERT INTO source_file (layer_id, file_idx, source_path, display_name, row_count, "
         "ingest_ts_ms) VALUES (" + std::to_string(wind_.value) + ", 1, 'w', 'w', 0, 0)");
  }

  // One raw row; the values are SQL literals.
  void insert(int idx, std::string_view lat, std::string_view ts_ms, std::string_view height_m,
              std::string_view rose_json) {
    // The values are pasted in unquoted, so a caller can pass NULL, a quoted text or a blob
    // literal. Longitude, speed and direction are the same in every row.
    exec("INSERT INTO wind_sample (layer_id, idx, file_idx, lat, lon, ts_ms, speed_ms, "
         "direction_deg, height_m, rose_json) VALUES (" + std::to_string(wind_.value) + ", " +
         std::to_string(idx) + ", 1, " + std::string(lat) + ", 8.5, " + std::string(ts_ms) +
         ", 3.0, 180.0, " + std::string(height_m) + ", " + std::string(rose_json) + ")");
  }

  LayerId wind_;
};

TEST_F(WindSamplesTest, TheWriterStoresTheCompactFormAndNullForNonFinite) {
  WindRose with_nan = kRose;
  with_nan.sector_pct.back() = std::numeric_limits<double>::quiet_NaN();
  write_file(wind_, LayerKind::Wind,
             std::vector<LayerRow>{WindSampleRecord{.lat = 1, .lon = 2, .rose = kRose},
                                   WindSampleRecord{.lat = 1, .lon = 2, .rose = with_nan},
                                   WindSampleRecord{.lat = 1, .lon = 2}});
  std::string expected_nan(kRoseJson);
  // The first "0.0]" is the end of sector_pct, as 50.0 is followed by a comma. Three characters
  // are replaced and the bracket stays.
  expected_nan.replace(expected_nan.find("0.0]"), 3, "null");
  EXPECT_EQ(rows("SELECT rose_json FROM wind_sample ORDER BY idx"),
            std::string(kRoseJson) + "\n" + expected_nan + "\nNULL\n");

  const auto samples = *store_.read_wind_samples(wind_);
  ASSERT_EQ(samples.size(), 3u);
  EXPECT_EQ(samples[0].rose, kRose);
  ASSERT_TRUE(samples[1].rose);
  EXPECT_TRUE(std::isnan(samples[1].rose->sector_pct.back()));
  EXPECT_EQ(samples[1].rose->sector_pct[1], 50.0);
  EXPECT_EQ(samples[2].rose, std::nullopt);
}

// Covers a missing total, a null sector_pct (it may be left out but not be null), whole numbers
// written as 8.0 or 8e0, a total of -1 or 2^32, which 32 unsigned bits cannot hold, a repeated
// key, arrays of four or six elements instead of five, and text after the value.
TEST(WindRoseReader, TextsThatGiveNoRose) {
  const std::string texts[] = {
      "",
      "null",
      "{}",
      "\"rose\"",
      R"({"sectors":4,"speed_bin_edges":[],"counts":[]})",
      R"({"sectors":4,"speed_bin_edges":[],"counts":[],"sector_pct":null,"total":0})",
      R"({"sectors":8.0,"speed_bin_edges":[],"counts":[],"total":0})",
      R"({"sectors":8e0,"speed_bin_edges":[],"counts":[],"total":0})",
      R"({"sectors":8,"speed_bin_edges":[],"counts":[],"total":-1})",
      R"({"sectors":8,"speed_bin_edges":[],"counts":[],"total":4294967296})",
      R"({"sectors":8,"speed_bin_edges":[],"counts":[],"total":1,"total":2})",
      R"([4,[2.0],[[1]],[25.0]])",
      R"([4,[2.0],[[1]],[25.0],4,5])",
      std::string(kRoseJson) + " x",
      std::string(kRoseJson) + "{}",
      R"({"sectors":1,"speed_bin_edges":[],"counts":[[1]],"sector_pct":["25"],"total":1})",
      R"({"sectors":1,"speed_bin_edges":[true],"counts":[[1]],"total":1})",
  };
  for (const std::string& text : texts) EXPECT_EQ(rose_from_json(text), std::nullopt) << text;
}

// Keys may come in any order, unknown keys are skipped, and an array of the five values in field
// order is read like an object. Without sector_pct the list is empty.
TEST(WindRoseReader, TextsThatGiveARose) {
  const WindRose no_pct{.sectors = 1, .speed_bin_edges = {}, .counts = {{1}}, .total = 1};
  struct Case {
    std::string text;
    WindRose rose;
  };
  const Case cases[] = {
      {std::string(kRoseJson), kRose},
      {R"({"total":1,"counts":[[1]],"speed_bin_edges":[],"sectors":1})", no_pct},
      {R"({"sectors":1,"extra":{"deep":[null]},"speed_bin_edges":[],"counts":[[1]],"total":1})",
       no_pct},
      {R"([4,[2,5.5],[[1,0,0],[0,2,0],[0,0,1],[0,0,0]],[25,50,25,0],4])", kRose},
      {" \t" + std::string(kRoseJson) + " \r\n", kRose},
  };
  for (const Case& c : cases) {
    const auto rose = rose_from_json(c.text);
    ASSERT_TRUE(rose) << c.text;
    EXPECT_EQ(*rose, c.rose) << c.text;
  }
  // A null among the doubles comes back as NaN, which needs isnan because a comparison would fail.
  const auto with_null = rose_from_json(
      R"({"sectors":1,"speed_bin_edges":[null,3],"counts":[[1]],"sector_pct":[null],"total":1})");
  ASSERT_TRUE(with_null);
  EXPECT_TRUE(std::isnan(with_null->speed_bin_edges[0]));
  EXPECT_EQ(with_null->speed_bin_edges[1], 3.0);
  EXPECT_TRUE(std::isnan(with_null->sector_pct[0]));
}

// Inserted as 2, 0, 1 so that insertion order cannot pass for idx order. The '{}' in row 2 is
// readable text but no rose: the sample is returned without one.
TEST_F(WindSamplesTest, ReadsInIdxOrderKeepingAbsentFields) {
  insert(2, "50", "NULL", "NULL", "'{}'");
  insert(0, "51.5", "1700000000000", "10.5", "NULL");
  insert(1, "52.25", "5", "7", "'" + std::string(kRoseJson) + "'");
  const auto samples = store_.read_wind_samples(wind_);
  ASSERT_TRUE(samples) << samples.error().display();
  ASSERT_EQ(samples->size(), 3u);
  EXPECT_EQ((*samples)[0], (WindSampleRecord{51.5, 8.5, 1700000000000, 3.0, 180.0, 10.5, {}}));
  EXPECT_EQ((*samples)[1], (WindSampleRecord{52.25, 8.5, 5, 3.0, 180.0, 7.0, kRose}));
  EXPECT_EQ((*samples)[2], (WindSampleRecord{50.0, 8.5, std::nullopt, 3.0, 180.0, std::nullopt, {}}));

  // An unknown layer and a layer of another kind both give an empty list, not an error.
  EXPECT_TRUE(store_.read_wind_samples(LayerId{99})->empty());
  const LayerId sensor = layer("S");
  write_points(sensor, 2);
  EXPECT_TRUE(store_.read_wind_samples(sensor)->empty());
}

TEST_F(WindSamplesTest, WrongColumnTypesFailTheRead) {
  struct Case {
    const char* lat;
    const char* rose_json;
  };
  // Neither value can be read as its column's type: 'fifty' is no number and x'00' is a blob, not
  // text. Unlike unusable JSON text, this fails the whole read.
  for (const Case& c : {Case{"'fifty'", "NULL"}, Case{"50", "x'00'"}}) {
    // Removes the previous case's row, which would otherwise make the second read fail for the
    // wrong reason.
    exec("DELETE FROM wind_sample");
    insert(0, c.lat, "NULL", "NULL", c.rose_json);
    const auto samples = store_.read_wind_samples(wind_);
    ASSERT_FALSE(samples) << c.lat;
    EXPECT_TRUE(samples.error().is<CoreError::Storage>());
    EXPECT_TRUE(samples.error().display().starts_with("storage error: invalid column type"))
        << samples.error().display();
  }
}

}  // namespace
}  // namespace korv

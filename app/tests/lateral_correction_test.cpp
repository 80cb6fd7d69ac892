/*
 * Tests the lateral correction, which moves sensor rows sideways by an offset derived from
 * altitude and attitude and writes the result to a new layer. The same calculation is reached
 * through the bus command, through a direct call without events, and through a block-wise version
 * for rows held in columns, and the tests require these to agree with each other or with a plain
 * single pass. The skipInvalid argument sets the main rule: either the first bad row refuses the
 * whole run, or bad rows are dropped and counted. A refused run must not leave a layer behind.
 */
#include "app/commands/analysis/lateral_correction.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "app/bus_args.hpp"
#include "app/tests/analysis_testing.hpp"
#include "core/decode.hpp"
#include "storage/store_clock.hpp"

namespace korv::testing {
namespace {

// The extra text lands just before the closing brace, so it has to begin with a comma, as in
// ,"outputLayerName":"out". When it is empty, the optional keys are absent.
std::string args_of(LayerId source, bool skip_invalid, std::string_view extra = "") {
  return R"({"sourceLayerId":)" + std::to_string(source.value) + R"(,"skipInvalid":)" +
         (skip_invalid ? "true" : "false") + std::string(extra) + "}";
}

class LateralCorrectionRun : public AnalysisFixture {
 protected:
  LateralCorrectionRun() { open_project(); }

  std::string run(LayerId source, bool skip_invalid, std::string_view extra = "") {
    return call("algo_lateral_correction", args_of(source, skip_invalid, extra));
  }
};

// Good rows at 47°N; pitched 45° looking north, so each moves by its height.
std::vector<SensorPointRecord> good_rows(int count) {
  std::vector<SensorPointRecord> rows;
  // The numbers after the position are pitch, roll, heading and altitude. Since tan 45° is 1, row
  // i is shifted by 10 + i metres.
  for (int i = 0; i < count; ++i) rows.push_back(survey_row(47.0, 8.0 + i * 1e-4, 45.0, 0.0, 0.0, 10.0 + i));
  return rows;
}

TEST_F(LateralCorrectionRun, ArgumentsAreReadBeforeAnyJob) {
  const LayerId source = source_layer(good_rows(2));
  const std::string prefix = "invalid args `skipInvalid` for command `algo_lateral_correction`: ";
  struct Case {
    std::string args;
    std::string reply;
  };
  // The cases are a missing key, an explicit null, and a float where an integer is expected: 5.0
  // is refused although its value is whole.
  const Case cases[] = {
      {R"({"sourceLayerId":1})",
       args_error(prefix + "command algo_lateral_correction missing required key skipInvalid")},
      {R"({"sourceLayerId":1,"skipInvalid":null})",
       args_error(prefix + "invalid type: null, expected a boolean")},
      {R"({"sourceLayerId":5.0,"skipInvalid":true})",
       args_error("invalid args `sourceLayerId` for command `algo_lateral_correction`: invalid type: "
                  "floating point `5.0`, expected i64")},
  };
  for (const Case& c : cases) EXPECT_EQ(call("algo_lateral_correction", c.args), c.reply) << c.args;
  // Arguments are decoded before the job starts, so a bad one shows up only in the reply, without
  // even a started event.
  EXPECT_TRUE(shell->events().empty()) << "no job was started";
  EXPECT_EQ(layers().size(), 1u);
  (void)source;
}

TEST_F(LateralCorrectionRun, RefusalsAreInternalAndWriteNothing) {
  // Two rows are bad, but the refusal names only the first. Rows are counted from zero, so the
  // fourth is reported as row 3.
  std::vector<SensorPointRecord> bad_fourth = good_rows(5);
  bad_fourth[3].heading.reset();
  bad_fourth[4].pitch.reset();
  std::vector<SensorPointRecord> all_bad = good_rows(5);
  for (auto& row : all_bad) row.altitude = 0.0;
  all_bad[2].pitch = 88.0;  // a tilt refusal is counted the same

  struct Case {
    const char* name;
    LayerKind kind;
    std::vector<SensorPointRecord> rows;
    bool skip_invalid;
    std::string reply;  // "{id}" stands for the source layer's id
  };
  const std::string dropped =
      "internal: lateral correction: \"S\": all 5 row(s) were dropped — every row was missing "
      "pitch/roll/heading/altitude or had altitude ≤ 0. Nothing to write.";
  const Case cases[] = {
      {"wind source", LayerKind::Wind, {}, true,
       error_reply("Internal", "internal: lateral correction: source layer {id} must be a SENSOR layer (got Wind)")},
      {"leaks source", LayerKind::Leaks, {}, true,
       error_reply("Internal", "internal: lateral correction: source layer {id} must be a SENSOR layer (got Leaks)")},
      {"no rows", LayerKind::Sensor, {}, true,
       error_reply("Internal", "internal: lateral correction: source layer \"S\" has no rows")},
      {"a bad fourth row", LayerKind::Sensor, bad_fourth, false,
       error_reply("Internal", "internal: lateral correction: \"S\": row 3: heading is missing or non-finite")},
      {"every row bad", LayerKind::Sensor, all_bad, true, error_reply("Internal", dropped)},
  };
  // Each case creates its own source and deletes it at the end, so a layer count of one proves
  // that the refused run added nothing. The id is known only once the layer exists, which is why
  // the expected text has a placeholder.
  for (const Case& c : cases) {
    const LayerId source = make_layer("S", c.kind);
    if (!c.rows.empty()) write_rows(source, c.rows);
    std::string expected = c.reply;
    if (auto at = expected.find("{id}"); at != std::string::npos) expected.replace(at, 4, std::to_string(source.value));
    EXPECT_EQ(run(source, c.skip_invalid), expected) << c.name;
    EXPECT_EQ(layers().size(), 1u) << c.name << ": only the source";
    with_store([&](const ProjectStore& store) { return store.delete_layer(source); });
  }
  EXPECT_EQ(run(LayerId{99}, true), error_reply("Core", "core: layer not found: LayerId(99)"));
}

// The rows as the carried read holds them, without extras.
SensorLayerColumns held_as_read(const std::vector<SensorPointRecord>& records) {
  // The columns hold plain doubles, so an absent value is carried as NaN; the timestamp column
  // keeps real optionals.
  constexpr double kAbsent = std::numeric_limits<double>::quiet_NaN();
  SensorLayerColumns held;
  for (const SensorPointRecord& record : records) {
    held.lat.push_back(record.lat);
    held.lon.push_back(record.lon);
    held.ts_ms.push_back(std::nullopt);
    // Each column gets exactly one entry per record, present or not, because a row is found by the
    // same index in all of them.
    for (auto [column, value] : {std::pair{&held.altitude, record.altitude}, {&held.alt_ttf, record.alt_ttf},
                                 {&held.pitch, record.pitch}, {&held.roll, record.roll},
                                 {&held.heading, record.heading}, {&held.ground_speed, record.ground_speed},
                                 {&held.value, record.value}}) {
      column->push_back(value.value_or(kAbsent));
    }
    // An empty entry keeps the extras as long as the other columns.
    held.extras.push_stored({});
  }
  return held;
}

// Rows over several of the blocks the held rows are moved in, each block on
// a few threads: the positions, the refusals and the figures are those of
// the one pass in order, bit for bit.
TEST(LateralCorrectionOfHeldRows, ManyRowsMoveAndCountAsOnePassInOrder) {
  std::vector<SensorPointRecord> records;
  for (int i = 0; i < 150'000; ++i) {
    // The remainders keep pitch within ±15°, roll within ±10° and altitude between 5 and 94, so
    // only the three rows altered below can be refused.
    records.push_back(survey_row(47.0 + i * 1e-6, 8.0, std::fmod(i * 0.37, 30.0) - 15.0,
                                 std::fmod(i * 0.11, 20.0) - 10.0, std::fmod(i * 7.3, 360.0), 5.0 + i % 90));
  }
  records[9'000].pitch = 85.0;      // out of the envelope
  records[70'001].roll.reset();     // in the second block
  records[140'000].altitude = -2.0;  // in the third
  for (const bool skip_invalid : {true, false}) {
    SCOPED_TRACE(skip_invalid ? "refused rows skipped" : "the first refusal answers");
    auto reference = correct_lateral_positions(records, skip_invalid);
    auto corrected = correct_carried_rows(held_as_read(records), skip_invalid);
    ASSERT_EQ(corrected.has_value(), reference.has_value());
    // Without skipping, both versions must name row 9,000, the earliest of the three bad rows,
    // even if a thread meets a later one first.
    if (!reference) {
      EXPECT_EQ(corrected.error().display(), reference.error().display());
      EXPECT_EQ(reference.error().row, 9'000u);
      continue;
    }
    ASSERT_EQ(corrected->kept_count, reference->rows.size());
    EXPECT_EQ(corrected->kept_count, records.size() - 3);
    // The column version leaves refused rows in place and marks them, while the reference holds
    // kept rows only. This counter walks the reference: after the refusal at 9,000, row 9,001 is
    // compared with reference row 9,000.
    std::size_t kept = 0;
    for (std::size_t row = 0; row < records.size(); ++row) {
      if (!corrected->kept[row]) continue;
      ASSERT_EQ(corrected->rows.lat[row], reference->rows[kept].lat) << "row " << row;
      ASSERT_EQ(corrected->rows.lon[row], reference->rows[kept].lon) << "row " << row;
      ++kept;
    }
    // These are compared exactly, not within a tolerance. Floating-point sums depend on the order
    // of addition, so adding up per-block totals could change the last bits and fail here.
    EXPECT_EQ(corrected->statistics.mean_offset_m, reference->mean_offset_m);
    EXPECT_EQ(corrected->statistics.max_offset_m, reference->max_offset_m);
    EXPECT_EQ(corrected->statistics.mean_bearing_deg, reference->mean_bearing_deg);
  }
}

TEST_F(LateralCorrectionRun, TheResultSumsTheOffsetVectors) {
  // 10 m north (heading 0, 10 m up) and 30 m east (heading 90, 30 m up).
  const LayerId source = source_layer({survey_row(47.0, 8.0, 45.0, 0.0, 0.0, 10.0),
                                       survey_row(47.0, 8.001, 45.0, 0.0, 90.0, 30.0)});
  const std::string reply = run(source, false);
  auto parsed = json::parse(reply);
  ASSERT_TRUE(parsed && (*parsed)["ok"] == true) << reply;
  const json::Value& value = (*parsed)["value"];
  // The source is the project's first layer, so the output gets id 2, and without a given name it
  // takes the source's name plus a suffix.
  EXPECT_NE(reply.find(R"("value":{"outputLayerId":2,"outputLayerName":"S_corrected","rowCount":2,"skippedCount":0,"meanOffsetM":)"),
            std::string::npos)
      << reply;
  // The mean offset averages the lengths, (10 + 30) / 2 = 20 m, whatever their directions.
  EXPECT_NEAR(value["meanOffsetM"].get<double>(), 20.0, 1e-9);
  EXPECT_NEAR(value["maxOffsetM"].get<double>(), 30.0, 1e-9);
  // The mean bearing is the direction of the summed vectors, 10 m north plus 30 m east, so the
  // longer offset weighs more: about 71.6° and not the 45° that averaging the headings would give.
  EXPECT_NEAR(value["meanBearingDeg"].get<double>(), std::atan2(30.0, 10.0) * 180.0 / M_PI, 1e-9);
  EXPECT_NEAR(value["meanBearingDeg"].get<double>(), 71.565, 1e-3);

  const LayerId west = source_layer({survey_row(47.0, 8.0, 45.0, 0.0, 270.0, 30.0)}, "W");
  auto westward = json::parse(run(west, false));
  // atan2 yields -90° for a westward vector, so this requires bearings to be brought into the
  // range from 0 to 360.
  EXPECT_NEAR((*westward)["value"]["meanBearingDeg"].get<double>(), 270.0, 1e-9);

  // The record's own form: the keys in declaration order, a non-finite number as null.
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(decode::to_json(LateralCorrectionResult{LayerId{7}, "X", 3, 1, kNaN,
                                                    std::numeric_limits<double>::infinity(), 0.5}),
            R"({"outputLayerId":7,"outputLayerName":"X","rowCount":3,"skippedCount":1,)"
            R"("meanOffsetM":null,"maxOffsetM":null,"meanBearingDeg":0.5})");
}

TEST_F(LateralCorrectionRun, WrittenRowsKeepEverythingButThePosition) {
  std::vector<SensorPointRecord> rows = good_rows(4);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    rows[i].ts_ms = 1'709'640'000'000 + static_cast<std::int64_t>(i) * 100;
    // Row 1 has no value here, to show that an absent field stays absent in the output and does
    // not become a number.
    rows[i].alt_ttf = i == 1 ? std::optional<double>() : std::optional<double>(12.5 + i);
    rows[i].ground_speed = 4.25;
    rows[i].value = 300.0 + i;
    // The double space and the 2.50 would not survive parsing and rewriting, so finding them
    // unchanged shows that the extras are copied as text.
    rows[i].extras = R"({"b":"ü\t\"q\"",  "a":[1, 2.50],"z":null})";
  }
  rows[2].pitch.reset();  // skipped
  rows[3].extras.reset();
  const LayerId source = make_layer("S");
  // The rows are spread over three source files, so the run has to gather all files of the layer
  // and write one.
  write_rows(source, {rows[0], rows[1]}, "/data/one.csv");
  write_rows(source, {rows[2]}, "/data/two.csv");
  write_rows(source, {rows[3]}, "/data/three.csv");

  const std::string reply = run(source, true);
  auto parsed = json::parse(reply);
  ASSERT_TRUE(parsed && (*parsed)["ok"] == true) << reply;
  EXPECT_EQ((*parsed)["value"]["rowCount"], 3);
  EXPECT_EQ((*parsed)["value"]["skippedCount"], 1);

  const LayerContents written = contents(LayerId{(*parsed)["value"]["outputLayerId"].get<std::int64_t>()});
  ASSERT_EQ(written.files.size(), 1u) << "three source files become one";
  EXPECT_EQ(written.files[0].display_name, "lateral-correction (3 rows)");
  EXPECT_EQ(written.files[0].row_count, 3u);
  ASSERT_EQ(written.rows.size(), 3u);
  const std::size_t kept[] = {0, 1, 3};
  for (std::size_t i = 0; i < 3; ++i) {
    const SensorPointRecord& out = written.rows[i].second;
    SensorPointRecord expected = rows[kept[i]];
    EXPECT_GT(out.lat, expected.lat) << "moved north";
    // The position is taken over from the output, so the comparison that follows covers all other
    // fields of the record.
    expected.lat = out.lat;
    expected.lon = out.lon;
    EXPECT_EQ(out, expected) << "row " << i;
  }
  EXPECT_EQ(written.rows[0].second.extras, R"({"b":"ü\t\"q\"",  "a":[1, 2.50],"z":null})");
}

TEST_F(LateralCorrectionRun, RowsAreTakenInIdxOrderWhateverTheIndexLayout) {
  constexpr std::int64_t kClockMs = 1'700'000'000'000;
  // The layers are dumped from two separate projects, so stored times have to be the same for the
  // dumps to match.
  ScopedStoreClock clock(fixed_clock(kClockMs));
  std::vector<SensorPointRecord> rows;
  for (int i = 0; i < 7; ++i) {
    rows.push_back(survey_row(47.0 + i * 1e-4, 8.0 - i * 1e-4, 3.0 * i - 7.0, 2.0 - i, 51.0 * i, 20.0 + 3.7 * i));
    // The value marks the row's place in the source, so any later list of values reads as a list
    // of row indices.
    rows.back().value = i;
    rows.back().extras = R"({"i":)" + std::to_string(i) + "}";
  }
  rows[1].roll.reset();
  struct Outcome {
    std::vector<double> scanned;  // the values in the R*Tree scan's order
    std::string refusal;  // without skipping
    std::string reply;
    std::string dump;
    std::vector<double> written;  // the values of the new layer in idx order
  };
  const auto run_with_order = [&](const std::vector<std::uint32_t>& order) {
    TempDir dir;
    open_project(dir.path());
    const LayerId source = make_layer("S");
    // The rows keep their idx but are inserted in the given order, which changes the layout of the
    // spatial index and nothing else.
    write_rows_in_order(source, rows, order);
    Outcome out;
    with_store([&](const ProjectStore& store) {
      // Reading by bounding box returns the rows in the order of the index scan, which shows the
      // layout the run has to be independent of.
      const auto points = store.read_sensor_points_in_bbox(source, **store.sensor_layer_bbox(source));
      for (const auto& row : *points) {
        out.scanned.push_back(*row.value);
      }
      return 0;
    });
    out.refusal = run(source, false);
    out.reply = run(source, true);
    if (const auto written = layer_named("S_corrected")) {
      out.dump = layer_dump(written->id);
      for (const auto& [idx, row] : contents(written->id).rows) out.written.push_back(*row.value);
    }
    (void)take_active_project(*state);
    // The project has just been taken out of the state, so it is no longer active when the
    // temporary directory goes at the end of this lambda.
    return out;
  };
  const Outcome in_order = run_with_order({0, 1, 2, 3, 4, 5, 6});
  const Outcome shuffled = run_with_order({5, 2, 6, 0, 4, 1, 3});
  // If both layouts scanned alike, the comparisons below would pass without proving anything, so
  // the test stops here in that case.
  ASSERT_NE(in_order.scanned, shuffled.scanned) << "the two index layouts must scan differently";
  EXPECT_TRUE(in_order.reply.starts_with(R"({"ok":true,)")) << in_order.reply;
  for (const Outcome* outcome : {&in_order, &shuffled}) {
    // Row 1 is the only bad one and is inserted sixth in the shuffled run, yet both runs report it
    // under its idx.
    EXPECT_EQ(outcome->refusal,
              error_reply("Internal", "internal: lateral correction: \"S\": row 1: roll is missing or non-finite"));
  }
  EXPECT_EQ(in_order.reply, shuffled.reply);
  EXPECT_EQ(in_order.dump, shuffled.dump);
  EXPECT_EQ(shuffled.written, (std::vector<double>{0, 2, 3, 4, 5, 6})) << "the source's idx order";
}

TEST_F(LateralCorrectionRun, TheServerRoadWritesTheSameWithoutEvents) {
  constexpr std::int64_t kClockMs = 1'700'000'000'000;
  ScopedStoreClock clock(fixed_clock(kClockMs));
  std::vector<SensorPointRecord> rows = good_rows(4);
  // The roll gives this row an offset that is not purely along its heading, and the missing
  // heading below makes one row skipped, so both paths are compared.
  rows[1].roll = 30.0;
  rows[2].heading.reset();
  const auto seeded = [&](const std::filesystem::path& dir) {
    open_project(dir);
    return source_layer(rows);
  };

  TempDir by_command;
  const LayerId source_a = seeded(by_command.path());
  const std::string command_reply = run(source_a, true, R"(,"outputLayerName":"out")");
  const std::string command_dump = layer_dump(layer_named("out")->id);
  // All results of the command are read while its project is still active, because the second half
  // opens another one.
  const LayerContents command_layer = contents(layer_named("out")->id);
  (void)take_active_project(*state);

  TempDir by_server;
  const LayerId source_b = seeded(by_server.path());
  // The command run has already left events in this same shell, so the check is that the count
  // stays the same, not that it is zero.
  const std::size_t events_before = shell->events().size();
  auto direct = run_lateral_correction(*state, {source_b, "out", true});
  ASSERT_TRUE(direct) << direct.error().display();
  // Wrapping the direct result as a reply must give the command's text exactly, including ids,
  // counts and the three figures.
  EXPECT_EQ(ok_reply(result_reply(direct).json), command_reply);
  EXPECT_EQ(layer_dump(direct->output_layer_id), command_dump);
  EXPECT_EQ(contents(direct->output_layer_id), command_layer);
  EXPECT_EQ(shell->events().size(), events_before);
}

}  // namespace
}  // namespace korv::testing

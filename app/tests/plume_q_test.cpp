/*
 * These tests drive a run that turns sensor readings, wind samples and drawn shapes into a flow
 * rate and a set of chords per shape. The fixture builds the three layers in a project, starts the
 * run either as a JSON command or by a direct call, and then reads the stored rates and planes
 * back to compare them with the answer. Several tests first plant recognisable old results, so
 * that a kept, replaced or cleared value can be told apart. Others use hooks between the run's
 * phases to switch project, edit, delete or cancel while it is under way.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "algorithms/plume/sample_index.hpp"
#include "app/commands/analysis/analysis.hpp"
#include "app/commands/analysis/plume_run.hpp"
#include "app/commands/layers/plumes.hpp"
#include "app/tests/analysis_testing.hpp"
#include "core/json.hpp"
#include "storage/plumes.hpp"
#include "storage/wind_samples.hpp"

namespace korv::testing {
namespace {

constexpr double kLat0 = 47.0;
constexpr double kLon0 = 8.0;
// A degree of longitude shrinks with the cosine of the latitude, about 0.682 at 47 degrees. The
// factor inside turns degrees into radians.
const double kCos0 = std::cos(kLat0 * 0.017453292519943295);
// Expected both for a wind layer without rows and for one whose samples have no finite direction.
const char* const kNoWind =
    "internal: plume: wind layer has no usable samples in the sensor layer's time window";

// Takes metres east and north of the reference point and returns longitude first, then latitude.
// Dividing by the cosine keeps east-west distances true: 50 m east needs as many degrees as about
// 73 m north.
Vertex at(double x, double y) { return {kLon0 + x * kDegreesPerMetre / kCos0, kLat0 + y * kDegreesPerMetre}; }

// Corners run counter-clockwise from the south-west. The ring is left open, with four vertices and
// no repeat of the first.
std::vector<Vertex> square_at(double cx, double cy, double side) {
  const double h = side / 2;
  return {at(cx - h, cy - h), at(cx + h, cy - h), at(cx + h, cy + h), at(cx - h, cy + h)};
}

// A plume carried east along y = 0 over a 120 m field, one reading a metre.
std::vector<SensorPointRecord> plume_field(std::optional<std::int64_t> t0 = std::nullopt) {
  // Yields 121 * 121 = 14641 rows, x in the outer loop. The value does not depend on x, so each
  // north-south cut through the field sees the same profile and should give the same rate.
  std::vector<SensorPointRecord> rows;
  for (int i = 0; i <= 120; ++i) {
    for (int j = 0; j <= 120; ++j) {
      const double x = i - 60.0, y = j - 60.0;
      SensorPointRecord row;
      row.lon = at(x, y)[0];
      row.lat = at(x, y)[1];
      // Background 2 plus a Gaussian of height 1000 and standard deviation 10 m, since 200 = 2 *
      // 10 * 10. At y = 0 the value is 1002; at y = 50, five deviations out, the excess is below
      // 0.004, so a 100 m square takes in practically the whole plume.
      row.value = 2.0 + 1000.0 * std::exp(-y * y / 200.0);
      // The size is read before the push, so the first row gets t0 itself and the last t0 + 14640.
      if (t0) row.ts_ms = *t0 + static_cast<std::int64_t>(rows.size());
      rows.push_back(row);
    }
  }
  return rows;
}

// Without a timestamp the sample is untimed, which the time window test treats as a case of its
// own.
WindSampleRecord sample(double speed, double direction, std::optional<std::int64_t> ts = std::nullopt) {
  WindSampleRecord out;
  out.lat = kLat0;
  out.lon = kLon0;
  out.speed_ms = speed;
  out.direction_deg = direction;
  out.ts_ms = ts;
  return out;
}

struct Shape {
  std::string name;
  std::vector<Vertex> vertices;  // empty: undecodable bytes
};

// Tests that call scene() work on the three ids kept here, which args() and run_direct() read.
// Helpers that return a value report a failed setup by throwing, because gtest's ASSERT macros
// only work in functions returning void.
class PlumeRun : public AnalysisFixture {
 protected:
  PlumeRun() { open_project(); }

  LayerId wind_layer(const std::vector<WindSampleRecord>& samples) {
    const LayerId layer = make_layer("W", LayerKind::Wind);
    with_store([&](const ProjectStore& store) {
      auto write = SourceFileWrite::begin(store, {"/data/wind.csv", "wind.csv", layer, {}, {}}, LayerKind::Wind);
      if (!write) throw std::runtime_error(write.error().display());
      for (const auto& s : samples) {
        if (!write->sink().write_wind_row(s)) throw std::runtime_error("write_wind_row");
      }
      // The commit consumes the write, so it has to come after the last row and nothing may use
      // the write afterwards.
      if (!std::move(*write).commit()) throw std::runtime_error("commit");
      return 0;
    });
    return layer;
  }

  // Shapes are numbered from 0 in the order given, and the tests address them by that index.
  LayerId plume_layer(const std::vector<Shape>& shapes) {
    const LayerId layer = make_layer("P", LayerKind::Plumes);
    with_store([&](const ProjectStore& store) {
      for (const Shape& shape : shapes) {
        PlumeRow row;
        if (shape.vertices.empty()) {
          row.name = shape.name;
          // A WKB header alone takes five bytes, one for the byte order and four for the type, so
          // these three can never decode to a polygon.
          row.geom_wkb = {std::byte{1}, std::byte{3}, std::byte{0}};
        } else {
          row = *plume_vertices_to_wkb(shape.name, shape.vertices);
        }
        if (!store.add_drawn_plume(layer, row)) throw std::runtime_error("add_drawn_plume");
      }
      return 0;
    });
    return layer;
  }

  // Rates and planes as an earlier run leaves them.
  void set_old_results(LayerId layer, std::uint32_t idx) {
    // Leaves a flow rate of 1 and a single chord flagged as having signal. Tests recognise
    // untouched results by the rate 1.0 and by the row "idx/0/1", and a run with the default ten
    // planes cannot be mistaken for them.
    with_store([&](const ProjectStore& store) {
      const std::vector<RingPoint> chord = {{1, 2}, {3, 4}};
      if (!store.set_plume_flow_rate(layer, idx, PlumeFlowRate{1, 2, 3, 4, 5}) ||
          !store.replace_plume_planes(layer, idx, {{idx, 9.0, true, encode_wkb_line_string(chord)}})) {
        throw std::runtime_error("old results");
      }
      return 0;
    });
  }

  std::vector<PlumeRecord> plumes(LayerId layer) {
    return with_store([&](const ProjectStore& store) { return *store.read_plumes_indexed(layer); });
  }
  std::vector<PlumePlaneRecord> planes(LayerId layer) {
    return with_store([&](const ProjectStore& store) { return *store.read_plume_planes(layer); });
  }
  std::string plane_rows(LayerId layer) {
    // Writes each plane as "shape/sequence/signal" followed by a space, sorted by shape and then
    // sequence, for example "0/0/1 0/1/1 ". The space closing each entry lets tests search for "
    // 0/" or "1/0/1 " without matching the middle of a longer entry.
    return with_store([&](const ProjectStore& store) {
      auto locked = store.lock_connection();
      auto statement = sqlite::Statement::prepare(
          locked->connection(), "SELECT plume_idx, seq, with_signal FROM plume_plane WHERE layer_id = " +
                                    std::to_string(layer.value) + " ORDER BY 1, 2");
      std::string out;
      while (statement && *statement->step()) {
        out += statement->column_optional_text(0).value_or("") + "/" + statement->column_optional_text(1).value_or("") +
               "/" + statement->column_optional_text(2).value_or("") + " ";
      }
      return out;
    });
  }

  // The standard scene: the plume field, wind 3 m/s from the west, shapes as given.
  void scene(const std::vector<Shape>& shapes, std::vector<WindSampleRecord> wind = {sample(3.0, 270.0)}) {
    // The creation order matters: in a fresh project the layers get the ids 1, 2 and 3, and one
    // test expects plumeLayerId 3 in the reply text.
    source = source_layer(plume_field());
    wind_id = wind_layer(wind);
    plume = plume_layer(shapes);
  }

  // The overrides are raw JSON text pasted before the closing brace, so they must bring their own
  // leading comma, as in ,"overrides":{"nPlanes":4}.
  std::string args(std::string_view overrides = "") const {
    return R"({"sourceLayerId":)" + std::to_string(source.value) + R"(,"windLayerId":)" +
           std::to_string(wind_id.value) + R"(,"plumeLayerId":)" + std::to_string(plume.value) +
           std::string(overrides) + "}";
  }
  std::string run(std::string_view overrides = "") { return call("algo_plume_q", args(overrides)); }
  // Skips the JSON command, so it can pass values that JSON cannot express, and returns the typed
  // result or error.
  std::expected<PlumeQResult, AppError> run_direct(std::optional<PlumeOverrides> overrides = std::nullopt) {
    return run_plume_q(*state, {source, wind_id, plume, overrides});
  }

  LayerId source{0}, wind_id{0}, plume{0};
};

// Reaches from -50 to 50 m on both axes, within the field's 60 m, so readings surround it on all
// sides.
const Shape kCentre{"centre", square_at(0, 0, 100)};
// Its nearest corner lies at (375, 375) while the field ends at (60, 60), some 445 m away.
const Shape kAway{"away", square_at(400, 400, 50)};  // no reading within 15 m

// Copies the bytes because the offsets used, such as 9 and 17, are not aligned for a double. The
// value is taken in the host's byte order, so the check suits a little-endian machine, and the
// caller must have checked the size first.
double f64_at(const std::vector<std::byte>& bytes, std::size_t offset) {
  double value;
  std::memcpy(&value, bytes.data() + offset, 8);
  return value;
}
std::uint32_t u32_at(const std::vector<std::byte>& bytes, std::size_t offset) {
  std::uint32_t value;
  std::memcpy(&value, bytes.data() + offset, 4);
  return value;
}

TEST_F(PlumeRun, StoresTheRatesAndChordsOfEveryShapeAndAnswersThem) {
  scene({kCentre, kAway});
  const std::string reply = run();
  auto parsed = json::parse(reply);
  ASSERT_TRUE(parsed && (*parsed)["ok"].get<bool>()) << reply;
  const json::Value& value = (*parsed)["value"];
  // Keys in their order.
  std::size_t position = 0;
  for (const char* key : {"plumeLayerId", "plumeLayerName", "windSpeedMs", "windDirectionDeg", "shapes", "idx",
                          "name", "qKgPerHour", "meanQKgPerHour", "minQKgPerHour", "maxQKgPerHour", "spreadPct",
                          "nPlanesTotal", "nPlanesWithSignal", "backgroundPpmM", "polygonDownwindExtentM", "error"}) {
    // Each search starts at the previous hit, so a key that comes too early in the reply is not
    // found. The quotes keep "name" from matching inside "plumeLayerName".
    const std::size_t found = reply.find("\"" + std::string(key) + "\"", position);
    ASSERT_NE(found, std::string::npos) << key;
    position = found;
  }
  EXPECT_EQ(value["plumeLayerName"].get<std::string>(), "P");
  EXPECT_EQ(value["windSpeedMs"].get<double>(), 3.0);
  EXPECT_NEAR(value["windDirectionDeg"].get<double>(), 270.0, 1e-9);

  const json::Value& centre = value["shapes"][0];
  // The one absolute rate checked here, with a tolerance of one percent, about 1.84 either way.
  EXPECT_NEAR(centre["qKgPerHour"].get<double>(), 183.66, 183.66 * 0.01);
  EXPECT_EQ(centre["nPlanesTotal"].get<std::uint32_t>(), 10u);
  EXPECT_EQ(centre["nPlanesWithSignal"].get<std::uint32_t>(), 10u);
  EXPECT_TRUE(centre["error"].is_null());
  // No reading near the far shape: no signal, no rates, but its figures.
  EXPECT_NE(reply.find(R"("idx":1,"name":"away","qKgPerHour":null,"meanQKgPerHour":null,)"
                           R"("minQKgPerHour":null,"maxQKgPerHour":null,"spreadPct":null,"nPlanesTotal":10,)"
                           R"("nPlanesWithSignal":0,"backgroundPpmM":)"),
            std::string::npos)
      << reply;
  // The wind blows due east, so the downwind extent is the square's east-west side of 50 m.
  EXPECT_NEAR(value["shapes"][1]["polygonDownwindExtentM"].get<double>(), 50.0, 1e-6);

  const auto stored = plumes(plume);
  ASSERT_EQ(stored.size(), 2u);
  // Compared exactly: the number in the reply must read back as the very double that was stored.
  EXPECT_EQ(stored[0].row.flow_rate_kg_per_hour, centre["qKgPerHour"].get<double>());
  EXPECT_EQ(stored[0].row.flow_rate_mean_kg_per_hour, centre["meanQKgPerHour"].get<double>());
  EXPECT_EQ(stored[0].row.flow_rate_min_kg_per_hour, centre["minQKgPerHour"].get<double>());
  EXPECT_EQ(stored[0].row.flow_rate_max_kg_per_hour, centre["maxQKgPerHour"].get<double>());
  EXPECT_EQ(stored[0].row.flow_rate_spread_pct, centre["spreadPct"].get<double>());
  EXPECT_FALSE(stored[1].row.flow_rate_kg_per_hour || stored[1].row.flow_rate_mean_kg_per_hour ||
               stored[1].row.flow_rate_min_kg_per_hour || stored[1].row.flow_rate_max_kg_per_hour ||
               stored[1].row.flow_rate_spread_pct);

  // Ten planes for each of the two shapes. The far shape's planes are stored too, only with the
  // signal flag at 0.
  std::string expected_rows;
  for (int shape = 0; shape < 2; ++shape) {
    for (int seq = 0; seq < 10; ++seq) {
      expected_rows += std::to_string(shape) + "/" + std::to_string(seq) + "/" + (shape == 0 ? "1" : "0") + " ";
    }
  }
  EXPECT_EQ(plane_rows(plume), expected_rows);
  for (const PlumePlaneRecord& chord : planes(plume)) {
    const auto& wkb = chord.geom_wkb;
    // A WKB line string of two points: 1 byte for the order, 4 for the type, 4 for the point count
    // and 2 * 16 for the coordinates make 41. The first point's longitude and latitude sit at 9
    // and 17, the second's at 25 and 33.
    ASSERT_EQ(wkb.size(), 41u);
    EXPECT_EQ(wkb[0], std::byte{1});
    EXPECT_EQ(u32_at(wkb, 1), 2u);
    EXPECT_EQ(u32_at(wkb, 5), 2u);
    // A north-south chord, south end first.
    EXPECT_NEAR(f64_at(wkb, 9), f64_at(wkb, 25), 1e-12);
    EXPECT_LT(f64_at(wkb, 17), f64_at(wkb, 33));
    // The southern end is the shape's south edge: 50 m below the reference latitude for the first
    // shape, and 400 - 25 = 375 m above it for the second, hence the negative number.
    EXPECT_NEAR(f64_at(wkb, 17), kLat0 - (chord.plume_idx == 0 ? 50 : -375) * kDegreesPerMetre, 1e-9);
  }

  // Again with four planes: each shape's planes replaced, numbered from 0.
  ASSERT_TRUE(run(R"(,"overrides":{"nPlanes":4})").starts_with(R"({"ok":true)"));
  // Sequences 4 to 9 of the first run must be gone as well, which overwriting row by row would not
  // achieve.
  EXPECT_EQ(plane_rows(plume), "0/0/1 0/1/1 0/2/1 0/3/1 1/0/0 1/1/0 1/2/0 1/3/0 ");
}

TEST_F(PlumeRun, ANumberThatIsNotFiniteIsAnsweredNull) {
  // JSON has no infinity, so an infinite wind speed appears as null and so does the rate derived
  // from it, while the run itself still succeeds.
  scene({kCentre}, {sample(INFINITY, 270.0)});
  const std::string reply = run();
  EXPECT_TRUE(reply.starts_with(R"({"ok":true,"value":{"plumeLayerId":3,"plumeLayerName":"P",)"
                                R"("windSpeedMs":null,"windDirectionDeg":270.0,"shapes":[{"idx":0,"name":"centre",)"
                                R"("qKgPerHour":null,)"))
      << reply;
}

TEST_F(PlumeRun, TheWindIsTheMeanOfTheSamplesInTheReadingsTimeWindow) {
  constexpr std::int64_t t1 = 1'700'000'000'000;
  const std::int64_t t2 = t1 + 121 * 121 - 1;  // the field's last reading
  struct Case {
    const char* name;
    bool timed_rows;
    std::vector<WindSampleRecord> samples;
    double speed, direction;
    std::string error;
  };
  // The speed is a plain mean and the direction a circular one: 350 and 10 degrees give 0, not
  // 180. In the first case the 50 m/s sample one millisecond past the window must not count, or
  // the mean would be 56 / 3 instead of 3. When no sample falls inside, or the readings are
  // untimed, all samples are used, timed or not.
  const Case cases[] = {
      {"both ends of the window",
       true,
       {sample(2.0, 260.0, t1), sample(4.0, 280.0, t2), sample(50.0, 90.0, t2 + 1)},
       3.0,
       270.0,
       ""},
      {"nothing inside: all", true, {sample(2.0, 260.0, t2 + 1), sample(4.0, 280.0)}, 3.0, 270.0, ""},
      {"untimed rows: all", false, {sample(2.0, 260.0, t1), sample(4.0, 280.0)}, 3.0, 270.0, ""},
      {"untimed samples ignored", true, {sample(2.0, 270.0, t1), sample(40.0, 90.0)}, 2.0, 270.0, ""},
      {"across north", false, {sample(2.0, 350.0), sample(4.0, 10.0)}, 3.0, 0.0, ""},
      {"a direction that is not finite still has its speed",
       false,
       {sample(2.0, 350.0), sample(4.0, 10.0), sample(6.0, INFINITY)},
       4.0,
       0.0,
       ""},
      {"no finite direction", false, {sample(2.0, -INFINITY), sample(4.0, INFINITY)}, 0, 0, kNoWind},
  };
  for (const Case& c : cases) {
    // Each case gets a project of its own, so its layers do not mix with those of the case before.
    open_project(project.path() / c.name);
    source = source_layer(c.timed_rows ? plume_field(t1) : plume_field());
    wind_id = wind_layer(c.samples);
    plume = plume_layer({kCentre});
    auto result = run_direct();
    if (!c.error.empty()) {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error().display(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(result) << c.name << ": " << result.error().display();
    EXPECT_DOUBLE_EQ(result->wind_speed_ms, c.speed) << c.name;
    // Folds the direction into -180 to 180 so that a result just under 360 counts as close to 0.
    // An expected 270 becomes -90 in the same way.
    EXPECT_NEAR(std::fmod(result->wind_direction_deg + 180.0, 360.0) - 180.0, c.direction > 180 ? c.direction - 360 : c.direction, 1e-9)
        << c.name;
    // The fold would hide a result of exactly 360, so the half-open range is checked separately.
    EXPECT_GE(result->wind_direction_deg, 0.0);
    EXPECT_LT(result->wind_direction_deg, 360.0);
  }
}

TEST_F(PlumeRun, RunFailuresInTheirOrder) {
  const LayerId empty_sensor = make_layer("S0");                   // 1
  const LayerId empty_plumes = make_layer("P0", LayerKind::Plumes);  // 2
  const LayerId sensor = source_layer(plume_field());                // 3
  const LayerId wind = wind_layer({sample(3.0, 270.0)});             // 4
  const LayerId empty_wind = make_layer("W0", LayerKind::Wind);      // 5
  const LayerId shapes = plume_layer({kCentre});                     // 6
  struct Case {
    LayerId source, wind, plume;
    std::string error;
  };
  // The early cases break more than one rule, and the expected text shows which check comes first.
  // In the first, the missing polygon wins over the sensor layer without rows; in the third, the
  // wrong source kind wins over the wrong wind kind and the unknown layer 99. The ids in the texts
  // follow from the creation order above.
  const Case cases[] = {
      {empty_sensor, wind, empty_plumes, "internal: plume: layer has no polygon yet — draw one on the map first"},
      {sensor, sensor, shapes, "internal: plume: wind layer 3 must be a WIND layer (got Sensor)"},
      {wind, sensor, LayerId{99}, "internal: plume: source layer 4 must be a SENSOR layer (got Wind)"},
      {sensor, wind, wind, "internal: plume: plume layer 4 must be a PLUMES layer (got Wind)"},
      {sensor, wind, LayerId{99}, "core: layer not found: LayerId(99)"},
      {empty_sensor, wind, shapes, "internal: plume: source SENSOR layer has no rows"},
      {sensor, empty_wind, shapes, kNoWind},
  };
  for (const Case& c : cases) {
    auto result = run_plume_q(*state, {c.source, c.wind, c.plume, std::nullopt});
    ASSERT_FALSE(result) << c.error;
    EXPECT_EQ(result.error().display(), c.error);
  }
  (void)take_active_project(*state);
  // With no project open, layers that were valid a moment ago no longer matter.
  auto closed = run_plume_q(*state, {sensor, wind, shapes, std::nullopt});
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().kind(), "NoActiveProject");
}

TEST_F(PlumeRun, AFailedShapeLosesItsResultsWhileTheOthersAreEvaluated) {
  scene({{"broken", {}}, kCentre});
  set_old_results(plume, 0);
  auto result = run_direct();
  ASSERT_TRUE(result) << result.error().display();
  const PlumeShapeQ& broken = result->shapes.at(0);
  EXPECT_EQ(broken.error, "polygon has no usable outer ring");
  EXPECT_FALSE(broken.q_kg_per_hour || broken.background_ppm_m || broken.polygon_downwind_extent_m);
  EXPECT_EQ(broken.n_planes_total, 0u);
  EXPECT_EQ(broken.n_planes_with_signal, 0u);
  EXPECT_TRUE(result->shapes.at(1).q_kg_per_hour);
  EXPECT_FALSE(plumes(plume)[0].row.flow_rate_kg_per_hour);
  EXPECT_TRUE(plumes(plume)[1].row.flow_rate_kg_per_hour);
  const std::string rows = plane_rows(plume);
  // The first test covers an entry at the very start and the second any later one. A sequence
  // number 0, as in "1/0/1", follows a slash and so does not match.
  EXPECT_TRUE(!rows.starts_with("0/") && rows.find(" 0/") == std::string::npos) << "its old planes are gone: " << rows;
}

TEST_F(PlumeRun, AWindBelowTheMinimumFailsEveryShapeButNotTheRun) {
  // 0.3 m/s is under the 0.50 m/s threshold. The error belongs to each shape, so the call
  // succeeds, yet the old rates and planes planted below still have to disappear.
  scene({kCentre, kAway}, {sample(0.3, 270.0)});
  set_old_results(plume, 0);
  set_old_results(plume, 1);
  auto result = run_direct();
  ASSERT_TRUE(result) << result.error().display();
  for (const PlumeShapeQ& shape : result->shapes) {
    EXPECT_EQ(shape.error,
              "wind speed 0.30 m/s is below the 0.50 m/s threshold; mass balance requires advective transport");
  }
  for (const PlumeRecord& record : plumes(plume)) EXPECT_FALSE(record.row.flow_rate_kg_per_hour);
  EXPECT_EQ(plane_rows(plume), "");
}

TEST_F(PlumeRun, OverridesAndTheirBounds) {
  scene({{"fifty", square_at(0, 0, 50)}, {"hundred", square_at(0, 0, 100)}});
  const std::string prefix = "invalid args `overrides` for command `algo_plume_q`: ";
  const std::string bins = "internal: plume: {} plane(s) of binWidthM {} m would need more than 100000000 bins on shape 0";
  const auto bins_text = [&](std::string planes, std::string width) {
    std::string text = bins;
    // Each replacement uses up the first placeholder left, so the plane count has to go in before
    // the width.
    text.replace(text.find("{}"), 2, planes);
    text.replace(text.find("{}"), 2, width);
    return text;
  };
  struct Case {
    std::string overrides;
    std::string outcome;  // "planes N/M" for a run, else the error text
  };
  // A null or unknown field leaves the default of ten planes, and the array form is positional,
  // with the plane count first. A width of 1e-12 m over a 50 m shape would need some 5e13 bins for
  // one plane, far over the limit, and the text names shape 0 because that shape already breaks
  // it. A negative width is accepted but leaves every plane without signal.
  const Case cases[] = {
      {R"(,"overrides":{"nPlanes":20})", "planes 20/20"},
      {R"(,"overrides":{"bufferM":null,"unknown":5})", "planes 10/10"},
      {R"(,"overrides":null)", "planes 10/10"},
      {R"(,"overrides":[4,null,null,null,null,null,null])", "planes 4/4"},
      {R"(,"overrides":[4,null,null,null,null,null])",
       prefix + "invalid length 6, expected struct PlumeOverrides with 7 elements"},
      {R"(,"overrides":"x")", prefix + R"(invalid type: string "x", expected struct PlumeOverrides)"},
      {R"(,"overrides":{"nPlanes":4294967295})", "internal: plume: nPlanes must be at most 10000 (got 4294967295)"},
      {R"(,"overrides":{"binWidthM":1e-12})", bins_text("10", "0.000000000001")},
      {R"(,"overrides":{"binWidthM":0})", bins_text("10", "0")},
      {R"(,"overrides":{"binWidthM":-1})", "planes 10/0"},
  };
  for (const Case& c : cases) {
    // Read anew for each case, since the accepted runs before it have stored new rates.
    const auto stored_before = plumes(plume);
    const std::string reply = run(c.overrides);
    auto parsed = json::parse(reply);
    ASSERT_TRUE(parsed) << reply;
    if (c.outcome.starts_with("planes ")) {
      ASSERT_TRUE((*parsed)["ok"].get<bool>()) << c.overrides << ": " << reply;
      const json::Value& shape = (*parsed)["value"]["shapes"][1];
      EXPECT_EQ("planes " + std::to_string(shape["nPlanesTotal"].get<std::uint32_t>()) + "/" +
                    std::to_string(shape["nPlanesWithSignal"].get<std::uint32_t>()),
                c.outcome)
          << c.overrides;
      continue;
    }
    ASSERT_FALSE((*parsed)["ok"].get<bool>()) << c.overrides;
    const json::Value& error = (*parsed)["error"];
    // An error arrives either as a bare string or as an object with a message. Both are reduced to
    // their text.
    const std::string text = error.is_string() ? error.get<std::string>() : error["message"].get<std::string>();
    EXPECT_EQ(text, c.outcome) << c.overrides;
    EXPECT_EQ(plumes(plume), stored_before) << "nothing stored: " << c.overrides;
  }
  // NaN and +∞ reach the run only directly; like a negative width, no bins.
  for (const double width : {NAN, INFINITY}) {
    PlumeOverrides overrides;
    overrides.bin_width_m = width;
    auto result = run_direct(overrides);
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(result->shapes[1].n_planes_total, 10u);
    EXPECT_EQ(result->shapes[1].n_planes_with_signal, 0u);
  }
  PlumeOverrides many;
  // The largest count accepted, where one refused case above asks for 4294967295.
  many.n_planes = 10000;
  auto result = run_direct(many);
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(result->shapes[1].n_planes_with_signal, 10000u);
}

TEST_F(PlumeRun, AnotherProjectOpenedMeanwhileGetsNothing) {
  scene({kCentre});
  set_old_results(plume, 0);
  const auto before = plumes(plume);
  TempDir other;
  // The hook opens the other project after the run has started and before it stores. Layer ids
  // mean something only within their project, so storing by id now could hit the wrong layer.
  ScopedAnalysisSeams seams({.between_phases = [&](AppState&) { open_project(other.path()); }});
  EXPECT_EQ(run(), error_reply("Internal", "internal: plume: the project changed while the analysis ran"));
  EXPECT_TRUE(layers().empty()) << "the other project is untouched";
  open_project();
  // Reopening the first project shows that it was left alone as well, old rates included.
  EXPECT_EQ(plumes(plume), before);
}

TEST_F(PlumeRun, AShapeEditedMeanwhileKeepsTheEdit) {
  scene({kCentre, {"second", square_at(0, 0, 80)}});
  set_old_results(plume, 0);
  set_old_results(plume, 1);
  const std::string planes_before = plane_rows(plume);
  std::string edited;
  // The edit goes through the ordinary command while the run is between its phases. Its reply is
  // kept and checked after the run.
  ScopedAnalysisSeams seams({.between_phases = [&](AppState&) {
    edited = call("plume_update", R"({"layerId":)" + std::to_string(plume.value) +
                                      R"(,"idx":1,"name":"moved","vertices":[[8.0,47.0],[8.001,47.0],[8.001,47.001]]})");
  }});
  const std::string reply = run();
  EXPECT_EQ(edited, ok_reply("null"));
  auto parsed = json::parse(reply);
  ASSERT_TRUE(parsed && (*parsed)["ok"].get<bool>()) << reply;
  EXPECT_NE(reply.find(R"({"idx":1,"name":"second","qKgPerHour":null,"meanQKgPerHour":null,"minQKgPerHour":null,)"
                    R"("maxQKgPerHour":null,"spreadPct":null,"nPlanesTotal":0,"nPlanesWithSignal":0,)"
                    R"("backgroundPpmM":null,"polygonDownwindExtentM":null,)"
                    R"("error":"the shape changed while the analysis ran"})"),
            std::string::npos)
      << reply;
  const auto stored = plumes(plume);
  EXPECT_EQ(stored[1].row.name, "moved");
  // The result computed for the old outline must not be attached to the new one, so shape 1 is
  // answered with an error and keeps its planted rate. Shape 0 was not edited and is stored as
  // usual.
  EXPECT_EQ(stored[1].row.flow_rate_kg_per_hour, 1.0) << "the rates it had before the run";
  EXPECT_NE(stored[0].row.flow_rate_kg_per_hour, 1.0);
  EXPECT_NE(plane_rows(plume).find("1/0/1 "), std::string::npos);
  // A stored result would have added a second chord, "1/1/". The closing slash keeps shape 0's own
  // "0/1/1 " from matching.
  EXPECT_EQ(plane_rows(plume).find("1/1/"), std::string::npos) << "shape 1 keeps its one old chord";
  (void)planes_before;
}

TEST_F(PlumeRun, AShapeDeletedMeanwhileEndsTheStoreThere) {
  scene({kCentre, {"second", square_at(0, 0, 80)}, {"third", square_at(0, 0, 60)}});
  for (std::uint32_t idx = 0; idx < 3; ++idx) set_old_results(plume, idx);
  // Shapes are stored in index order and each one stays stored. The missing shape 1 therefore ends
  // the run with an error after shape 0 has its new rate and before shape 2 is reached.
  ScopedAnalysisSeams seams({.between_phases = [&](AppState&) {
    call("plume_delete", R"({"layerId":)" + std::to_string(plume.value) + R"(,"idx":1})");
  }});
  EXPECT_EQ(run(), error_reply("Core", "core: invalid input: plume feature (" + std::to_string(plume.value) +
                                           ", 1) not found"));
  const auto stored = plumes(plume);
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_NE(stored[0].row.flow_rate_kg_per_hour, 1.0) << "shape 0 was stored";
  // Deleting a shape does not renumber the rest, so the second record left still has index 2.
  EXPECT_EQ(stored[1].idx, 2u);
  EXPECT_EQ(stored[1].row.flow_rate_kg_per_hour, 1.0) << "shape 2 keeps its old values";
}

TEST_F(PlumeRun, TheJobAndTheDirectRunStoreAndAnswerTheSame) {
  scene({kCentre, kAway});
  const std::string reply = run();
  const auto stored = plumes(plume);
  const auto chords = planes(plume);
  const std::string started = R"({"kind":"started","jobId":"J","label":"Computing plume Q…","total":null})";
  const std::string done = R"({"kind":"done","jobId":"J","success":true,"message":null})";
  EXPECT_EQ(record(), (std::vector<std::string>{started, done, "reply " + reply}));

  // Plants different values again, so the comparisons below pass only if the direct run really
  // writes its results.
  set_old_results(plume, 0);
  const std::size_t entries = shell->entries().size();
  auto direct = run_direct();
  ASSERT_TRUE(direct);
  EXPECT_EQ(ok_reply(decode::to_json(*direct)), reply);
  EXPECT_EQ(plumes(plume), stored);
  EXPECT_EQ(planes(plume), chords);
  // The count was taken before the direct run, so an equal count means that only the job reports
  // started and done.
  EXPECT_EQ(shell->entries().size(), entries) << "no events";
}

TEST_F(PlumeRun, ACancelDuringTheRunStoresEveryShape) {
  scene({kCentre, kAway});
  set_old_results(plume, 1);
  std::string job;
  // The first hook learns the job's id and the second cancels by it, after the run has begun. The
  // string is declared before the hooks because both hold a reference to it.
  ScopedAnalysisSeams seams({
      .before_run = [&job](AppState&, const std::string& job_id) { job = job_id; },
      .between_phases = [&job](AppState& shared) { shared.jobs->progress_cancel(job); },
  });
  EXPECT_EQ(run(), error_reply("Cancelled", "cancelled"));
  // The caller is told the run was cancelled, but the store phase still completes: shape 0 gets
  // its rate, and shape 1 loses its old rate and its old chord with signal.
  const auto stored = plumes(plume);
  EXPECT_TRUE(stored[0].row.flow_rate_kg_per_hour);
  EXPECT_FALSE(stored[1].row.flow_rate_kg_per_hour) << "no signal: its old rates are cleared";
  EXPECT_EQ(plane_rows(plume).find("1/0/1"), std::string::npos);
}

}  // namespace
}  // namespace korv::testing

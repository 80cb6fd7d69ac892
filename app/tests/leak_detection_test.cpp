/*
 * Runs the leak detection command through its text interface against small stored projects, and
 * checks both the reply and the rows it leaves behind. The helpers build readings, winds and
 * boundary polygons around latitude 47, longitude 8, and the fixture writes them as layers of an
 * open project. A test then calls the command with the source layer's id plus spliced-in JSON, and
 * compares the reply with text built from the same inputs. Settings reach a run from two places,
 * the project's stored snapshot and the overrides in the call, so some tests rewrite the snapshot
 * first. Layers have to exist before a call can name them, and expected ids rely on the order in
 * which they were made.
 */
#include "app/commands/analysis/leak.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "app/bus_args.hpp"
#include "app/commands/analysis/analysis.hpp"
#include "app/tests/analysis_testing.hpp"
#include "core/decode.hpp"
#include "ingest/wkb/wkb.hpp"
#include "storage/store_clock.hpp"

namespace korv::testing {
namespace {

// Five metres north is therefore about 0.0000449 degrees.
constexpr double kMetre = 8.98311174991017e-06;  // of latitude, in degrees

// Time follows distance: a reading 5 m further north is stamped 5000 ms later, so rows listed from
// south to north are in time order too.
SensorPointRecord reading(double north_m, double value) {
  SensorPointRecord row;
  row.lat = 47.0 + north_m * kMetre;
  row.lon = 8.0;
  row.value = value;
  row.ts_ms = 1'700'000'000'000 + static_cast<std::int64_t>(north_m * 1000);
  row.altitude = 30.0;
  return row;
}

// Three readings 5 m apart above the default threshold, one below it.
std::vector<SensorPointRecord> plume_rows() {
  // With the default threshold of 300, the readings 400, 900 and 600 count and 120 does not, which
  // gives one cluster of three points with a peak of 900.
  return {reading(0, 400.0), reading(5, 900.0), reading(10, 600.0), reading(15, 120.0)};
}

// A square around the readings' place, `size_m` a side, `offset_m` north.
Ring square(double offset_m, double size_m) {
  // Half a side in degrees, used for both axes; a size of 20 gives about 0.0000898. The corners
  // below are longitude first, then latitude, and the first corner is not repeated at the end.
  const double half = size_m / 2 * kMetre;
  const double lat = 47.0 + offset_m * kMetre;
  return {{8.0 - half, lat - half}, {8.0 + half, lat - half}, {8.0 + half, lat + half}, {8.0 - half, lat + half}};
}

// The box is fixed, not computed from the geometry, and it contains the readings. A polygon 600 m
// away, about 0.0054 degrees, still gets a box around them, so its exclusion has to come from the
// polygon itself.
BoundaryFeature feature(std::vector<std::byte> wkb) {
  BoundaryFeature out;
  out.geom_wkb = std::move(wkb);
  out.min_lat = 46.9;
  out.max_lat = 47.1;
  out.min_lon = 7.9;
  out.max_lon = 8.1;
  return out;
}

// Replaces the first "{id}", whose length is the 4 below, and returns text without it unchanged.
// "{id+1}" does not match, because the closing brace must follow directly, so the caller handles
// that one separately.
std::string with_id(std::string text, LayerId id) {
  const auto at = text.find("{id}");
  if (at != std::string::npos) text.replace(at, 4, std::to_string(id.value));
  return text;
}

// Direction stays 0, so averaging several samples leaves it at 0 and just the speed varies: 2 and
// 4 m/s give a mean of 3.
WindSampleRecord northerly(double speed_ms) {
  WindSampleRecord sample;
  sample.lat = 47.0;
  sample.lon = 8.0;
  sample.speed_ms = speed_ms;
  sample.direction_deg = 0.0;
  return sample;
}

// The constructor opens a project, so a test body can make layers at once. A test that needs
// several projects opens the others itself.
class LeakDetectionRun : public AnalysisFixture {
 protected:
  LeakDetectionRun() { open_project(); }

  // `extra` is spliced in before the closing brace, so it must be empty or begin with a comma:
  // source 1 with ,"windLayerId":2 becomes {"sourceLayerId":1,"windLayerId":2}.
  std::string run(LayerId source, std::string_view extra = "") {
    return call("algo_leak_detection", R"({"sourceLayerId":)" + std::to_string(source.value) + std::string(extra) + "}");
  }

  // An ASSERT inside the lambda leaves the lambda alone. After a refused row the test is marked
  // failed, but the layer is still committed and its id returned.
  LayerId wind_layer(const std::vector<WindSampleRecord>& samples, std::string_view name = "W") {
    const LayerId layer = make_layer(name, LayerKind::Wind);
    write_layer(layer, LayerKind::Wind, [&](IngestSink& sink) {
      for (const WindSampleRecord& sample : samples) ASSERT_TRUE(sink.write_wind_row(sample));
    });
    return layer;
  }

  // The order of `features` matters, since errors name a feature by its zero-based position. An
  // empty list is allowed and gives a boundaries layer without polygons.
  LayerId boundary_layer(const std::vector<BoundaryFeature>& features, std::string_view name = "B") {
    const LayerId layer = make_layer(name, LayerKind::Boundaries);
    write_layer(layer, LayerKind::Boundaries, [&](IngestSink& sink) {
      for (const BoundaryFeature& f : features) ASSERT_TRUE(sink.write_boundary_row(f));
    });
    return layer;
  }

  // Adds one source file to a layer that already exists, with the rows `rows` sends to the sink.
  // Failures throw because the callers need a layer id back; the exception ends the test as
  // failed.
  template <class Rows>
  void write_layer(LayerId layer, LayerKind kind, Rows rows) {
    with_store([&](const ProjectStore& store) {
      const NewSourceFile file{"/data/input", "input", layer, std::nullopt, std::nullopt};
      auto write = SourceFileWrite::begin(store, file, kind);
      if (!write) throw std::runtime_error(write.error().display());
      rows(write->sink());
      // Committing consumes the write, hence the move; nothing may be sent to the sink afterwards.
      if (!std::move(*write).commit()) throw std::runtime_error("commit");
      return 0;
    });
  }

  // Changes the threshold in the project's own settings, which a run uses when the call does not
  // override it. The stored snapshot is read, altered in one field and written back, so the other
  // settings survive. It needs an open project that already has a snapshot.
  void set_threshold(double threshold) {
    with_store([&](const ProjectStore& store) {
      auto config = AppConfig::from_json(**store.get_meta("config_snapshot"));
      config->leak_detection.threshold_ppm_m = threshold;
      return store.set_meta("config_snapshot", *config->to_json());
    });
  }

  // Same read, alter and write back as set_threshold, so it has the same preconditions and the
  // value also stays for later runs in this project.
  void set_wind_clamp(double clamp_m) {
    with_store([&](const ProjectStore& store) {
      auto config = AppConfig::from_json(**store.get_meta("config_snapshot"));
      config->leak_detection.wind_position_d_clamp_m = clamp_m;
      return store.set_meta("config_snapshot", *config->to_json());
    });
  }

  // A new 3 m/s wind layer, and the arguments that use it with `overrides`.
  std::string with_wind(std::string_view overrides) {
    // The counter gives repeated calls in one project different layer names. `overrides` must be a
    // complete JSON value; "{}" overrides nothing.
    const LayerId wind = wind_layer({northerly(2.0), northerly(4.0)}, "wind " + std::to_string(++wind_layers_));
    return R"(,"windLayerId":)" + std::to_string(wind.value) + R"(,"overrides":)" + std::string(overrides);
  }

  // Starts at 0 for each test, as the framework builds a new fixture object every time, and goes
  // on counting when a test opens another project.
  int wind_layers_ = 0;

  // Lets the next case write under the same output name, which would otherwise be refused as a
  // conflict. Does nothing when no leaks layer has that name.
  void drop_layer(std::string_view name) {
    if (const auto made = layer_named(name, LayerKind::Leaks)) {
      with_store([&](const ProjectStore& store) { return store.delete_layer(made->id); });
    }
  }
};

TEST_F(LeakDetectionRun, OneRowPerLeakAndTheResult) {
  constexpr std::int64_t kClockMs = 1'709'640'000'123;
  // The clock is held still so that the ingest time in the file record can be compared exactly.
  ScopedStoreClock clock(fixed_clock(kClockMs));
  const std::vector<SensorPointRecord> rows = plume_rows();
  const LayerId source = source_layer(rows, "Survey");
  LeakDetectionConfig defaults = AppConfig::defaults()->leak_detection;
  // The detector is called directly on the same rows and defaults, so the stored position can be
  // compared without writing out coordinates. The first run below likewise has neither wind nor
  // boundaries.
  const std::vector<DetectedLeak> expected = detect_leaks({SensorLayerColumns::from_records(rows), {}, {}, defaults});
  ASSERT_EQ(expected.size(), 1u);

  const std::string reply = run(source);
  const auto written = layer_named("Survey_leaks_300", LayerKind::Leaks);
  ASSERT_TRUE(written) << reply;
  // The default output name joins the source name, "_leaks_" and the threshold, so 300.0 ends it
  // with 300.
  EXPECT_EQ(reply, ok_reply(R"({"outputLayerId":)" + std::to_string(written->id.value) +
                            R"(,"outputLayerName":"Survey_leaks_300","leakCount":1,"windDirectionDeg":null,"windSpeedMs":null})"));
  const LayerContents layer = contents(written->id);
  // The leaks are stored under a single made-up source file, whose row count is the number of
  // leaks.
  EXPECT_EQ(layer.files, (std::vector<SourceFileRecord>{{written->id.value, 1, "<algorithm:leak_detection>",
                                                         "leak-detection (1 clusters)", std::nullopt, std::nullopt, 1,
                                                         kClockMs}}));
  ASSERT_EQ(layer.rows.size(), 1u);
  // Time and altitude are left at their defaults, so the comparison also proves that a leak does
  // not take them over from its readings.
  SensorPointRecord row;
  row.lat = expected[0].lat;
  row.lon = expected[0].lon;
  // The peak of 400, 900 and 600, written out rather than taken from `expected`.
  row.value = 900.0;
  row.extras =
      R"({"cluster_id":0,"point_count":3,"source_layer_id":1,"spatial_precision_buffer_m":15.0,"wind_direction_deg":null,"wind_speed_ms":null})";
  EXPECT_EQ(layer.rows[0], (IndexedPoint{0, row}));

  // With a wind of 3 m/s from the north, the mean wind goes into both.
  const LayerId wind = wind_layer({northerly(2.0), northerly(4.0)});
  // An output name is needed here, because the first run already holds the default one.
  const std::string windy = run(source, R"(,"windLayerId":)" + std::to_string(wind.value) + R"(,"outputLayerName":"windy")");
  const auto windy_layer = layer_named("windy", LayerKind::Leaks);
  ASSERT_TRUE(windy_layer) << windy;
  EXPECT_EQ(windy, ok_reply(R"({"outputLayerId":)" + std::to_string(windy_layer->id.value) +
                            R"(,"outputLayerName":"windy","leakCount":1,"windDirectionDeg":0.0,"windSpeedMs":3.0})"));
  const LayerContents windy_rows = contents(windy_layer->id);
  ASSERT_EQ(windy_rows.rows.size(), 1u);
  EXPECT_EQ(windy_rows.rows[0].second.extras,
            R"({"cluster_id":0,"point_count":3,"source_layer_id":1,"spatial_precision_buffer_m":15.0,"wind_direction_deg":0.0,"wind_speed_ms":3.0})");

  // A calm wind layer leaves them null.
  const LayerId calm = wind_layer({northerly(0.5)}, "calm");
  // A mean of 0.5 m/s is under the default skip threshold, so the run succeeds but reports no
  // wind, just as if no wind layer had been given.
  const std::string calm_reply = run(source, R"(,"windLayerId":)" + std::to_string(calm.value) + R"(,"outputLayerName":"calm")");
  EXPECT_NE(calm_reply.find(R"("windDirectionDeg":null,"windSpeedMs":null})"), std::string::npos) << calm_reply;
}

TEST_F(LeakDetectionRun, OverridesThroughTheCommand) {
  const LayerId source = source_layer(plume_rows(), "Survey");
  const std::string invalid = "invalid args `overrides` for command `algo_leak_detection`: ";
  // `extra` goes into the call and `snapshot_threshold` into the project before it. The output
  // name ends in the threshold in force, so it shows which of the two won.
  struct Case {
    std::string extra;
    double snapshot_threshold;
    std::string reply_part;  // the output name, or the whole refusal
  };
  // Null and {} leave the project's value in place. The name drops the fraction, so 250.9 becomes
  // 250, and -1e300 is held at the smallest 64-bit integer. The array form sets the fields by
  // position, threshold first. A wrong type or a negative sample count refuses the whole call. A
  // blank output name falls back to the default, and spaces around a given one are trimmed.
  const Case cases[] = {
      {"", 300.0, "Survey_leaks_300"},
      {R"(,"overrides":null)", 300.0, "Survey_leaks_300"},
      {R"(,"overrides":{})", 300.0, "Survey_leaks_300"},
      {R"(,"overrides":{})", 250.9, "Survey_leaks_250"},
      {R"(,"overrides":{"thresholdPpmM":500})", 300.0, "Survey_leaks_500"},
      {R"(,"overrides":[310,15,1,1,1,120,100,0.5,15])", 300.0, "Survey_leaks_310"},
      {R"(,"overrides":{"thresholdPpmM":-1e300})", 300.0, "Survey_leaks_-9223372036854775808"},
      {R"(,"overrides":{"thresholdPpmM":"500"})", 300.0,
       args_error(invalid + "invalid type: string \"500\", expected f64")},
      {R"(,"overrides":{"dbscanMinSamples":-1})", 300.0,
       args_error(invalid + "invalid value: integer `-1`, expected u32")},
      {R"(,"outputLayerName":"   ")", 300.0, "Survey_leaks_300"},
      {R"(,"outputLayerName":" X ")", 300.0, "X"},
  };
  for (const Case& c : cases) {
    // Set for every case, since the value stays in the project and would carry over from the case
    // before.
    set_threshold(c.snapshot_threshold);
    const std::string reply = run(source, c.extra);
    // An expected text that begins with a brace is a complete refusal; anything else is an output
    // name, and a layer was written.
    if (c.reply_part.starts_with("{")) {
      EXPECT_EQ(reply, c.reply_part) << c.extra;
      continue;
    }
    // The comma after the name is part of the search, so a longer name cannot pass for the
    // expected one.
    EXPECT_NE(reply.find(R"(,"outputLayerName":)" + json_text(c.reply_part) + ","), std::string::npos)
        << c.extra << ": " << reply;
    drop_layer(c.reply_part);
  }

  // Every value finite passes a threshold of -1e300, the row below 300 too.
  run(source, R"(,"overrides":{"thresholdPpmM":-1e300},"outputLayerName":"all")");
  const LayerContents all = contents(layer_named("all", LayerKind::Leaks)->id);
  ASSERT_EQ(all.rows.size(), 1u);
  // All four readings lie 5 m apart, so the one of 120 joins the same cluster once it passes the
  // threshold.
  EXPECT_NE(all.rows[0].second.extras->find(R"("point_count":4,)"), std::string::npos);

  const LeakDetectionConfig defaults = AppConfig::defaults()->leak_detection;
  // Differs from the defaults in one field, which shows that a merge leaves unset fields alone.
  LeakDetectionConfig only_threshold = defaults;
  only_threshold.threshold_ppm_m = 500.0;
  LeakDetectionOverrides threshold_500;
  threshold_500.threshold_ppm_m = 500.0;
  EXPECT_EQ(merge_leak_detection_overrides(defaults, threshold_500), only_threshold);
  EXPECT_EQ(merge_leak_detection_overrides(defaults, {}), defaults);
  // Nine different numbers, so a field that is skipped or swapped with another in the merge breaks
  // the equality.
  const LeakDetectionConfig all_set{1, 2, 3, 4, 5, 6, 7, 8, 9};
  EXPECT_EQ(merge_leak_detection_overrides(defaults, {1.0, 2.0, 3u, 4.0, 5.0, 6.0, 7.0, 8.0, 9.0}), all_set);
}

// Each failing call must give the exact message and leave the number of layers as it was.
TEST_F(LeakDetectionRun, FailuresWriteNothing) {
  const std::string prefix = "internal: Leak detection produced no leaks for layer \"S\": ";
  // Two polygons, 500 m and 800 m north of the readings, that go into a single multipolygon
  // feature.
  const std::vector<PolygonRings> two = {{square(500, 20)}, {square(800, 20)}};
  const std::vector<std::byte> elsewhere = encode_wkb_polygon(std::vector<Ring>{square(-600, 20)});
  // This square reaches 50 m each way and would contain the readings. Cutting 5 bytes leaves the
  // last 8-byte coordinate incomplete, so decoding fails at the very end.
  std::vector<std::byte> truncated = encode_wkb_polygon(std::vector<Ring>{square(0, 100)});
  truncated.resize(truncated.size() - 5);

  // The layers are made by functions, not up front, because each case runs in its own new project.
  // `source` is called before `extra`, so a layer made by `extra` has the id that follows the
  // source's.
  struct Case {
    const char* name;
    std::function<LayerId()> source;  // makes the layers
    std::function<std::string()> extra;
    std::string reply;  // "{id}" stands for the source layer's id
  };
  // In "no cluster", 400 and 500 both pass the threshold, but two rows can never make up the 5
  // samples asked for. They are also 100 m apart, far beyond the 15 m radius.
  const Case cases[] = {
      {"no rows", [this] { return source_layer({}); },
       [] { return std::string(); },
       error_reply("Internal", prefix + "no rows exceed the threshold (300.0 ppm·m). Lower `thresholdPpmM` or check "
                                        "the source data has values in the expected range.")},
      {"no cluster", [this] { return source_layer({reading(0, 400), reading(100, 500)}); },
       [] { return std::string(R"(,"overrides":{"dbscanMinSamples":5})"); },
       error_reply("Internal", prefix + "2 row(s) exceed the threshold but DBSCAN found no clusters (eps=15.0 m, "
                                        "min_samples=5). Try widening `dbscanEpsM` or lowering `dbscanMinSamples`.")},
      {"outside every sector", [this] { return source_layer(plume_rows()); },
       [&] {
         // Two features but three polygons: the multipolygon counts as 2 and the single one as 1,
         // which is the 3 in the message.
         const LayerId b = boundary_layer({feature(encode_wkb_multipolygon(two)), feature(elsewhere)});
         return R"(,"boundaryLayerId":)" + std::to_string(b.value);
       },
       error_reply("Internal",
                   prefix + "3 row(s) exceed the threshold but no leak survived the pipeline. Either DBSCAN found no "
                            "clusters (eps=15.0 m, min_samples=1), or every detected cluster fell outside the 3 "
                            "boundary polygon(s) used as sector filter. Try widening `dbscanEpsM`, lowering "
                            "`dbscanMinSamples`, or removing the boundary layer from the dialog.")},
      {"a wind id naming a boundaries layer", [this] { return source_layer(plume_rows()); },
       [this] {
         // Boundary layer 99 does not exist either, yet the message is about the wind layer, which
         // fixes the order of the two checks.
         const LayerId b = boundary_layer({});
         return R"(,"windLayerId":)" + std::to_string(b.value) + R"(,"boundaryLayerId":99)";
       },
       error_reply("Internal", "internal: leak detection: wind_layer_id {id+1} is not a WIND layer")},
      {"a boundary id naming a sensor layer", [this] { return source_layer(plume_rows()); },
       [this] {
         // Named "other" because the source is a sensor layer too and already has the default
         // name.
         const LayerId other = source_layer({}, "other");
         return R"(,"boundaryLayerId":)" + std::to_string(other.value);
       },
       error_reply("Internal", "internal: leak detection: boundary_layer_id {id+1} is not a BOUNDARIES layer")},
      {"a truncated second feature", [this] { return source_layer(plume_rows()); },
       [&] {
         // The first feature is sound, so the error must name feature 1, counted from 0. A damaged
         // feature fails the run instead of being skipped.
         const LayerId b = boundary_layer({feature(elsewhere), feature(truncated)});
         return R"(,"boundaryLayerId":)" + std::to_string(b.value);
       },
       error_reply("Internal", "internal: leak detection: sector feature 1: truncated WKB")},
      {"a wind source", [this] { return wind_layer({northerly(3)}, "S"); },
       [] { return std::string(); },
       error_reply("Internal", "internal: leak detection: source layer {id} must be a SENSOR layer (got Wind)")},
      {"a leaks source", [this] { return make_layer("S", LayerKind::Leaks); },
       [] { return std::string(); },
       error_reply("Internal", "internal: leak detection: source layer {id} must be a SENSOR layer (got Leaks)")},
      {"a missing source", [] { return LayerId{99}; },
       [] { return std::string(); }, error_reply("Core", "core: layer not found: LayerId(99)")},
      {"a wind clamp of 0", [this] { return source_layer(plume_rows()); },
       [this] { return with_wind(R"({"windPositionDClampM":0})"); },
       error_reply("Internal", "internal: leak detection: windPositionDClampM must be greater than 0 (got 0)")},
      {"a negative wind clamp", [this] { return source_layer(plume_rows()); },
       [this] { return with_wind(R"({"windPositionDClampM":-1})"); },
       error_reply("Internal", "internal: leak detection: windPositionDClampM must be greater than 0 (got -1)")},
      {"a negative wind skip threshold", [this] { return source_layer(plume_rows()); },
       [this] { return with_wind(R"({"windSkipThresholdMs":-1})"); },
       error_reply("Internal", "internal: leak detection: windSkipThresholdMs must be at least 0 (got -1)")},
      {"a clamp of 0 from the project's own settings", [this] {
         // Runs after the case's project is open and before the command, and the call overrides
         // nothing, so the refusal has to come from the stored setting.
         set_wind_clamp(0.0);
         return source_layer(plume_rows());
       },
       [this] { return with_wind("{}"); },
       error_reply("Internal", "internal: leak detection: windPositionDClampM must be greater than 0 (got 0)")},
      {"a missing wind layer", [this] { return source_layer(plume_rows()); },
       [] { return std::string(R"(,"windLayerId":99)"); },
       error_reply("Core", "core: layer not found: LayerId(99)")},
  };
  for (const Case& c : cases) {
    // A new project per case keeps ids and names independent. It is taken out of the state at the
    // end of the loop body, before this directory goes away.
    TempDir dir;
    open_project(dir.path());
    const LayerId source = c.source();
    const std::string extra = c.extra();
    // Counted after both functions have made their layers, so that any increase comes from the
    // run.
    const std::size_t layer_count = layers().size();
    std::string expected = with_id(c.reply, source);
    // The 6 below is the length of "{id+1}", which stands for the layer made right after the
    // source.
    if (auto at = expected.find("{id+1}"); at != std::string::npos) {
      expected.replace(at, 6, std::to_string(source.value + 1));
    }
    EXPECT_EQ(run(source, extra), expected) << c.name;
    EXPECT_EQ(layers().size(), layer_count) << c.name << ": nothing written";
    (void)take_active_project(*state);
  }

  open_project();
  const LayerId survey = source_layer(plume_rows(), "Survey");
  ASSERT_TRUE(run(survey).starts_with(R"({"ok":true,)"));
  // Counted after the successful first run, whose output layer holds the name the second run asks
  // for.
  const std::size_t layer_count = layers().size();
  EXPECT_EQ(run(survey), error_reply("Core", "core: layer name conflict for kind Leaks: Survey_leaks_300"));
  EXPECT_EQ(layers().size(), layer_count);
}

// Only the wind settings that make every centroid not a number are refused,
// and only with a wind layer; the value in force is what counts.
TEST_F(LeakDetectionRun, UsableWindSettingsStillRun) {
  const LayerId source = source_layer(plume_rows(), "Survey");
  const double usual = AppConfig::defaults()->leak_detection.wind_position_d_clamp_m;
  struct Case {
    const char* name;
    // Written to the project before the run, so a case can tell the stored clamp from one given in
    // the call.
    double snapshot_clamp_m;
    std::function<std::string()> extra;
  };
  // The last two cases mark the limits of the refusal: a clamp of 0 passes when there is no wind
  // to apply it to, and a stored 0 passes when the call replaces it with 5.
  const Case cases[] = {
      {"the defaults with wind", usual, [this] { return with_wind("{}"); }},
      {"dbscanEpsM 0", usual, [this] { return with_wind(R"({"dbscanEpsM":0})"); }},
      {"dbscanMinSamples 0", usual, [this] { return with_wind(R"({"dbscanMinSamples":0})"); }},
      {"a skip threshold of 0", usual, [this] { return with_wind(R"({"windSkipThresholdMs":0})"); }},
      {"a clamp of 0 without wind", usual, [] { return std::string(R"(,"overrides":{"windPositionDClampM":0})"); }},
      {"the project's clamp of 0 overridden", 0.0, [this] { return with_wind(R"({"windPositionDClampM":5})"); }},
  };
  for (const Case& c : cases) {
    set_wind_clamp(c.snapshot_clamp_m);
    // The fixed output name is freed by drop_layer after each case. Evaluating `extra` may first
    // add a wind layer to the project.
    const std::string reply = run(source, c.extra() + R"(,"outputLayerName":"run")");
    EXPECT_TRUE(reply.starts_with(R"({"ok":true,)")) << c.name << ": " << reply;
    drop_layer("run");
  }
}

TEST_F(LeakDetectionRun, TheFrame) {
  const LayerId source = source_layer(plume_rows());
  const std::string reply = run(source);
  ASSERT_TRUE(reply.starts_with(R"({"ok":true,)")) << reply;
  // The whole record is compared, so an additional event, or a reply sent before "done", fails
  // here.
  EXPECT_EQ(record(), (std::vector<std::string>{
                          R"({"kind":"started","jobId":"J","label":"Running leak detection…","total":6})",
                          R"({"kind":"done","jobId":"J","success":true,"message":null})", "reply " + reply}));

  TempDir other;
  {
    // Puts a newly opened store in place between the phases. Its path is the same, so the run must
    // notice the replaced project by something other than the path. The block ends this seam
    // before the next one is set.
    ScopedAnalysisSeams seams({.before_run = {}, .between_phases = [&](AppState& shared) {
      (void)set_active_project(shared, ActiveProject{project.path(), *ProjectStore::open(project.path())});
    }});
    const std::size_t layer_count = layers().size();
    EXPECT_EQ(run(source, R"(,"outputLayerName":"changed")"),
              error_reply("Internal", "internal: leak detection: the project changed while the analysis ran"));
    EXPECT_EQ(layers().size(), layer_count);
  }

  std::string job;
  // The job id is known once the run begins, so the first hook keeps it for the second, which
  // cancels between the phases. `job` is declared before the seams and so outlives them.
  ScopedAnalysisSeams seams({
      .before_run = [&job](AppState&, const std::string& job_id) { job = job_id; },
      .between_phases = [&job](AppState& shared) { shared.jobs->progress_cancel(job); },
  });
  // Cancelling changes the reply but does not undo the work: the layer is there with its one leak.
  EXPECT_EQ(run(source, R"(,"outputLayerName":"cancelled")"), error_reply("Cancelled", "cancelled"));
  const auto kept = layer_named("cancelled", LayerKind::Leaks);
  ASSERT_TRUE(kept) << "the run went on and committed";
  EXPECT_EQ(contents(kept->id).rows.size(), 1u);
}

// Runs the same detection twice, through the command and by a direct call, in two projects seeded
// alike, then compares replies and stored layers.
TEST_F(LeakDetectionRun, TheServerRoadWritesTheSameWithoutEvents) {
  constexpr std::int64_t kClockMs = 1'700'000'000'000;
  // Both runs store the same ingest time, without which their contents could not be equal.
  ScopedStoreClock clock(fixed_clock(kClockMs));
  // Makes the source first and the wind second, so they are layers 1 and 2 in both projects; the
  // literal 2 below depends on it.
  const auto seeded = [&](const std::filesystem::path& dir) {
    open_project(dir);
    const LayerId source = source_layer(plume_rows());
    wind_layer({northerly(2.5)});
    return source;
  };

  TempDir by_command;
  const LayerId source_a = seeded(by_command.path());
  // A radius of 6 m still links readings 5 m apart, and being different from the default it shows
  // that the override arrives by both ways.
  const std::string command_reply = run(source_a, R"(,"windLayerId":2,"overrides":{"dbscanEpsM":6})");
  ASSERT_TRUE(command_reply.starts_with(R"({"ok":true,)")) << command_reply;
  const LayerId written_a = layer_named("S_leaks_300", LayerKind::Leaks)->id;
  // Dump and contents are read now, while the first project is still the active one.
  const std::string command_dump = layer_dump(written_a);
  const LayerContents command_layer = contents(written_a);
  (void)take_active_project(*state);

  TempDir by_server;
  const LayerId source_b = seeded(by_server.path());
  // Taken after seeding, so the comparison at the end covers the direct run alone.
  const std::size_t events_before = shell->events().size();
  LeakRunArgs args{source_b, LayerId{2}, std::nullopt, std::nullopt, {}};
  args.overrides.dbscan_eps_m = 6.0;
  auto direct = run_leak_detection(*state, args);
  ASSERT_TRUE(direct) << direct.error().display();
  EXPECT_EQ(ok_reply(result_reply(direct).json), command_reply);
  EXPECT_EQ(layer_dump(direct->output_layer_id), command_dump);
  EXPECT_EQ(contents(direct->output_layer_id), command_layer);
  EXPECT_EQ(shell->events().size(), events_before);
}

}  // namespace
}  // namespace korv::testing

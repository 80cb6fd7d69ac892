// Track segmentation over stored layers: run-wide ids across source files,
// the rows written, the job's progress, cancel and decimation escalation,
// and the assistant's tool body.

#include "app/commands/analysis/track_segmentation.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "algorithms/track_segmentation/segment_tracks.hpp"
#include "app/bus_args.hpp"
#include "app/commands/analysis/analysis.hpp"
#include "app/tests/analysis_testing.hpp"
#include "app/tests/captured_log.hpp"
#include "app/tests/log_testing.hpp"
#include "core/decode.hpp"
#include "core/log_targets.hpp"
#include "testsupport/flight.hpp"

namespace korv::testing {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Sets all three ids, which makes the point a classified one. A default TrackLabel has none of
// them.
TrackLabel label(std::uint32_t pattern, std::uint32_t line, std::uint32_t segment) {
  return {pattern, line, segment};
}

// One pattern of three 150 m lines, 30 m apart, then a transit away from it.
std::vector<SensorPointRecord> three_line_flight(std::uint64_t seed, std::int64_t start_ms) {
  // The seed also moves the origin north by 0.001°, roughly 110 m, so that flights with different
  // seeds lie apart. The start time keeps their timestamps apart.
  Flight flight({.origin_lat = 51.0 + 0.001 * static_cast<double>(seed), .seed = seed, .start_ms = start_ms});
  flight.start_at(0, 0, 30.0).lawnmower({.lines = 3, .line_length_m = 150.0, .spacing_m = 30.0}).corner(90.0).transit(100.0);
  return flight.points();
}

// `count` points on one straight line, 0.5 m apart.
std::vector<SensorPointRecord> straight_points(std::size_t count, std::uint64_t seed = 1) {
  Flight flight({.speed_ms = 5.0, .rate_hz = 10.0, .seed = seed});
  // At 5 m/s and 10 Hz the points are 0.5 m apart. The extra 10 m makes the flight longer than
  // needed, so the resize below trims points and never pads with empty records: 40 points ask for
  // a 30 m line.
  flight.start_at(0, 0, 45.0).line(0.5 * static_cast<double>(count) + 10.0);
  std::vector<SensorPointRecord> points = flight.points();
  points.resize(count);
  return points;
}

std::string track_args(LayerId source, std::string_view extra = "") {
  // The extra text goes in just before the closing brace as it is, so it must be empty or begin
  // with a comma.
  return R"({"sourceLayerId":)" + std::to_string(source.value) + std::string(extra) + "}";
}

// The outcome a stand-in segmenter gives: the first `classified` points in
// pattern 0, line 0, segment 0.
TrackSegmentationOutcome first_classified(std::size_t points, std::size_t classified) {
  TrackSegmentationOutcome outcome;
  // One label per point is required. The points after the classified ones keep empty labels, and a
  // count above the number of points is cut to it.
  outcome.labels.resize(points);
  for (std::size_t i = 0; i < classified && i < points; ++i) outcome.labels[i] = label(0, 0, 0);
  return outcome;
}

// Runs the command through the bus on layers made of several source files, and offers the recorded
// events and replies for comparison.
class TrackSegmentationRun : public AnalysisFixture {
 protected:
  TrackSegmentationRun() { open_project(); }

  // A sensor layer with one source file per entry.
  LayerId layer_of_files(const std::vector<std::vector<SensorPointRecord>>& files, std::string_view name = "S") {
    const LayerId layer = make_layer(name);
    // One write per entry, in order and under its own path, so a file's position in the layer is
    // its index in the vector.
    for (std::size_t f = 0; f < files.size(); ++f) write_rows(layer, files[f], "/data/flight" + std::to_string(f) + ".csv");
    return layer;
  }

  std::string run(LayerId source, std::string_view extra = "") {
    return call("algo_track_segmentation", track_args(source, extra));
  }

  json::Value value_of(const std::string& reply) {
    auto parsed = json::parse(reply);
    // A refused run throws with the whole reply in the message, so a test does not go on to read
    // fields that are not there.
    if (!parsed || (*parsed)["ok"] != true) throw std::runtime_error("not a success: " + reply);
    return (*parsed)["value"];
  }

  std::vector<std::string> progress_record() const {
    std::vector<std::string> out;
    for (const std::string& entry : record()) {
      // Leaves out the replies, which are recorded in the same sequence as the events.
      if (!entry.starts_with("reply ")) out.push_back(entry);
    }
    return out;
  }

  // The latest job's.
  std::string job_id_started() const {
    std::string id;
    for (const FakeShell::Entry& entry : shell->events()) {
      auto value = json::parse(entry.json);
      // Each started event overwrites the id, so the last one wins. The result is empty when no
      // job has started.
      if (value && (*value)["kind"] == "started") id = (*value)["jobId"].get<std::string>();
    }
    return id;
  }
};

TEST_F(TrackSegmentationRun, IdsCountOverTheWholeRunAndOnlyClassifiedRowsAreWritten) {
  std::vector<SensorPointRecord> first = three_line_flight(1, 1'700'000'000'000);
  std::vector<SensorPointRecord> second = three_line_flight(2, 1'700'100'000'000);
  for (std::size_t i = 0; i < first.size(); ++i) {
    // Only the first file gets the optional columns and extras. The second keeps what the flight
    // gave it, so the written rows are checked both with and without them.
    SensorPointRecord& row = first[i];
    row.value = 2.0 + 0.25 * static_cast<double>(i);
    row.altitude = 40.0;
    // Present on the even rows only, so that absent values must come through the copy as absent.
    row.alt_ttf = i % 2 == 0 ? std::optional<double>(38.5) : std::nullopt;
    row.pitch = 1.5;
    row.roll = -0.5;
    row.heading = 30.0;
    row.ground_speed = 5.0;
    row.extras = R"({"b":2,"A":1})";
  }
  const std::size_t read = first.size() + second.size();
  const LayerId source = layer_of_files({first, second});

  // Each flight has exactly three scan lines, so the minimum is set to three for each to count as
  // a pattern.
  const std::string reply = run(source, R"(,"overrides":{"minPatternScanLines":3})");
  const json::Value result = value_of(reply);
  EXPECT_EQ(result["patternCount"], 2);
  EXPECT_EQ(result["scanLineCount"], 6);
  EXPECT_EQ(result["fileCount"], 2);
  const std::size_t row_count = result["rowCount"].get<std::size_t>();
  // Every row read is either written or counted as unclassified; none may vanish between the two
  // counts.
  EXPECT_EQ(row_count + result["unclassifiedCount"].get<std::size_t>(), read);
  EXPECT_TRUE(reply.starts_with(R"({"ok":true,"value":{"outputLayerId":2,"outputLayerName":"S_tracks","rowCount":)"))
      << reply;

  const LayerContents written = contents(LayerId{2});
  ASSERT_EQ(written.files.size(), 1u);
  EXPECT_EQ(written.files[0].source_path, "<algorithm:track_segmentation>");
  EXPECT_EQ(written.files[0].display_name, "track-segmentation (" + std::to_string(row_count) + " rows)");
  ASSERT_EQ(written.rows.size(), row_count);

  // Each written row is an input row (found by its timestamp) with the ids
  // in its extras; rows follow the files, then flight order.
  std::map<std::int64_t, std::pair<std::size_t, const SensorPointRecord*>> by_time;
  // The flights start 100,000 seconds apart, so their timestamps do not collide and a timestamp
  // names one input row and its file. The map points into both vectors, which must stay unchanged
  // from here on.
  for (const SensorPointRecord& row : first) by_time[*row.ts_ms] = {0, &row};
  for (const SensorPointRecord& row : second) by_time[*row.ts_ms] = {1, &row};
  std::int64_t last_ms = 0;
  std::set<std::pair<std::size_t, std::int64_t>> lines_of_file;
  for (const auto& [idx, row] : written.rows) {
    ASSERT_TRUE(row.ts_ms && by_time.contains(*row.ts_ms)) << idx;
    // The second flight is later than the first, so one strictly rising timestamp proves the order
    // of the files and the order within each file.
    EXPECT_GT(*row.ts_ms, last_ms) << idx;
    last_ms = *row.ts_ms;
    const auto [file, input] = by_time.at(*row.ts_ms);
    SensorPointRecord expected = *input;
    // The extras are taken over from the output so that the comparison covers every other column;
    // they are checked by themselves below.
    expected.extras = row.extras;
    EXPECT_EQ(row, expected) << idx;
    auto extras = json::parse(*row.extras);
    ASSERT_TRUE(extras) << *row.extras;
    EXPECT_EQ((*extras)["patternId"], file) << idx;
    const std::int64_t line = (*extras)["scanLineId"].get<std::int64_t>();
    // Three lines per file: ids 0 to 2 divide to 0 and ids 3 to 5 to 1. Numbering that began again
    // in the second file would fail here.
    EXPECT_EQ(line / 3, static_cast<std::int64_t>(file)) << idx;
    lines_of_file.insert({file, line});
    if (file == 0) {
      EXPECT_EQ((*extras)["A"], 1);
      EXPECT_EQ((*extras)["b"], 2);
    } else {
      // The second file's rows had no extras, so the three ids must be the only keys.
      EXPECT_EQ(extras->size(), 3u) << *row.extras;
    }
  }
  EXPECT_EQ(lines_of_file, (std::set<std::pair<std::size_t, std::int64_t>>{{0, 0}, {0, 1}, {0, 2}, {1, 3}, {1, 4}, {1, 5}}));
  EXPECT_LT(row_count, read) << "the transit is left out";
}

TEST(TrackLabels, RenumberingMakesIdsRunWide) {
  struct Case {
    const char* name;
    TrackIdCounters before;
    std::vector<TrackLabel> labels;
    std::vector<TrackLabel> renumbered;
    TrackIdCounters after;
  };
  const TrackLabel none;
  const Case cases[] = {
      {"every local id up to the largest is issued",
       {5, 10, 20},
       {label(0, 0, 0), label(2, 1, 3), none},
       {label(5, 10, 20), label(7, 12, 23), none},
       {8, 13, 24}},
      {"no classified point issues nothing", {3, 4, 5}, {none, none}, {none, none}, {3, 4, 5}},
      {"scan lines run over the (pattern, line) pairs",
       {1, 2, 0},
       {label(1, 0, 2), label(0, 1, 1), label(1, 2, 0), label(0, 0, 3)},
       {label(2, 4, 2), label(1, 3, 1), label(2, 6, 0), label(1, 2, 3)},
       {3, 7, 4}},
      {"no labels at all", {1, 1, 1}, {}, {}, {1, 1, 1}},
  };
  for (const Case& c : cases) {
    TrackIdCounters counters = c.before;
    EXPECT_EQ(renumber_track_labels(c.labels, counters), c.renumbered) << c.name;
    EXPECT_EQ(counters, c.after) << c.name;
  }
  // Absent ids stay absent; a line without its pattern is dropped.
  TrackIdCounters counters;
  // The line id without a pattern uses up no number, while its segment id 1 still does: segments 0
  // and 1 count as issued, so that counter ends at 2.
  EXPECT_EQ(renumber_track_labels(std::vector<TrackLabel>{{std::nullopt, 4, 1}, {0, std::nullopt, std::nullopt}}, counters),
            (std::vector<TrackLabel>{{std::nullopt, std::nullopt, 1}, {0, std::nullopt, std::nullopt}}));
  EXPECT_EQ(counters, (TrackIdCounters{1, 0, 2}));
}

TEST(TrackLabels, IdsAreMergedIntoTheRowsExtras) {
  std::string deep;
  // Valid JSON, nested 200 objects deep. Its expected result is the ids alone, the same as for
  // malformed text.
  for (int i = 0; i < 200; ++i) deep += R"({"a":)";
  deep += "1";
  for (int i = 0; i < 200; ++i) deep += "}";
  const std::string alone = R"({"patternId":0,"scanLineId":0,"segmentId":0})";
  struct Case {
    std::optional<std::string> extras;
    TrackLabel label;
    std::string merged;
  };
  // Extras that are an object keep their keys, and an old patternId is replaced. The result is
  // written with its keys sorted and without spaces, which is why `b` and `A` change places. An
  // array, a number or broken text gives way to the ids alone. An unclassified label writes nulls
  // and does not leave the keys out.
  const Case cases[] = {
      {std::nullopt, label(3, 12, 40), R"({"patternId":3,"scanLineId":12,"segmentId":40})"},
      {R"({"b":2,"A":1})", label(0, 0, 0), R"({"A":1,"b":2,"patternId":0,"scanLineId":0,"segmentId":0})"},
      {R"({"patternId":"old","z":[1, 2]})", label(0, 0, 0), R"({"patternId":0,"scanLineId":0,"segmentId":0,"z":[1,2]})"},
      {"[1]", label(0, 0, 0), alone},
      {"5", label(0, 0, 0), alone},
      {"{bad", label(0, 0, 0), alone},
      {deep, label(0, 0, 0), alone},
      {R"({"n":7,"x":1.5})", TrackLabel{}, R"({"n":7,"patternId":null,"scanLineId":null,"segmentId":null,"x":1.5})"},
  };
  for (const Case& c : cases) {
    // The failure message shows only the first 30 characters, since the nested case is very long.
    EXPECT_EQ(merge_segment_extras(c.extras, c.label), c.merged) << c.extras.value_or("(none)").substr(0, 30);
  }
}

// Enough rows for the writer's helpers to take several turns each, with
// classified and unclassified rows, NULL and present extras mixed along the
// way: every classified row comes out in order, its ids merged.
TEST_F(TrackSegmentationRun, ManyStretchesOfRowsAreWrittenInOrderWithTheirIdsMerged) {
  constexpr std::size_t kRows = 40'000;
  std::vector<SensorPointRecord> input(kRows);
  std::vector<TrackLabel> labels(kRows);
  for (std::size_t i = 0; i < kRows; ++i) {
    input[i].lat = 51.0 + 1e-6 * static_cast<double>(i);
    input[i].lon = 7.0;
    // The row number serves as timestamp, so a misplaced row differs from the expected one even
    // where other columns are close.
    input[i].ts_ms = static_cast<std::int64_t>(i);
    // Text that compresses poorly, over several of the read's blocks of text.
    const std::string noise = std::to_string(i * 2654435761u) + std::to_string(i * 40503u) + std::to_string(i * 97u);
    // Every seventh row, beginning with row 0, has no extras at all; its output must then consist
    // of the ids alone.
    if (i % 7 != 0) input[i].extras = R"({"n":)" + std::to_string(i) + R"(,"s":")" + noise + noise + R"("})";
    // Long unclassified stretches too, so some helper turns write nothing.
    if (i % 3 != 0 && (i / 5000) % 4 != 1) labels[i] = label(0, static_cast<std::uint32_t>(i % 5), static_cast<std::uint32_t>(i));
  }
  const LayerId source = source_layer(input);
  auto rows = with_store([&](const ProjectStore& store) {
    // The labels are matched to the rows by position, so the rows must be read back in the order
    // in which they were written. The extras are needed as text for the merge.
    return read_sensor_layer_columns(store, source, kEverySensorColumn, SensorRowOrder::ByFile, SensorExtrasRead::Text);
  });
  ASSERT_TRUE(rows) << rows.error().display();
  auto written = with_store([&](const ProjectStore& store) {
    // Calls the row writer directly with prepared labels, so the result does not depend on what a
    // segmenter would find.
    return write_result_layer(store, {"T", LayerKind::Sensor, "<algorithm:track_segmentation>", "t"},
                              [&](IngestSink& sink) { return write_segmented_rows(*rows, labels, sink); });
  });
  ASSERT_TRUE(written) << written.error().display();

  std::vector<SensorPointRecord> expected;
  for (std::size_t i = 0; i < kRows; ++i) {
    if (!labels[i].pattern_id) continue;
    expected.push_back(input[i]);
    // Uses the same merge function as the row writer, one row at a time. What is tested here is
    // the pairing and order of rows; the merge has a test of its own.
    expected.back().extras = merge_segment_extras(input[i].extras, labels[i]);
  }
  const LayerContents out = contents(written->id);
  ASSERT_EQ(out.rows.size(), expected.size());
  for (std::size_t at = 0; at < expected.size(); ++at) {
    const auto& [idx, row] = out.rows[at];
    // Row indexes in the output run on without gaps, although many source rows were left out.
    ASSERT_EQ(idx, at);
    ASSERT_EQ(row, expected[at]) << at;
  }
}

TEST_F(TrackSegmentationRun, EdgeRuns) {
  // One point is too little to classify, yet the run succeeds and writes its layer, with one
  // source file and no rows.
  const LayerId one_point = layer_of_files({straight_points(1)});
  EXPECT_EQ(run(one_point),
            ok_reply(R"({"outputLayerId":2,"outputLayerName":"S_tracks","rowCount":0,"patternCount":0,)"
                     R"("scanLineCount":0,"unclassifiedCount":1,"fileCount":1})"));
  const LayerContents empty = contents(LayerId{2});
  ASSERT_EQ(empty.files.size(), 1u);
  EXPECT_EQ(empty.files[0].display_name, "track-segmentation (0 rows)");
  EXPECT_TRUE(empty.rows.empty());

  // A single straight line is no pattern; a blank name gives the default.
  const LayerId line = layer_of_files({straight_points(300)}, "L");
  // The JSON escapes decode to a tab and an ideographic space, so blankness is not limited to
  // plain spaces.
  const json::Value none = value_of(run(line, R"(,"outputLayerName":" \t\u3000 ")"));
  EXPECT_EQ(none["outputLayerName"], "L_tracks");
  EXPECT_EQ(none["rowCount"], 0);
  EXPECT_EQ(none["unclassifiedCount"], 300);
  EXPECT_TRUE(contents(LayerId{none["outputLayerId"].get<std::int64_t>()}).rows.empty());

  // A name with content loses its outer spaces only. Null overrides are accepted by the command.
  EXPECT_EQ(value_of(run(line, R"(,"outputLayerName":"  lines  ","overrides":null)"))["outputLayerName"], "lines");
}

// The built-in segmenter starts on the files' positions while the rows are
// read; a stand-in waits for each file's turn. Both must send the same
// events in the same order, log the same escalations and write the same
// rows, over files that escalate, that do not, and one too short to
// segment.
TEST_F(TrackSegmentationRun, FilesSegmentedAheadOfTheReadReportAndWriteAsInTheirTurn) {
  // The jitter of 0.3 m is there to make files that need a wider decimation step; the check on the
  // log below confirms that at least one did.
  const auto noisy = [](std::uint64_t seed) {
    Flight flight({.speed_ms = 4.2, .rate_hz = 10.0, .jitter_m = 0.3, .seed = seed});
    flight.start_at(0, 0, 90.0).lawnmower({.lines = 8, .line_length_m = 300.0, .spacing_m = 10.0});
    return flight.points();
  };
  const LayerId source = layer_of_files(
      {noisy(1), straight_points(1, 2), three_line_flight(3, 1'700'200'000'000), noisy(4), straight_points(2500, 5)});
  // Calls the same segment_tracks as the built-in road. Passing any function at all is what
  // selects the turn-by-turn road, so a difference between the runs comes from the order of work
  // and not from the algorithm.
  const TrackSegmenter in_turn = [](std::span<const FlightPoint> points, const TrackSegmentationParams& params,
                                    const ScanProgress& progress) { return segment_tracks(points, params, progress); };
  struct Road {
    std::vector<std::string> events;
    std::vector<std::string> log;
    TrackSegmentationResult result;
    std::vector<IndexedPoint> rows;
  };
  const auto run_road = [&](const std::string& name, const TrackSegmenter& segmenter) {
    Road road;
    CapturedLog log;
    // The shell keeps the entries of both runs, so each run cuts out its own from the position
    // noted here.
    const std::size_t before = shell->entries().size();
    auto outcome = algo_track_segmentation_job(shell, *state, source, name, std::nullopt, segmenter);
    EXPECT_TRUE(outcome) << outcome.error().display();
    const std::vector<std::string> all = record();
    road.events.assign(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    road.log = log_lines(log.text(), log::target::track_segmentation);
    road.result = *outcome;
    road.rows = contents(outcome->output_layer_id).rows;
    return road;
  };
  // The two runs need different output names, as both layers end up in the same project and names
  // of one kind may not repeat.
  const Road ahead = run_road("ahead", {});
  const Road in_order = run_road("in turn", in_turn);
  EXPECT_EQ(ahead.events, in_order.events);
  EXPECT_GT(ahead.events.size(), 6u) << "progress during the files as well as after them";
  EXPECT_EQ(ahead.log, in_order.log);
  // Two empty logs would also be equal, so this makes sure that the comparison above had something
  // to compare.
  EXPECT_FALSE(ahead.log.empty()) << "a file escalated";
  EXPECT_EQ(ahead.result.row_count, in_order.result.row_count);
  EXPECT_EQ(ahead.result.pattern_count, in_order.result.pattern_count);
  EXPECT_EQ(ahead.result.scan_line_count, in_order.result.scan_line_count);
  EXPECT_EQ(ahead.result.unclassified_count, in_order.result.unclassified_count);
  EXPECT_EQ(ahead.result.file_count, 5u);
  EXPECT_GT(ahead.result.row_count, 0u);
  EXPECT_EQ(ahead.rows, in_order.rows);
}

// The layer's existence, kind and row count are checked before a job starts. A refusal is
// therefore only a reply, with no started event that would need a done event to match.
TEST_F(TrackSegmentationRun, RefusalsBeforeTheJobSendNothing) {
  const LayerId leaks = make_layer("Leaks", LayerKind::Leaks);
  const LayerId empty = make_layer("S");
  EXPECT_EQ(run(leaks), error_reply("Internal", "internal: track segmentation: source layer " +
                                                    std::to_string(leaks.value) +
                                                    " must be a SENSOR layer (got Leaks)"));
  EXPECT_EQ(run(empty), error_reply("Internal", "internal: track segmentation: source layer \"S\" has no rows"));
  EXPECT_EQ(run(LayerId{99}), error_reply("Core", "core: layer not found: LayerId(99)"));
  EXPECT_TRUE(shell->events().empty());
  // Only the two layers made above remain, so no refused run left an output layer.
  EXPECT_EQ(layers().size(), 2u);
}

TEST_F(TrackSegmentationRun, FailuresAfterTheStartEndTheJob) {
  const LayerId source = layer_of_files({straight_points(10)});
  // Takes the default output name. The conflict is met only after the job has started, so the
  // error must appear both in the reply and in a failed done event.
  make_layer("S_tracks");
  const std::string conflict = "core: layer name conflict for kind Sensor: S_tracks";
  EXPECT_EQ(run(source), error_reply("Core", conflict));
  const auto events = progress_record();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), R"({"kind":"done","jobId":"J","success":false,"message":)" + json_text(conflict) + "}");

  TempDir other;
  // Puts another project in place between the phases of the run. The output belongs to the project
  // that was read, so the run must fail and not write into whichever project is open at that
  // moment.
  ScopedAnalysisSeams seams({.between_phases = [&](AppState& shared) {
    (void)set_active_project(shared, ActiveProject{other.path(), *ProjectStore::open(other.path())});
  }});
  // Given a free name, so that the conflict above cannot be what stops this run.
  EXPECT_EQ(run(source, R"(,"outputLayerName":"T")"),
            error_reply("Internal", "internal: track segmentation: the project changed while the analysis ran"));
  (void)take_active_project(*state);
  // Opened again from disk after the project is closed: the other project received no layer.
  EXPECT_EQ(ProjectStore::open(other.path())->list_layers()->size(), 0u);
}

TEST_F(TrackSegmentationRun, ProgressIsThrottledAndReachesTheTotal) {
  struct Case {
    std::vector<std::size_t> files;
    std::string started;
    std::vector<std::uint64_t> currents;
  };
  // The expected values end at the total, and file ends show up on the way: 5000 is the end of the
  // first file and 7000 of the second. For 7000 points only six events are sent.
  const Case cases[] = {
      {{5000, 2000}, R"x({"kind":"started","jobId":"J","label":"Detecting survey lines (2 files…)","total":7000})x",
       {0, 19, 2033, 4047, 5000, 7000}},
      {{1, 3000}, R"x({"kind":"started","jobId":"J","label":"Detecting survey lines (2 files…)","total":3001})x",
       {0, 1, 2003, 3001}},
      {{40}, R"x({"kind":"started","jobId":"J","label":"Detecting survey lines (1 file…)","total":40})x", {0, 1, 40}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    // A new project for each case, so the layer names can be reused without a conflict.
    open_project(dir.path());
    std::vector<std::vector<SensorPointRecord>> files;
    for (std::size_t f = 0; f < c.files.size(); ++f) files.push_back(straight_points(c.files[f], f + 1));
    const LayerId source = layer_of_files(files);
    const std::size_t before = shell->entries().size();
    // Step 0 keeps every point: detection reports over all n - 1 segments.
    const std::string reply = run(source, R"(,"overrides":{"decimationStepM":0})");
    std::vector<std::string> expected{c.started};
    for (const std::uint64_t current : c.currents) {
      // The last expected value doubles as the total, so each list must end at the number of
      // points in all its files.
      expected.push_back(R"({"kind":"progress","jobId":"J","current":)" + std::to_string(current) +
                         R"(,"total":)" + std::to_string(c.currents.back()) + "}");
    }
    expected.push_back(R"({"kind":"done","jobId":"J","success":true,"message":null})");
    // The done event must come before the reply, and nothing may follow the reply.
    expected.push_back("reply " + reply);
    const std::vector<std::string> all = record();
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()), expected)
        << c.started;
    (void)take_active_project(*state);
  }
}

// Answers with the count that `classified_at` gives for the step, and notes
// each step tried.
struct StandInSegmenter {
  std::map<double, std::size_t> classified_at;
  std::vector<double> tried;

  // The returned function refers to this object, which must outlive it and collects the steps over
  // all calls. A step missing from the map classifies no point.
  TrackSegmenter segmenter() {
    return [this](std::span<const FlightPoint> points, const TrackSegmentationParams& params,
                  const ScanProgress&) {
      tried.push_back(params.decimation_step_m);
      const auto found = classified_at.find(params.decimation_step_m);
      return first_classified(points.size(), found == classified_at.end() ? 0 : found->second);
    };
  }
};

// With 1000 points the limit is 800. At 1 m, 799 is too few, so 2 m is tried; 850 there is enough
// and the search stops. If 2 m gives 799 again it is no improvement, and 4 m is tried as the last
// step. When no step does better, the first result stands and nothing is logged. Zero and negative
// steps are tried once only, as doubling them would not widen anything.
TEST(TrackEscalation, WiderStepsAreTriedBelowEightyPercent) {
  struct Case {
    const char* name;
    double step;
    std::map<double, std::size_t> classified_at;
    std::vector<double> tried;
    std::size_t adopted;
    std::vector<std::string> log;
  };
  const std::string done = "INFO track segmentation: file_idx 2 auto-escalated decimation ";
  const Case cases[] = {
      {"the doubled step is adopted", 1.0, {{1.0, 799}, {2.0, 850}}, {1.0, 2.0}, 850,
       {done + "1 m -> 2 m (850 of 1000 points classified)"}},
      {"an equal count is not adopted", 1.0, {{1.0, 799}, {2.0, 799}, {4.0, 900}}, {1.0, 2.0, 4.0}, 900,
       {done + "1 m -> 4 m (900 of 1000 points classified)"}},
      {"exactly 80 % is enough", 1.0, {{1.0, 800}, {2.0, 1000}}, {1.0}, 800, {}},
      {"nothing better", 1.0, {{1.0, 799}, {2.0, 799}, {4.0, 799}}, {1.0, 2.0, 4.0}, 799, {}},
      {"the log line", 1.0, {{1.0, 10}, {2.0, 950}}, {1.0, 2.0}, 950,
       {done + "1 m -> 2 m (950 of 1000 points classified)"}},
      {"a fractional step", 2.5, {{5.0, 950}}, {2.5, 5.0}, 950, {done + "2.5 m -> 5 m (950 of 1000 points classified)"}},
      {"step 0", 0.0, {}, {0.0}, 0, {}},
      {"a negative step", -1.0, {}, {-1.0}, 0, {}},
  };
  const std::vector<FlightPoint> points(1000);
  for (const Case& c : cases) {
    StandInSegmenter stand_in{c.classified_at, {}};
    TrackSegmentationParams params;
    params.decimation_step_m = c.step;
    CapturedLog log;
    // The first argument is the file index that appears in the log line, here 2.
    const TrackSegmentationOutcome outcome = segment_with_escalation(2, points, params, stand_in.segmenter(), {});
    EXPECT_EQ(stand_in.tried, c.tried) << c.name;
    EXPECT_EQ(outcome, first_classified(1000, c.adopted)) << c.name;
    EXPECT_EQ(log_lines(log.text(), log::target::track_segmentation), c.log) << c.name;
    // Pins the text of the log target, which the check above could not do because it filters by
    // the same constant.
    EXPECT_EQ(log::target::track_segmentation, "korv_app::commands::track_segmentation");
  }
  StandInSegmenter nan_step;
  TrackSegmentationParams params;
  params.decimation_step_m = kNaN;
  segment_with_escalation(0, points, params, nan_step.segmenter(), {});
  EXPECT_EQ(nan_step.tried.size(), 1u) << "NaN disables it";
}

// A cancel that comes while a file is segmented ends the run once that
// file's segmentation stops, one file or several: nothing is written.
TEST_F(TrackSegmentationRun, ACancelIsSeenWhileAFileIsSegmented) {
  // With two files, the cancel must also keep the second one from being started; with one file
  // there is no next file at which it could be noticed.
  for (const std::size_t file_count : {2u, 1u}) {
    TempDir dir;
    open_project(dir.path());
    std::vector<std::vector<SensorPointRecord>> files(file_count, straight_points(50));
    const LayerId source = layer_of_files(files);
    const std::size_t before = shell->entries().size();
    // The exchange below returns false the first time only, so a single cancel is sent however
    // often progress is reported.
    std::atomic<bool> cancelled = false;
    // The first progress event of the first file sets the flag.
    const TrackSegmenter cancelling = [&](std::span<const FlightPoint> points,
                                          const TrackSegmentationParams& params, const ScanProgress& progress) {
      return segment_tracks(points, params, [&](std::size_t count) {
        // The report is passed on before the cancel is sent. That is why the expected events still
        // hold the step to 1 and then go straight to done.
        if (progress) progress(count);
        if (!cancelled.exchange(true)) state->jobs->progress_cancel(job_id_started());
      });
    };
    auto outcome = algo_track_segmentation_job(shell, *state, source, std::nullopt, std::nullopt, cancelling);
    std::vector<std::string> events = record();
    // Drops the entries of earlier rounds, since the shell keeps them across projects.
    events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(before));
    ASSERT_FALSE(outcome) << file_count;
    EXPECT_EQ(outcome.error().serialize(), R"({"kind":"Cancelled","message":"cancelled"})");
    const std::string label = file_count == 2 ? "2 files" : "1 file";
    const std::string total = std::to_string(50 * file_count);
    const std::vector<std::string> expected = {
        R"x({"kind":"started","jobId":"J","label":"Detecting survey lines ()x" + label + R"x(…)","total":)x" + total +
            "}",
        R"({"kind":"progress","jobId":"J","current":0,"total":)" + total + "}",
        R"({"kind":"progress","jobId":"J","current":1,"total":)" + total + "}",
        R"({"kind":"done","jobId":"J","success":false,"message":"cancelled"})"};
    EXPECT_EQ(events, expected) << file_count;
    EXPECT_EQ(layers().size(), 1u) << "nothing written";
    (void)take_active_project(*state);
  }
}

TEST_F(TrackSegmentationRun, TheToolDecodesItsOwnArguments) {
  const LayerId source = layer_of_files({straight_points(20), straight_points(30, 2)});
  // The argument texts below name layer 1 literally.
  ASSERT_EQ(source.value, 1);
  const TrackSegmentationParams defaults{2.0, 4.0, 1.0, 2.0, 2.0, 1.1, 1.0, 4};
  // "{id}" stands for the new layer's id.
  const std::string answer =
      R"({"fileCount":2,"outputLayerId":{id},"outputLayerName":"S_tracks","patternCount":0,"rowCount":0,)"
      R"("scanLineCount":0,"unclassifiedCount":50})";
  // Each successful case creates a layer, and a deleted layer's id is not used again, so the
  // expected id rises by one per success.
  std::int64_t next_id = 2;
  struct Case {
    std::string arguments;
    std::string outcome;  // the answer, or "invalid: TEXT"
  };
  // The arguments may be an object or an array in field order, and trailing fields may be left
  // out. Unknown keys are ignored, but a repeated key is an error even inside the overrides. A
  // whole number written as 7.0 is not accepted as an id, and null is allowed for the name but not
  // for the overrides.
  const Case cases[] = {
      {R"({"sourceLayerId":1})", answer},
      {R"([1])", answer},
      {R"([1,null])", answer},
      {R"({"sourceLayerId":1,"other":[1],"outputLayerName":null})", answer},
      {R"({"sourceLayerId":7.0})", "invalid: invalid type: floating point `7.0`, expected i64"},
      {R"({"sourceLayerId":1,"overrides":null})",
       "invalid: invalid type: null, expected struct TrackSegmentationOverrides"},
      {"[]", "invalid: invalid length 0, expected struct TrackSegmentationRunArgs with 3 elements"},
      {R"([1,null,{},4])", "invalid: invalid length 4, expected fewer elements in array"},
      {"null", "invalid: invalid type: null, expected struct TrackSegmentationRunArgs"},
      {"{}", "invalid: missing field `sourceLayerId`"},
      {R"({"sourceLayerId":7,"sourceLayerId":8})", "invalid: duplicate field `sourceLayerId`"},
      {R"({"sourceLayerId":1,"overrides":{"decimationStepM":1,"decimationStepM":2}})",
       "invalid: duplicate field `decimationStepM`"},
  };
  for (const Case& c : cases) {
    std::vector<TrackSegmentationParams> seen;
    const TrackSegmenter recording = [&](std::span<const FlightPoint> points,
                                         const TrackSegmentationParams& params, const ScanProgress&) {
      // Notes the parameters of every call and classifies nothing, so the answers have zero rows
      // and all 50 points unclassified.
      seen.push_back(params);
      return first_classified(points.size(), 0);
    };
    auto outcome = run_track_segmentation(*json::parse(c.arguments), *state, recording);
    if (outcome) {
      std::string expected = c.outcome;
      expected.replace(expected.find("{id}"), 4, std::to_string(next_id));
      EXPECT_EQ(json::to_text(*outcome), expected) << c.arguments;
      EXPECT_EQ(seen, (std::vector<TrackSegmentationParams>{defaults, defaults}))
          << c.arguments << ": once per file with the defaults, never escalated";
      // Frees the default name for the next case.
      with_store([&](const ProjectStore& store) { return store.delete_layer(LayerId{next_id++}); });
      continue;
    }
    EXPECT_EQ(outcome.error().kind, TrackToolFailure::Kind::InvalidArguments) << c.arguments;
    EXPECT_EQ("invalid: " + outcome.error().text, c.outcome) << c.arguments;
    // Faulty arguments must be found before any file is segmented.
    EXPECT_TRUE(seen.empty());
  }
  EXPECT_TRUE(shell->events().empty()) << "the tool sends nothing";

  // The command takes null overrides as every default.
  EXPECT_TRUE(run(source, R"(,"outputLayerName":"C","overrides":null)").starts_with(R"({"ok":true,)"));
}

TEST_F(TrackSegmentationRun, TheToolSortsFailuresIntoThreeKinds) {
  const LayerId leaks = make_layer("Leaks", LayerKind::Leaks);
  const LayerId source = layer_of_files({straight_points(5)});
  make_layer("S_tracks");
  using Kind = TrackToolFailure::Kind;
  const auto failure = [&](LayerId id) {
    auto outcome = run_track_segmentation(*json::parse(track_args(id)), *state);
    // An unexpected success is turned into a failure that equals none of the expected ones, so the
    // comparison reports it.
    return outcome ? TrackToolFailure{Kind::InvalidArguments, "succeeded"} : outcome.error();
  };
  // The tool gives this message without the "internal: " prefix that the command's reply carries.
  EXPECT_EQ(failure(leaks), (TrackToolFailure{Kind::RunFailure, "track segmentation: source layer " +
                                                                     std::to_string(leaks.value) +
                                                                     " must be a SENSOR layer (got Leaks)"}));
  // A conflict raised by the store is an internal failure and keeps its "core: " prefix, unlike
  // the refusals that the run words itself.
  EXPECT_EQ(failure(source),
            (TrackToolFailure{Kind::InternalFailure, "core: layer name conflict for kind Sensor: S_tracks"}));
  (void)take_active_project(*state);
  EXPECT_EQ(failure(source), (TrackToolFailure{Kind::RunFailure, "no project is currently open in the app"}));
}

}  // namespace
}  // namespace korv::testing

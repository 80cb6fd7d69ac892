// Survey-line detection and the survey-start check held to digests of
// their output recorded on seeded flights: every double of the detection
// state bit for bit, every label and count. The flights include the shapes
// that stress the search for candidate patterns: lines along the heading
// that wraps at a full turn, exact repeats (equal lengths, ties broken by
// id), noisy surveys with many candidates, very short and empty
// flights, non-finite rows and odd tolerances.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "algorithms/qc.hpp"
#include "algorithms/tests/detection_bits.hpp"
#include "algorithms/tests/generated_flight.hpp"
#include "algorithms/track_segmentation/segment_tracks.hpp"
#include "algorithms/track_segmentation/track_segments.hpp"
#include "testsupport/flight.hpp"

namespace korv {
namespace {

using testing::BitRecord;
using testing::Flight;

constexpr double kInf = std::numeric_limits<double>::infinity();

// FNV-1a over the 64-bit patterns added.
class Digest {
 public:
  // Bytes go in from the least significant up, taken by shifts, so the digest is the same on hosts
  // of either byte order. The product wraps modulo 2^64, as the hash expects of unsigned
  // arithmetic.
  void add(std::uint64_t value) {
    for (int byte = 0; byte < 8; ++byte) {
      hash_ = (hash_ ^ ((value >> (8 * byte)) & 0xFF)) * 0x100000001B3ULL;
    }
  }
  void add(const BitRecord& record) {
    for (const std::uint64_t value : record.values()) add(value);
  }
  std::uint64_t value() const { return hash_; }

 private:
  std::uint64_t hash_ = 0xCBF29CE484222325ULL;
};

// Kept apart by stage so that a mismatch tells where to look: a change in `detected` began in
// projection, decimation or detection, while a change in `labelled` alone points to how
// segment_tracks combines the stages or spreads the labels.
struct Digests {
  std::uint64_t detected = 0;  // the state after detection
  std::uint64_t selected = 0;  // the state and kept labels after selection
  std::uint64_t labelled = 0;  // segment_tracks' outcome
};

// What the digests stand for, in words a failure can be read by.
struct Summary {
  std::uint64_t patterns = 0;
  std::uint64_t scan_lines = 0;
  std::uint64_t classified = 0;
  std::uint64_t points = 0;

  // Compared as a whole string with the recorded text, so the wording must stay as it is, down to
  // "1 patterns" for a single one.
  std::string text() const {
    return std::to_string(patterns) + " patterns, " + std::to_string(scan_lines) + " scan lines, " +
           std::to_string(classified) + " of " + std::to_string(points) + " points classified";
  }
};

// Adds one flight's digests to `out`, so a group of flights has one line,
// and its counts to `summary`.
void add_flight(Digests& out, Summary& summary, std::span<const SensorPointRecord> points,
                const TrackSegmentationParams& params) {
  // Each record opens with the digest so far, which chains the flights: the final value depends on
  // all of them and on their order. A flight too short for detection still rehashes `detected` and
  // `selected`, so it leaves a mark.
  BitRecord detected, selected, labelled;
  detected.add(out.detected);
  selected.add(out.selected);
  labelled.add(out.labelled);
  // Fewer than two points make no segment, so the two inner stages are left out; segment_tracks
  // below still takes such flights, the empty one included.
  if (points.size() >= 2) {
    const std::vector<PlanePoint> plane = project_to_plane(points);
    const std::vector<std::size_t> kept = decimate(plane, params.decimation_step_m);
    TrackDetectionState state;
    state.params = params;
    // The state holds the kept points alone, so segment and label numbers here count kept points
    // and not rows of the flight.
    for (const std::size_t index : kept) state.points.push_back(plane[index]);
    detect_scan_lines(state, {});
    // Hashed before build_track_segments runs, because that call works on the same state and
    // changes it: it flags patterns, moves runs and may reorder the list.
    add(detected, state);
    const KeptPointLabels kept_labels = build_track_segments(state, kept.size());
    add(selected, state);
    add(selected, kept_labels.labels);
    selected.add(kept_labels.pattern_count);
    selected.add(kept_labels.scan_line_count);
  }
  // Runs the whole path again from the raw rows, so this digest also covers the step from labels
  // of kept points to labels of all points.
  const TrackSegmentationOutcome outcome = segment_tracks(points, params);
  add(labelled, outcome.labels);
  labelled.add(outcome.pattern_count);
  labelled.add(outcome.scan_line_count);
  labelled.add(outcome.unclassified_count);
  summary.patterns += outcome.pattern_count;
  summary.scan_lines += outcome.scan_line_count;
  summary.points += points.size();
  summary.classified += points.size() - outcome.unclassified_count;
  const auto digest = [](const BitRecord& record) {
    Digest digest;
    digest.add(record);
    return digest.value();
  };
  // Written last, since the records above were seeded from the old values in `out`.
  out = {digest(detected), digest(selected), digest(labelled)};
}

// Zero-padded to 16 digits each, so the text has a fixed width: 48 digits, two spaces and the
// terminator take 51 of the 64 bytes. The casts match %llx on platforms where std::uint64_t is
// unsigned long.
std::string hex(const Digests& digests) {
  char text[64];
  std::snprintf(text, sizeof text, "%016llx %016llx %016llx",
                static_cast<unsigned long long>(digests.detected),
                static_cast<unsigned long long>(digests.selected),
                static_cast<unsigned long long>(digests.labelled));
  return text;
}

// The benchmark survey's shape: 0.42 m steps with 0.3 m of noise, lines
// east and west, so headings fall on both sides of the full turn.
std::vector<SensorPointRecord> noisy_survey(std::uint64_t seed, std::size_t lines) {
  // The noise is nearly as large as the step of 4.2 / 10 m, so the heading from one point to the
  // next swings widely even on a straight line.
  Flight flight({.speed_ms = 4.2, .rate_hz = 10.0, .jitter_m = 0.3, .seed = seed});
  flight.start_at(0, 0, 90.0)
      .lawnmower({.lines = lines, .line_length_m = 600.0, .spacing_m = 10.0});
  return flight.points();
}

std::vector<SensorPointRecord> lawn(double heading_deg, double jitter_m, std::uint64_t seed) {
  Flight flight({.speed_ms = 3.0, .rate_hz = 10.0, .jitter_m = jitter_m, .seed = seed});
  flight.start_at(0, 0, heading_deg)
      .lawnmower({.lines = 10, .line_length_m = 200.0, .spacing_m = 15.0});
  return flight.points();
}

// The same lines flown three times over, without noise: the candidates of
// the repeats tie on length and are ordered by id.
std::vector<SensorPointRecord> repeated(double heading_deg) {
  Flight flight({.speed_ms = 2.0, .rate_hz = 2.0, .jitter_m = 0.0});
  // Each round returns to the origin and heading of the first, so with no jitter its lines have
  // the same geometry, at points 2.0 / 2.0 = 1 m apart.
  for (int round = 0; round < 3; ++round) {
    flight.start_at(0, 0, heading_deg)
        .lawnmower({.lines = 6, .line_length_m = 60.0, .spacing_m = 8.0});
  }
  return flight.points();
}

// Every `every`-th row's latitude or longitude made infinite.
std::vector<SensorPointRecord> with_infinities(std::vector<SensorPointRecord> rows,
                                               std::size_t every) {
  // Starts half a stride in, so with the strides used the first row stays finite. The parity of
  // the row picks the field and the parity of the stride count the sign: with `every` 97, rows 48
  // and 242 get a latitude of +infinity, rows 145 and 339 a longitude of -infinity. `every` is
  // both stride and divisor and must not be zero.
  for (std::size_t k = every / 2; k < rows.size(); k += every) {
    (k % 2 == 0 ? rows[k].lat : rows[k].lon) = (k / every) % 2 == 0 ? kInf : -kInf;
  }
  return rows;
}

std::vector<SensorPointRecord> first(std::vector<SensorPointRecord> rows, std::size_t count) {
  // The minimum keeps resize from appending default rows to a short flight: asking for 20'000 of
  // the 17555 noisy rows gives all 17555.
  rows.resize(std::min(rows.size(), count));
  return rows;
}

// The bounds are stored as given, with no check of order or sign, which lets the cases pass a
// lower bound of 6.0 above an upper one of 1.0, or negative ones. Other parameters keep their
// defaults.
TrackSegmentationParams tolerances(double heading_min, double heading_max) {
  TrackSegmentationParams params;
  params.heading_min_deviation_deg = heading_min;
  params.heading_max_deviation_deg = heading_max;
  return params;
}

using testing::GeneratedFlight;

std::vector<GeneratedFlight> under(const TrackSegmentationParams& params,
                                   std::vector<std::vector<SensorPointRecord>> flights) {
  std::vector<GeneratedFlight> out;
  for (auto& points : flights) out.push_back({std::move(points), params});
  return out;
}

// Both ends are included: 1 to 50 is fifty flights. Each brings its own parameters, unlike those
// made by under().
std::vector<GeneratedFlight> generated(std::uint64_t from, std::uint64_t to) {
  std::vector<GeneratedFlight> out;
  for (std::uint64_t seed = from; seed <= to; ++seed)
    out.push_back(testing::generated_flight(seed));
  return out;
}

struct FlightCase {
  std::string name;
  std::vector<GeneratedFlight> flights;
  std::string digests;
  std::string summary;  // what the digests were recorded with
};

TEST(SurveyLinesGolden, DetectionSelectionAndLabelsMatchTheRecordedDigests) {
  const std::vector<SensorPointRecord> noisy = noisy_survey(7, 12);
  const std::vector<SensorPointRecord> east = lawn(90.0, 0.05, 2);
  const TrackSegmentationParams defaults;
  TrackSegmentationParams every_point;
  every_point.decimation_step_m = 0.0;
  TrackSegmentationParams lenient;
  // With a minimum of one line, patterns of a single line are reported too. The exact repeats show
  // it: 166 patterns share just 217 scan lines, and no point is left unclassified.
  lenient.min_pattern_scan_lines = 1;
  // The texts depend on the input builders as well as on the library: another seed, line count or
  // noise level changes them with no change in segmentation. In the first case the flights hold 0,
  // 1, 2, 3, 3 and 2 points, the 11 of its summary.
  const std::vector<FlightCase> cases = {
      {"empty and tiny flights",
       under(defaults, {{},
                        first(east, 1),
                        first(east, 2),
                        first(east, 3),
                        {east[0], east[0], east[0]},
                        {east[0], east[40]}}),
       "117db137687b318e b4c02e66a3180650 7c56552dd2e7d28c",
       "0 patterns, 0 scan lines, 0 of 11 points classified"},
      {"lines east and west, across the full turn", under(defaults, {east, lawn(270.0, 0.05, 3)}),
       "947ab9116115a885 cd670acb4a7e4e7d bf9b332d6b802306",
       "2 patterns, 20 scan lines, 13365 of 14748 points classified"},
      {"lines north and south", under(defaults, {lawn(0.0, 0.05, 4), lawn(180.0, 0.2, 5)}),
       "6a1d8618f601bfda 4bc2c6f672d123fb f5de525da70a68d7",
       "2 patterns, 20 scan lines, 12512 of 14748 points classified"},
      {"lines a hair off east", under(defaults, {lawn(89.999, 0.0, 6), lawn(90.001, 0.0, 7)}),
       "64ac3825ae176a33 3a8f06edd8a03b82 63da9e8e3ce579bb",
       "2 patterns, 20 scan lines, 13404 of 14748 points classified"},
      {"oblique lines", under(defaults, {lawn(33.0, 0.05, 8), lawn(123.0, 0.5, 9)}),
       "41b6671ee2ce0bf3 a69d6a3762bc7ad3 263876a5e9289a0f",
       "10 patterns, 84 scan lines, 8318 of 14748 points classified"},
      {"exact repeats", under(lenient, {repeated(90.0), repeated(0.0), repeated(45.0)}),
       "02e0361c81d3cd40 d92f6e8722391ff1 0ca6083d3c3a0d5c",
       "166 patterns, 217 scan lines, 3807 of 3807 points classified"},
      {"noisy survey", under(defaults, {noisy}),
       "5033fab67550d2ca 12204667474472dc f105b2e38912023d",
       "2 patterns, 16 scan lines, 10269 of 17555 points classified"},
      {"noisy survey, every point", under(every_point, {first(noisy, 20'000)}),
       "fa26ed94b48c8906 5646103a4fcb9b56 14e1f857e27f046d",
       "12 patterns, 167 scan lines, 1916 of 17555 points classified"},
      {"noisy survey with infinite rows", under(defaults, {with_infinities(noisy, 97)}),
       "d22e68ab3c0b2959 f236c8c0a2bd1744 e73a301205d80d0f",
       "1 patterns, 12 scan lines, 9451 of 17555 points classified"},
      {"noisy survey, wide tolerance", under(tolerances(10.0, 30.0), {first(noisy, 20'000)}),
       "8146f94a5693ea2a b32e0071e0a899e2 3e0da193c5449ee0",
       "1 patterns, 8 scan lines, 6302 of 17555 points classified"},
      {"noisy survey, tolerance past half a turn",
       under(tolerances(100.0, 120.0), {first(noisy, 5'000)}),
       "2b63cff95428eab1 a03d5f2db6e08b14 6b6c612b5c283fe5",
       "0 patterns, 0 scan lines, 0 of 5000 points classified"},
      {"noisy survey, zero tolerance", under(tolerances(0.0, 0.0), {first(noisy, 20'000)}),
       "1452fea1389327c3 dacfebd904ae7708 af23c033ce6f8e5d",
       "0 patterns, 0 scan lines, 0 of 17555 points classified"},
      {"noisy survey, lower bound above the upper",
       under(tolerances(6.0, 1.0), {first(noisy, 20'000)}),
       "e07d1dbdfaabd1d8 385dc6a4f3f92bf5 145ded77c75e1062",
       "1 patterns, 12 scan lines, 6569 of 17555 points classified"},
      {"noisy survey, negative tolerance", under(tolerances(-2.0, -1.0), {first(noisy, 5'000)}),
       "4aec63d6962bb4ab f05b8e68ee622252 6b6c612b5c283fe5",
       "0 patterns, 0 scan lines, 0 of 5000 points classified"},
      {"generated flights 1 to 50", generated(1, 50),
       "9fb7fc2124541c33 b60456f6d6281212 7f72c6ba042cd11f",
       "1330 patterns, 2488 scan lines, 67966 of 111454 points classified"},
      {"generated flights 51 to 100", generated(51, 100),
       "bad3bbf60434ddcb 691c55a0dc98627a f428bfd3ef3e4ebf",
       "1593 patterns, 2914 scan lines, 73496 of 116251 points classified"},
      {"generated flights 101 to 150", generated(101, 150),
       "47613f26ccdea5e8 02710d4713401f58 afb9fcd802cd8429",
       "1202 patterns, 2381 scan lines, 57955 of 119133 points classified"},
      {"generated flights 151 to 200", generated(151, 200),
       "a353ef087dd1a2ef 200a9f859a5476db 213243d2333387e6",
       "1635 patterns, 2941 scan lines, 64919 of 109766 points classified"},
  };
  for (const FlightCase& c : cases) {
    SCOPED_TRACE(c.name);
    Digests digests;
    Summary summary;
    for (const GeneratedFlight& flight : c.flights)
      add_flight(digests, summary, flight.points, flight.params);
    // The counts first: where they differ they say how; where only a
    // digest does, a number or an order moved without changing a count.
    EXPECT_EQ(summary.text(), c.summary);
    EXPECT_EQ(hex(digests), c.digests) << "recorded with " << c.summary << "; now " << summary.text();
  }
}

// "absent", for no value at all, is kept apart from "0 of n", where there was an area and no
// flight began inside it.
std::string text(const std::optional<SurveyStartCounts>& counts) {
  if (!counts) return "absent";
  return std::to_string(counts->starts_inside) + " of " + std::to_string(counts->flight_count);
}

std::vector<std::vector<SensorPointRecord>> points_of(const std::vector<GeneratedFlight>& flights) {
  std::vector<std::vector<SensorPointRecord>> out;
  for (const GeneratedFlight& flight : flights) out.push_back(flight.points);
  return out;
}

TEST(SurveyLinesGolden, SurveyStartMatchesTheRecordedCounts) {
  const std::vector<SensorPointRecord> noisy = noisy_survey(11, 16);
  // Integer division gives the middle row to the second half when the count is odd, and the halves
  // share no row.
  const std::vector<SensorPointRecord> early(noisy.begin(), noisy.begin() + noisy.size() / 2);
  const std::vector<SensorPointRecord> late(noisy.begin() + noisy.size() / 2, noisy.end());
  struct Case {
    std::string name;
    std::vector<std::vector<SensorPointRecord>> flights;
    std::string counts;
  };
  // The total counts flights of a single row too: one row from a third of the way through the
  // noisy survey makes the second flight in "1 of 2".
  const std::vector<Case> cases = {
      {"noisy survey", {noisy}, "0 of 1"},
      {"noisy survey in two flights", {early, late}, "0 of 2"},
      {"noisy survey with infinite rows",
       {with_infinities(noisy, 53), {noisy[noisy.size() / 3]}},
       "1 of 2"},
      {"east and west with a single row",
       {lawn(90.0, 0.05, 2), lawn(270.0, 0.05, 3), {noisy[100]}},
       "2 of 3"},
      {"exact repeats", {repeated(90.0), repeated(0.0)}, "0 of 2"},
      {"generated flights 1 to 20", points_of(generated(1, 20)), "20 of 20"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text(check_survey_start(c.flights)), c.counts);
  }
}

}  // namespace
}  // namespace korv

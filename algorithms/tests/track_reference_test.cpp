// The library's detection and selection against their plain form over
// generated flights: the same labels, counts and detection state.

#include <gtest/gtest.h>

#include <vector>

#include "algorithms/tests/generated_flight.hpp"
#include "algorithms/tests/track_segmentation_reference.hpp"
#include "algorithms/track_segmentation/segment_tracks.hpp"
#include "algorithms/track_segmentation/track_segments.hpp"

namespace korv {
namespace {

using testing::generated_flight;
using testing::GeneratedFlight;

struct Coverage {
  std::size_t absorbed = 0;
  std::size_t claimed = 0;
  std::size_t reported = 0;
};

// A failed ASSERT leaves just this function, which must return void for it, so the caller goes on
// to the next seed and the trace names the one that failed.
void compare(std::uint64_t seed, Coverage& coverage) {
  SCOPED_TRACE(seed);
  const GeneratedFlight flight = generated_flight(seed);
  const std::vector<PlanePoint> plane = project_to_plane(flight.points);
  const std::vector<std::size_t> kept = decimate(plane, flight.params.decimation_step_m);
  TrackDetectionState fast;
  fast.params = flight.params;
  for (const std::size_t index : kept) fast.points.push_back(plane[index]);
  // Copied before detection, so both forms start from equal points and parameters.
  TrackDetectionState plain = fast;

  detect_scan_lines(fast, {});
  reference::detect_scan_lines(plain);
  // The order of the patterns has to agree too. This is checked here because build_track_segments
  // changes both states.
  ASSERT_EQ(fast.patterns, plain.patterns);
  ASSERT_EQ(fast.next_pattern_id, plain.next_pattern_id);

  const KeptPointLabels fast_labels = build_track_segments(fast, kept.size());
  const KeptPointLabels plain_labels = reference::build_track_segments(plain, kept.size());
  ASSERT_EQ(fast_labels, plain_labels);
  ASSERT_EQ(fast.patterns, plain.patterns);
  ASSERT_EQ(fast.free_runs, plain.free_runs);

  // Checks the library's full path from the raw points against the plain labels found above,
  // spread over all points.
  ASSERT_EQ(segment_tracks(flight.points, flight.params),
            reference::spread_labels(flight.points.size(), kept, plain_labels));

  // Counting in the library's state is enough, as it has just been found equal to the plain one.
  for (const TrackPattern& pattern : fast.patterns) coverage.absorbed += pattern.merged ? 1 : 0;
  for (const FreeRun& run : fast.free_runs) coverage.claimed += run.claimed ? 1 : 0;
  coverage.reported += fast_labels.pattern_count;
}

class TrackReference : public ::testing::TestWithParam<int> {};

// 200 flights in four shares, so they run side by side.
TEST_P(TrackReference, LibraryFormEqualsPlainForm) {
  Coverage coverage;
  // Share 0 covers seeds 1 to 50 and share 3 seeds 151 to 200, the last being 3 * 50 + 49 + 1.
  for (int k = 0; k < 50; ++k)
    compare(static_cast<std::uint64_t>(GetParam() * 50 + k + 1), coverage);
  // The flights must reach gap filling, not only detection.
  EXPECT_GT(coverage.absorbed, 0u);
  EXPECT_GT(coverage.claimed, 0u);
  EXPECT_GT(coverage.reported, 10u);
}

// The end of Range is exclusive. The four shares and the 50 flights in each together set which
// seeds are covered.
INSTANTIATE_TEST_SUITE_P(Flights, TrackReference, ::testing::Range(0, 4));

}  // namespace
}  // namespace korv

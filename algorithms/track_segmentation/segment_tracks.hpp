#pragma once

// Track segmentation of one flight: its points are projected into a local
// metric plane, thinned to kept points, grown into candidate patterns and
// reduced to the reported ones; every point gets the label of the nearest
// kept point at or before it.

#include <cstddef>
#include <span>
#include <vector>

#include "algorithms/track_segmentation/scan_lines.hpp"
#include "algorithms/track_segmentation/track_labels.hpp"
#include "algorithms/track_segmentation/track_segments.hpp"
#include "core/sensor_point.hpp"

namespace korv {

// What segmentation reads of a point: its WGS84 position in degrees.
struct FlightPoint {
  double lat = 0.0;
  double lon = 0.0;
};

// Metres east and north of the mean position; the means are taken over the
// points whose latitude and longitude are both finite (over all points when
// none is), so one stray infinite row does not spoil the whole flight.
std::vector<PlanePoint> project_to_plane(std::span<const FlightPoint> points);
std::vector<PlanePoint> project_to_plane(std::span<const SensorPointRecord> points);

// The ascending indexes of the points kept at least `step_m` apart (equality
// keeps), always with the first and the last. A step of zero, below zero or
// not a number keeps every point.
std::vector<std::size_t> decimate(std::span<const PlanePoint> plane, double step_m);

// The points are one flight in flight order. `progress` hears detection's
// counts of segments between kept points.
TrackSegmentationOutcome segment_tracks(std::span<const FlightPoint> points,
                                        const TrackSegmentationParams& params,
                                        const ScanProgress& progress = {});
// One pass of segment_tracks, held as the labels of its kept points until
// they are spread over every point, so a pass that is not adopted stays small.
struct SegmentationPass {
  std::size_t point_count = 0;
  std::vector<std::size_t> kept;  // empty when every point is unclassified
  KeptPointLabels kept_labels;
  std::uint32_t classified = 0;  // points the outcome puts in a pattern

  // The last point kept point k labels, plus one.
  std::size_t until(std::size_t k) const { return k + 1 < kept.size() ? kept[k + 1] : point_count; }
  // What segment_tracks answers for the pass's step.
  TrackSegmentationOutcome outcome() const;
};

// segment_tracks at each of `steps` in place of the decimation step, over
// one projection of the flight; the passes run side by side, and only the
// first hears `progress`. Each pass sees a stop requested through `stop`
// between its stages and as often as detection reports, and ends there:
// the passes answered then mean nothing.
std::vector<SegmentationPass> segment_tracks_at_steps(std::span<const FlightPoint> points,
                                                      const TrackSegmentationParams& params,
                                                      std::span<const double> steps,
                                                      const ScanProgress& progress = {},
                                                      std::stop_token stop = {});
// As above, for records; only lat and lon are read.
TrackSegmentationOutcome segment_tracks(std::span<const SensorPointRecord> points,
                                        const TrackSegmentationParams& params,
                                        const ScanProgress& progress = {});

}  // namespace korv

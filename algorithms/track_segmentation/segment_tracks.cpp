/*
 * Takes a flight from raw positions to one label per point: project to metres, thin, detect scan
 * lines, build track segments, spread the labels. The plane is fixed from the whole flight first,
 * then positions are worked out while thinning reads them and only the kept ones enter the
 * detection state. Detection must fill that state before the track building consumes it. The
 * answer stays a pass of kept-point labels until it is expanded over every point. Passes at
 * several steps share the points and the plane read-only, and each owns its detection state.
 */
#include "algorithms/track_segmentation/segment_tracks.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "algorithms/track_segmentation/track_segments.hpp"
#include "core/huge_pages.hpp"
#include "core/parallel.hpp"

namespace korv {
namespace {

// Degrees of latitude per metre (1 / 111320).
constexpr double kDegreesPerMetre = 8.98311174991017e-6;

// A default label has no ids, so resizing alone marks every point unclassified; the pattern and
// scan line counts stay zero.
TrackSegmentationOutcome all_unclassified(std::size_t count) {
  TrackSegmentationOutcome outcome;
  outcome.labels.resize(count);
  outcome.unclassified_count = static_cast<std::uint32_t>(count);
  return outcome;
}

// Order and count are preserved, so label i of the outcome belongs to record i.
std::vector<FlightPoint> flight_points(std::span<const SensorPointRecord> points) {
  std::vector<FlightPoint> positions;
  positions.reserve(points.size());
  for (const SensorPointRecord& point : points) positions.push_back({point.lat, point.lon});
  return positions;
}

// The flight's local metric plane, a point at a time: metres east and
// north of the mean of the points whose latitude and longitude are finite
// (of all points when none is).
class FlightPlane {
 public:
  explicit FlightPlane(std::span<const FlightPoint> points) {
    double lat_sum = 0.0;
    double lon_sum = 0.0;
    std::size_t finite = 0;
    for (const FlightPoint& point : points) {
      if (!std::isfinite(point.lat) || !std::isfinite(point.lon)) continue;
      lat_sum += point.lat;
      lon_sum += point.lon;
      ++finite;
    }
    if (finite == 0) {
      for (const FlightPoint& point : points) {
        lat_sum += point.lat;
        lon_sum += point.lon;
      }
      // An empty flight leaves this zero and the means not a number, but then there is no point to
      // project.
      finite = points.size();
    }
    lat0_ = lat_sum / static_cast<double>(finite);
    lon0_ = lon_sum / static_cast<double>(finite);
    cos_lat0_ = std::cos(lat0_ * std::numbers::pi / 180.0);
  }

  // One cosine, taken at the mean latitude, scales every longitude. With a mean latitude of 60
  // degrees, 0.001 degrees north is about 111.3 m and 0.001 degrees east about 55.7 m.
  PlanePoint at(const FlightPoint& point) const {
    return {(point.lon - lon0_) / kDegreesPerMetre * cos_lat0_, (point.lat - lat0_) / kDegreesPerMetre};
  }

 private:
  double lat0_ = 0.0;
  double lon0_ = 0.0;
  double cos_lat0_ = 1.0;
};

// decimate's walk over `count` points whose plane positions `at` works out,
// each kept one (its index and position) handed to `keep`.
template <class PositionAt, class Keep>
void thin(std::size_t count, const PositionAt& at, double step_m, const Keep& keep) {
  if (count == 0) return;
  // Negated so that a NaN step, which fails every comparison, also keeps all points.
  if (!(step_m > 0.0)) {
    for (std::size_t index = 0; index < count; ++index) keep(index, at(index));
    return;
  }
  const double step_squared = step_m * step_m;
  PlanePoint last = at(0);
  keep(0, last);
  std::size_t last_kept = 0;
  for (std::size_t index = 1; index < count; ++index) {
    const PlanePoint position = at(index);
    const double dx = position.x - last.x;
    const double dy = position.y - last.y;
    // The distance runs from the last kept point, not the previous one, so slow movement adds up.
    // With step 1 and x at 0, 0.4, 0.8, 1.2 and 1.3, the loop keeps 1.2. A NaN distance fails the
    // test, so such a point is passed over here.
    if (dx * dx + dy * dy >= step_squared) {
      keep(index, position);
      last = position;
      last_kept = index;
    }
  }
  // The final point is kept even when closer than the step; the test stops it from being kept
  // twice, also when it is the only point.
  if (last_kept != count - 1) keep(count - 1, at(count - 1));
}

// decimate over the flight's plane positions, worked out as they are read,
// so that only the kept points' positions are held.
void decimate_flight(std::span<const FlightPoint> points, const FlightPlane& plane, double step_m,
                     std::vector<std::size_t>& kept, std::vector<PlanePoint>& positions) {
  kept.clear();
  positions.clear();
  // Room for every point; only what the kept points fill is touched.
  kept.reserve(points.size());
  positions.reserve(points.size());
  prefer_huge_pages(kept);
  prefer_huge_pages(positions);
  thin(
      points.size(), [&](std::size_t index) { return plane.at(points[index]); }, step_m,
      [&](std::size_t index, PlanePoint at) {
        kept.push_back(index);
        positions.push_back(at);
      });
}

// One pass over the flight (at least two points).
SegmentationPass segment_flight(std::span<const FlightPoint> points, const FlightPlane& plane,
                                const TrackSegmentationParams& params, const ScanProgress& progress,
                                std::stop_token stop = {}) {
  SegmentationPass pass;
  pass.point_count = points.size();
  std::vector<std::size_t> kept;
  TrackDetectionState state;
  state.params = params;
  decimate_flight(points, plane, params.decimation_step_m, kept, state.points);
  // Returning before the kept indexes are moved into the pass leaves them empty, which outcome()
  // reads as wholly unclassified.
  if (kept.size() < 2 || stop.stop_requested()) return pass;
  detect_scan_lines(state, progress, stop);
  if (stop.stop_requested()) return pass;
  pass.kept_labels = build_track_segments(state, kept.size(), stop);
  // A stopped build can answer with no labels, so this test must come before the loop below
  // indexes them.
  if (stop.stop_requested()) return pass;
  // The move must precede the loop, because until() reads the pass's own kept list.
  pass.kept = std::move(kept);
  for (std::size_t k = 0; k < pass.kept.size(); ++k) {
    // A kept point counts for all the points it labels: with 0, 3 and 7 kept of 10 points, k = 1
    // adds 4 and k = 2 adds 3.
    if (pass.kept_labels.labels[k].pattern_id) pass.classified += static_cast<std::uint32_t>(pass.until(k) - pass.kept[k]);
  }
  return pass;
}

}  // namespace

std::vector<PlanePoint> project_to_plane(std::span<const FlightPoint> points) {
  const FlightPlane plane(points);
  std::vector<PlanePoint> out;
  out.reserve(points.size());
  for (const FlightPoint& point : points) out.push_back(plane.at(point));
  return out;
}

std::vector<std::size_t> decimate(std::span<const PlanePoint> plane, double step_m) {
  std::vector<std::size_t> kept;
  // Only here is the final size known beforehand; otherwise the list grows with what is kept.
  if (!(step_m > 0.0)) kept.reserve(plane.size());
  thin(
      plane.size(), [&](std::size_t index) { return plane[index]; }, step_m,
      [&](std::size_t index, PlanePoint) { kept.push_back(index); });
  return kept;
}

std::vector<PlanePoint> project_to_plane(std::span<const SensorPointRecord> points) {
  return project_to_plane(flight_points(points));
}

TrackSegmentationOutcome segment_tracks(std::span<const FlightPoint> points,
                                        const TrackSegmentationParams& params,
                                        const ScanProgress& progress) {
  // A segment needs two points, so a shorter flight is answered at once and `progress` is never
  // called.
  if (points.size() < 2) return all_unclassified(points.size());
  return segment_flight(points, FlightPlane(points), params, progress).outcome();
}

TrackSegmentationOutcome SegmentationPass::outcome() const {
  if (kept.empty()) return all_unclassified(point_count);
  TrackSegmentationOutcome outcome;
  outcome.pattern_count = kept_labels.pattern_count;
  outcome.scan_line_count = kept_labels.scan_line_count;
  outcome.labels.resize(point_count);
  for (std::size_t k = 0; k < kept.size(); ++k) {
    // The first kept index is 0 and each range ends where the next begins, so every label is
    // written exactly once. With 0, 3 and 7 kept of 10, the ranges are 0 to 2, 3 to 6 and 7 to 9.
    std::fill(outcome.labels.begin() + static_cast<std::ptrdiff_t>(kept[k]),
              outcome.labels.begin() + static_cast<std::ptrdiff_t>(until(k)), kept_labels.labels[k]);
  }
  outcome.unclassified_count = static_cast<std::uint32_t>(point_count) - classified;
  return outcome;
}

std::vector<SegmentationPass> segment_tracks_at_steps(std::span<const FlightPoint> points,
                                                      const TrackSegmentationParams& params,
                                                      std::span<const double> steps,
                                                      const ScanProgress& progress, std::stop_token stop) {
  // Sized before the passes start, so each writes its own element without moving the others;
  // answer i belongs to step i.
  std::vector<SegmentationPass> outcomes(steps.size());
  if (points.size() < 2) {
    // outcome() takes its label count from this, so even a flight of one point gets its label.
    for (SegmentationPass& outcome : outcomes) outcome.point_count = points.size();
    return outcomes;
  }
  const FlightPlane plane(points);
  const auto pass = [&](std::size_t at) {
    TrackSegmentationParams stepped = params;
    stepped.decimation_step_m = steps[at];
    outcomes[at] = segment_flight(points, plane, stepped, at == 0 ? progress : ScanProgress{}, stop);
  };
  // Each pass only reads the shared points; the first reports the progress.
  parallel::for_each_block(steps.size(), pass);
  return outcomes;
}

TrackSegmentationOutcome segment_tracks(std::span<const SensorPointRecord> points,
                                        const TrackSegmentationParams& params,
                                        const ScanProgress& progress) {
  return segment_tracks(flight_points(points), params, progress);
}

}  // namespace korv

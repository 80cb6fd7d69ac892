/*
 * Counts how many flights start inside the area that all flights together surveyed. Records are
 * reduced to positions and a start, projected onto one plane shared by all flights, and segmented
 * into survey lines flight by flight in parallel. The points on lines are then merged in flight
 * order into one concave hull, whose concavity follows the spacing of the line centroids, and each
 * start is tested against its ring. The plane has to be built from all flights before anything is
 * projected, since positions of different flights compare only within one frame.
 */
#include "algorithms/qc.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <numbers>

#include "algorithms/geometry.hpp"
#include "algorithms/track_segmentation/segment_tracks.hpp"
#include "core/parallel.hpp"
#include "core/qc_result.hpp"

namespace korv {
namespace {

constexpr double kMetresPerDegree = 111320.0;

// Metres east and north of the mean position of the rows with a finite
// latitude and longitude.
class SurveyPlane {
 public:
  explicit SurveyPlane(std::span<const SurveyFlight> flights) {
    double lat_sum = 0.0;
    double lon_sum = 0.0;
    std::uint64_t count = 0;
    for (const SurveyFlight& flight : flights) {
      for (const FlightPoint& row : flight.points) {
        // One such row would turn the mean, and with it every projected position, into NaN.
        if (!std::isfinite(row.lat) || !std::isfinite(row.lon)) continue;
        lat_sum += row.lat;
        lon_sum += row.lon;
        ++count;
      }
    }
    if (count > 0) {
      lat0_ = lat_sum / static_cast<double>(count);
      lon0_ = lon_sum / static_cast<double>(count);
    }
    cos_lat0_ = std::cos(lat0_ * std::numbers::pi / 180.0);
  }

  PlanePoint at(FlightPoint row) const {
    // At latitude 60 the cosine is 0.5, so 0.001 degrees of longitude are 55.66 m east, while
    // 0.001 degrees of latitude are 111.32 m north.
    return {(row.lon - lon0_) * kMetresPerDegree * cos_lat0_, (row.lat - lat0_) * kMetresPerDegree};
  }

 private:
  double lat0_ = 0.0;
  double lon0_ = 0.0;
  double cos_lat0_ = 1.0;
};

// The earliest timed row (the first of equals); the first row when none has
// a time.
const SensorPointRecord& start_row(const std::vector<SensorPointRecord>& flight) {
  const SensorPointRecord* start = nullptr;
  for (const SensorPointRecord& row : flight) {
    if (row.ts_ms && (start == nullptr || *row.ts_ms < *start->ts_ms)) start = &row;
  }
  // front() needs a row, so survey_flight calls this for non-empty flights alone. The result
  // refers into the caller's vector.
  return start != nullptr ? *start : flight.front();
}

SurveyFlight survey_flight(const std::vector<SensorPointRecord>& rows) {
  SurveyFlight flight;
  flight.points.reserve(rows.size());
  // The given order is kept for segmentation while the start is chosen by time, so the start need
  // not be the first point.
  for (const SensorPointRecord& row : rows) flight.points.push_back({row.lat, row.lon});
  if (!rows.empty()) {
    const SensorPointRecord& start = start_row(rows);
    flight.start = {start.lat, start.lon};
  }
  return flight;
}

constexpr TrackSegmentationParams survey_line_params() {
  TrackSegmentationParams params;
  params.heading_min_deviation_deg = 2.0;
  params.heading_max_deviation_deg = 4.0;
  params.phase_min_deviation_m = 1.0;
  params.phase_max_deviation_m = 2.0;
  params.offset_max_overlap_m = 2.0;
  params.scan_line_gap_fill_tolerance = 1.1;
  params.decimation_step_m = 1.0;
  params.min_pattern_scan_lines = 4;
  return params;
}

bool finite(PlanePoint p) { return std::isfinite(p.x) && std::isfinite(p.y); }

struct LineSum {
  double x = 0.0;
  double y = 0.0;
  std::uint64_t count = 0;
};

// One flight's points on survey lines and the centroid of each line number
// (equal numbers of two patterns share one).
struct FlightLines {
  std::vector<PlanePoint> classified;
  std::vector<PlanePoint> centroids;
};

FlightLines lines_of(std::span<const FlightPoint> flight, const SurveyPlane& plane) {
  FlightLines out;
  if (flight.size() < 2) return out;
  // The pass's labels are read where they are kept: every point from a kept
  // point up to the next takes its label.
  constexpr double kStep[] = {survey_line_params().decimation_step_m};
  // A single step is asked for, so the front pass is the one wanted; it is moved out because the
  // returned temporary ends with this statement.
  const SegmentationPass pass = std::move(segment_tracks_at_steps(flight, survey_line_params(), kStep).front());
  if (pass.kept.empty() || pass.kept_labels.pattern_count == 0) return out;
  std::map<std::uint32_t, LineSum> lines;
  for (std::size_t kept = 0; kept < pass.kept.size(); ++kept) {
    const TrackLabel& label = pass.kept_labels.labels[kept];
    // A point without both a pattern and a line, such as one on a turn, adds to neither the hull
    // nor a centroid.
    if (!label.pattern_id || !label.scan_line_id) continue;
    LineSum& sum = lines[*label.scan_line_id];
    // If kept point 2 is point 10 and the next kept point is 14, points 10 to 13 all take label 2.
    for (std::size_t k = pass.kept[kept]; k < pass.until(kept); ++k) {
      const PlanePoint at = plane.at(flight[k]);
      // A point that is not finite would break the hull's ordering.
      if (finite(at)) out.classified.push_back(at);
      sum.x += at.x;
      sum.y += at.y;
      ++sum.count;
    }
  }
  // The map runs in ascending line number, so the centroids come out in the same order on each
  // run.
  for (const auto& [line, sum] : lines) {
    const auto count = static_cast<double>(sum.count);
    out.centroids.push_back({sum.x / count, sum.y / count});
  }
  return out;
}

// Every flight's lines, in flight order, worked out side by side: flights
// do not meet until the hull. The largest flights are handed out first, so
// a large one started last does not run on alone.
std::vector<FlightLines> flight_lines(std::span<const SurveyFlight> flights, const SurveyPlane& plane) {
  std::vector<std::size_t> largest_first(flights.size());
  for (std::size_t f = 0; f < flights.size(); ++f) largest_first[f] = f;
  // Sizes 10, 500, 80 give the order 1, 2, 0; flights of equal size keep their flight order.
  std::ranges::stable_sort(largest_first, [&](std::size_t a, std::size_t b) {
    return flights[a].points.size() > flights[b].points.size();
  });
  std::vector<FlightLines> out(flights.size());
  parallel::for_each_block(flights.size(), [&](std::size_t k) {
    const std::size_t f = largest_first[k];
    // Each task writes only its own flight's slot and reads the shared plane, so no lock is needed
    // and the result does not depend on which task ends first.
    out[f] = lines_of(flights[f].points, plane);
  });
  return out;
}

}  // namespace

double survey_hull_concavity(std::span<const PlanePoint> centroids) {
  constexpr double kLeast = 5.0;
  if (centroids.size() <= 1) return kLeast;
  std::vector<double> nearest;
  for (std::size_t i = 0; i < centroids.size(); ++i) {
    double best = std::numeric_limits<double>::infinity();
    for (std::size_t j = 0; j < centroids.size(); ++j) {
      if (j == i) continue;
      const double d = std::hypot(centroids[i].x - centroids[j].x, centroids[i].y - centroids[j].y);
      // A centroid that is not finite yields a NaN or infinite distance, which is never less than
      // best, so it neither gets a spacing nor disturbs another's.
      if (d < best) best = d;
    }
    if (std::isfinite(best)) nearest.push_back(best);
  }
  // The median keeps one wide gap from loosening the hull: lines at 0, 20, 40 and 100 m have
  // nearest distances 20, 20, 20, 60, so the spacing is 20 and the concavity 50. A spacing of 1.5
  // would give 3.75 and is raised to 5.
  const double spacing = median_reading(std::move(nearest)).value_or(0.0);
  return std::max(2.5 * spacing, kLeast);
}

std::optional<SurveyStartCounts> check_survey_start(
    std::span<const std::vector<SensorPointRecord>> flights) {
  std::vector<SurveyFlight> positions;
  positions.reserve(flights.size());
  for (const std::vector<SensorPointRecord>& flight : flights) positions.push_back(survey_flight(flight));
  return check_survey_start(positions);
}

std::optional<SurveyStartCounts> check_survey_start(std::span<const SurveyFlight> flights) {
  const SurveyPlane plane(flights);
  std::vector<PlanePoint> starts;
  for (const SurveyFlight& flight : flights) {
    if (!flight.points.empty()) starts.push_back(plane.at(flight.start));
  }
  std::vector<FlightLines> lines = flight_lines(flights, plane);
  std::vector<PlanePoint> classified;
  std::vector<PlanePoint> centroids;
  for (FlightLines& flight : lines) {
    // The first flight with points hands over its buffer; later ones are appended by copy.
    if (classified.empty()) {
      classified = std::move(flight.classified);
    } else {
      classified.insert(classified.end(), flight.classified.begin(), flight.classified.end());
    }
    centroids.insert(centroids.end(), flight.centroids.begin(), flight.centroids.end());
    // Releases this flight's points once merged, so the survey is not held twice while the hull is
    // dug.
    flight = {};
  }
  if (starts.empty() || classified.size() <= 2) return std::nullopt;

  const std::vector<PlanePoint> ring = concave_hull(classified, survey_hull_concavity(centroids));
  // The ring repeats its first corner at the end, so a triangle has four entries.
  if (ring.size() < 4) return std::nullopt;
  SurveyStartCounts counts;
  counts.flight_count = static_cast<std::uint32_t>(starts.size());
  for (const PlanePoint& start : starts) {
    // A start on the outline itself is not counted as inside.
    if (point_in_ring(ring, start) == RingSide::Inside) ++counts.starts_inside;
  }
  return counts;
}

}  // namespace korv

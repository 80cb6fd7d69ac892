/*
 * Turns one layer's readings into a list of probable leaks. Rows above the threshold are projected
 * onto a flat plane in metres and clustered, and each cluster then shrinks to a centroid, a peak
 * and a count. Wind, when strong enough, plays two parts: it pulls centroids upwind and lets a big
 * cluster delete small ones downwind of it. Three index spaces run through detect_leaks: rows of
 * the input columns, positions in the selection (shared by plane and labels) and clusters. An
 * index only makes sense with the arrays of its own space.
 */
#include "algorithms/leak/detect_leaks.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "algorithms/leak/dbscan.hpp"

namespace korv {
namespace {

// Dividing degrees by this gives metres: 0.001 degrees of latitude is about 111.3 m. A longitude
// difference also needs the cosine of the latitude.
constexpr double kDegreesPerMetre = 8.98311174991017e-06;  // 1 / 111320
constexpr double kRadians = 0.017453292519943295;
constexpr double kDegrees = 57.29577951308232;

// An angle in degrees brought into [0, 360).
double wrap_degrees(double degrees) {
  // fmod keeps the sign of its argument, so -90 stays -90 here and becomes 270 below.
  const double wrapped = std::fmod(degrees, 360.0);
  return wrapped < 0.0 ? wrapped + 360.0 : wrapped;
}

// The mean of the samples within the readings' time span (all of them when
// none falls inside, or no reading has a time): direction from summed unit
// vectors, speed the plain mean. None when either has no finite value.
std::optional<LeakWind> mean_wind(std::span<const std::optional<std::int64_t>> times,
                                  std::span<const WindSampleRecord> wind) {
  if (wind.empty()) return std::nullopt;
  // Both are set by the first reading that has a time, so testing first alone is enough below.
  std::optional<std::int64_t> first;
  std::optional<std::int64_t> last;
  for (const std::optional<std::int64_t>& ts_ms : times) {
    if (!ts_ms) continue;
    first = first ? std::min(*first, *ts_ms) : *ts_ms;
    last = last ? std::max(*last, *ts_ms) : *ts_ms;
  }
  std::vector<const WindSampleRecord*> chosen;
  if (first) {
    for (const WindSampleRecord& sample : wind) {
      if (sample.ts_ms && *first <= *sample.ts_ms && *sample.ts_ms <= *last) chosen.push_back(&sample);
    }
  }
  if (chosen.empty()) {
    for (const WindSampleRecord& sample : wind) chosen.push_back(&sample);
  }

  double sines = 0.0;
  double cosines = 0.0;
  std::size_t directions = 0;
  double speeds = 0.0;
  std::size_t speed_count = 0;
  // Angles can't be averaged as plain numbers: 350 and 10 would give 180, while their unit vectors
  // sum to north. Direction and speed are counted apart, so a sample lacking one still supplies
  // the other.
  for (const WindSampleRecord* sample : chosen) {
    if (std::isfinite(sample->direction_deg)) {
      sines += std::sin(sample->direction_deg * kRadians);
      cosines += std::cos(sample->direction_deg * kRadians);
      ++directions;
    }
    if (std::isfinite(sample->speed_ms)) {
      speeds += sample->speed_ms;
      ++speed_count;
    }
  }
  if (directions == 0 || speed_count == 0) return std::nullopt;
  // With the sine as first argument, atan2 measures clockwise from north.
  return LeakWind{wrap_degrees(std::atan2(sines, cosines) * kDegrees + 360.0),
                  speeds / static_cast<double>(speed_count)};
}

struct Cluster {
  double lat = 0.0;
  double lon = 0.0;
  double peak_value = 0.0;
  std::uint32_t point_count = 0;
};

// One cluster's centroid from its members (indexes into the selection, in
// ascending order), weighted by value and, with wind, by how far upwind.
Cluster summarise(std::span<const std::uint32_t> members, const SensorLayerColumns& points,
                  std::span<const std::uint32_t> selected,
                  std::span<const PlanePoint> plane, const std::optional<LeakWind>& wind,
                  double clamp_m) {
  // Without wind the weights stay 1 and only the readings' values shape the centroid.
  std::vector<double> weights(members.size(), 1.0);
  if (wind) {
    const double theta = wind->direction_deg * kRadians;
    const double sin_theta = std::sin(theta);
    const double cos_theta = std::cos(theta);
    std::vector<double> upwind(members.size());
    double most_upwind = -std::numeric_limits<double>::infinity();
    for (std::size_t k = 0; k < members.size(); ++k) {
      const PlanePoint& p = plane[members[k]];
      // Projection on the unit vector that points to where the wind comes from. For wind from 90
      // degrees this is x, so the easternmost member is the most upwind.
      upwind[k] = p.x * sin_theta + p.y * cos_theta;
      most_upwind = std::max(most_upwind, upwind[k]);
    }
    for (std::size_t k = 0; k < members.size(); ++k) {
      // The weight falls with the distance behind the most upwind member. The clamp keeps that
      // member, at distance 0, from dividing by zero: with a clamp of 5 m and 2 m/s it gets 1/10,
      // and a member 20 m behind gets 1/40. The speed is common to the whole cluster, so it
      // cancels when the sums are divided by total.
      weights[k] = 1.0 / (std::max(most_upwind - upwind[k], clamp_m) * wind->speed_ms);
    }
  }

  Cluster out;
  out.point_count = static_cast<std::uint32_t>(members.size());
  out.peak_value = -std::numeric_limits<double>::infinity();
  double total = 0.0;
  double lat = 0.0;
  double lon = 0.0;
  double plain_lat = 0.0;
  double plain_lon = 0.0;
  for (std::size_t k = 0; k < members.size(); ++k) {
    // Two steps back to the input: member to selection position, then to row. The plane above is
    // indexed by the selection position alone.
    const std::uint32_t row = selected[members[k]];
    const double value = points.value[row];
    const double weight = value * weights[k];
    total += weight;
    lat += weight * points.lat[row];
    lon += weight * points.lon[row];
    plain_lat += points.lat[row];
    plain_lon += points.lon[row];
    out.peak_value = std::max(out.peak_value, value);
  }
  // A threshold below zero lets negative values in, and the total may then be zero or less. The
  // plain mean stands in for a division that would have no meaning.
  if (total > 0.0) {
    out.lat = lat / total;
    out.lon = lon / total;
  } else {
    out.lat = plain_lat / static_cast<double>(members.size());
    out.lon = plain_lon / static_cast<double>(members.size());
  }
  return out;
}

// Clusters lying downwind of a much larger one, close by and inside the
// downwind cone, are its secondary clouds and go; a removed cluster removes
// no other.
std::vector<bool> secondary_clouds(std::span<const Cluster> clusters, const LeakWind& wind,
                                   double cos_lat0, const LeakDetectionConfig& config) {
  std::vector<bool> removed(clusters.size(), false);
  const double downwind = wrap_degrees(180.0 + wind.direction_deg);
  // Clusters act in index order, so one may remove others before a later cluster removes it.
  for (std::size_t a = 0; a < clusters.size(); ++a) {
    if (removed[a]) continue;
    for (std::size_t b = 0; b < clusters.size(); ++b) {
      if (b == a || removed[b]) continue;
      const double north = (clusters[b].lat - clusters[a].lat) / kDegreesPerMetre;
      const double east = (clusters[b].lon - clusters[a].lon) / kDegreesPerMetre * cos_lat0;
      const double distance = std::sqrt(east * east + north * north);
      if (distance > config.secondary_max_distance_m) continue;
      double off_axis = std::abs(wrap_degrees(std::atan2(east, north) * kDegrees) - downwind);
      // The shorter way round the circle: bearings 350 and 10 differ by 340, which becomes 20.
      if (off_axis > 180.0) off_axis = 360.0 - off_axis;
      // The configured width spans the whole cone, so half of it is allowed on either side of the
      // axis.
      if (off_axis > config.downwind_cone_full_width_deg * 0.5) continue;
      // Strict comparison of point counts: with a fraction of 0.25, a cluster of 100 points
      // removes one of 24 but not one of 25.
      if (static_cast<double>(clusters[a].point_count) * config.secondary_max_fraction >
          static_cast<double>(clusters[b].point_count)) {
        removed[b] = true;
      }
    }
  }
  return removed;
}

// Even-odd ray casting; a repeated closing vertex adds an edge of no length.
bool inside_ring(const Ring& ring, double px, double py) {
  bool inside = false;
  const std::size_t n = ring.size();
  for (std::size_t i = 0; i < n; ++i) {
    const RingPoint& a = ring[i];
    // The first vertex pairs with the last, so an open ring is closed here.
    const RingPoint& b = ring[i == 0 ? n - 1 : i - 1];
    // The half-open test on y gives a vertex at exactly py to one side only, so a ray through it
    // isn't counted twice. It also skips horizontal edges, which keeps the division away from
    // zero.
    if ((py < a.y) != (py < b.y) && px < (py - a.y) * (b.x - a.x) / (b.y - a.y) + a.x) inside = !inside;
  }
  return inside;
}

}  // namespace

// Longitude is x and latitude is y in the rings, hence the swapped arguments below. A point in one
// polygon's hole may still lie inside a later polygon, so the search goes on.
bool point_in_boundary(std::span<const PolygonRings> polygons, double lat, double lon) {
  for (const PolygonRings& polygon : polygons) {
    if (polygon.empty() || polygon[0].size() <= 2) continue;
    if (!inside_ring(polygon[0], lon, lat)) continue;
    const bool in_hole = std::any_of(polygon.begin() + 1, polygon.end(), [&](const Ring& hole) {
      return hole.size() > 2 && inside_ring(hole, lon, lat);
    });
    if (!in_hole) return true;
  }
  return false;
}

std::vector<DetectedLeak> detect_leaks(const LeakDetectionInput& input) {
  const LeakDetectionConfig& config = input.config;
  const SensorLayerColumns& points = input.points;
  std::vector<std::uint32_t> selected;
  for (std::size_t row = 0; row < points.size(); ++row) {
    const double value = points.value[row];
    // A row with no place on the ground would make the plane's centre, and so
    // every position, infinite.
    if (!std::isfinite(points.lat[row]) || !std::isfinite(points.lon[row])) continue;
    // An infinite value would pass the comparison, so finiteness is tested as well.
    if (std::isfinite(value) && value > config.threshold_ppm_m) selected.push_back(static_cast<std::uint32_t>(row));
  }
  if (selected.empty()) return {};

  // The time span comes from all the layer's rows, not just the selected ones.
  std::optional<LeakWind> wind = mean_wind(points.ts_ms, input.wind);
  // Wind at or below the limit is dropped altogether: weights stay 1, no secondary cloud is
  // removed and the leaks carry no wind.
  if (wind && !(wind->speed_ms > config.wind_skip_threshold_ms)) wind.reset();

  double lat0 = 0.0;
  double lon0 = 0.0;
  for (const std::uint32_t row : selected) {
    lat0 += points.lat[row];
    lon0 += points.lon[row];
  }
  lat0 /= static_cast<double>(selected.size());
  lon0 /= static_cast<double>(selected.size());
  const double cos_lat0 = std::cos(lat0 * kRadians);
  std::vector<PlanePoint> plane(selected.size());
  for (std::size_t i = 0; i < selected.size(); ++i) {
    plane[i] = {(points.lon[selected[i]] - lon0) / kDegreesPerMetre * cos_lat0,
                (points.lat[selected[i]] - lat0) / kDegreesPerMetre};
  }

  const std::vector<std::int32_t> labels =
      dbscan_cluster(plane, config.dbscan_eps_m, config.dbscan_min_samples);
  const std::int32_t largest = labels.empty() ? kNoCluster : *std::max_element(labels.begin(), labels.end());
  if (largest < 0) return {};

  // Members of each cluster, in ascending index order.
  const auto cluster_count = static_cast<std::size_t>(largest) + 1;
  // Counting sort by label. Counts go one slot late, so the running sum turns them into start
  // offsets. Labels 0, 1, -1, 0 give start 0, 2, 3 and members 0, 3, 1.
  std::vector<std::uint32_t> start(cluster_count + 1, 0);
  for (const std::int32_t label : labels) {
    if (label >= 0) ++start[static_cast<std::size_t>(label) + 1];
  }
  for (std::size_t c = 0; c < cluster_count; ++c) start[c + 1] += start[c];
  std::vector<std::uint32_t> members(start.back());
  // A copy, because these offsets advance while start is still needed to slice the members.
  std::vector<std::uint32_t> fill(start.begin(), start.end() - 1);
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (labels[i] >= 0) members[fill[static_cast<std::size_t>(labels[i])]++] = static_cast<std::uint32_t>(i);
  }

  std::vector<Cluster> clusters;
  clusters.reserve(cluster_count);
  for (std::size_t c = 0; c < cluster_count; ++c) {
    clusters.push_back(summarise(std::span(members).subspan(start[c], start[c + 1] - start[c]), points, selected,
                                 plane, wind, config.wind_position_d_clamp_m));
  }

  std::vector<bool> removed(clusters.size(), false);
  // Runs before the sector clip, so a cluster outside the sectors can still remove one inside
  // them.
  if (wind && clusters.size() >= 2) removed = secondary_clouds(clusters, *wind, cos_lat0, config);

  std::vector<DetectedLeak> leaks;
  for (std::size_t c = 0; c < clusters.size(); ++c) {
    if (removed[c]) continue;
    const Cluster& cluster = clusters[c];
    if (!input.sectors.empty() && !point_in_boundary(input.sectors, cluster.lat, cluster.lon)) continue;
    // The id is the list's size before the push, so ids stay consecutive whatever was dropped.
    leaks.push_back({wind, cluster.lat, cluster.lon, cluster.peak_value, config.spatial_precision_buffer_m,
                     static_cast<std::uint32_t>(leaks.size()), cluster.point_count});
  }
  return leaks;
}

}  // namespace korv

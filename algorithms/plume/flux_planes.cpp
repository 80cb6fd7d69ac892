/*
 * Estimates a plume's methane emission rate by mass balance. Planes set across the wind at even
 * steps along the plume cut its ring into chords. Along a chord the nearest reading's excess is
 * sampled bin by bin, integrated and multiplied by the wind speed, which gives the mass carried
 * through per hour. Chord rates add up to a plane's rate, and the median over planes with enough
 * signal becomes the result. Geometry is worked out in the metre plane held by the samples, while
 * rings and chords are passed around as longitude and latitude.
 */
#include "algorithms/plume/flux_planes.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <compare>

#include "core/json_write.hpp"

namespace korv {
namespace {

constexpr double kRadiansPerDegree = 0.017453292519943295;
constexpr double kDegreesPerRadian = 57.29577951308232;
// Kilograms of methane per cubic metre of air per ppm: the double nearest
// 1e-6 / 1.474.
constexpr double kMethaneKgPerM3Ppm = 6.784260515603799e-7;
// How close, in degrees, the last vertex must be to the first to count as its repeat.
constexpr double kClosingVertexDeg = 1e-12;
// Compared with an edge's extent along the wind, in metres. An edge below it runs parallel to the
// plane and has no single crossing.
constexpr double kParallelEdge = 1e-12;
constexpr double kMinExtentM = 1.0;

// IEEE total order with every NaN last, whatever its sign: a damaged vertex
// or an infinite wind speed must not leave std::sort without an order.
bool total_less(double a, double b) {
  const bool a_nan = std::isnan(a);
  const bool b_nan = std::isnan(b);
  // A NaN sorts after any number, and two NaNs compare as equal, which keeps the ordering strict.
  if (a_nan || b_nan) return !a_nan && b_nan;
  return std::strong_order(a, b) < 0;
}

// The wind's axes in the local plane: downwind D = (−sin θ, −cos θ),
// crosswind W = (cos θ, −sin θ).
struct WindAxes {
  double sin_t = 0.0;
  double cos_t = 1.0;

  // The angle says where the wind comes from, so the axes point the other way: for 270 degrees the
  // downwind axis is (1, 0), due east.
  explicit WindAxes(double direction_deg)
      : sin_t(std::sin(direction_deg * kRadiansPerDegree)),
        cos_t(std::cos(direction_deg * kRadiansPerDegree)) {}
  double downwind(double x, double y) const { return -(x * sin_t + y * cos_t); }
};

struct PlanePoint {
  double x = 0.0;
  double y = 0.0;
};

std::uint32_t plane_count(const FluxPlaneSettings& settings) {
  // Zero planes is taken as one.
  return std::max<std::uint32_t>(settings.n_planes, 1);
}

// The crosswind coordinates where the plane through `origin` crosses the
// ring's edges, ascending.
std::vector<double> crossings(std::span<const PlanePoint> vertices, const WindAxes& wind,
                              PlanePoint origin) {
  std::vector<double> lambdas;
  const std::size_t count = vertices.size();
  for (std::size_t i = 0; i < count; ++i) {
    const PlanePoint from = vertices[i];
    const PlanePoint to = vertices[(i + 1) % count];
    const double ex = to.x - from.x;
    const double ey = to.y - from.y;
    const double den = ex * wind.sin_t + ey * wind.cos_t;
    if (std::abs(den) < kParallelEdge) continue;
    const double px = origin.x - from.x;
    const double py = origin.y - from.y;
    const double t = (px * wind.sin_t + py * wind.cos_t) / den;
    // The range is half-open so that a vertex shared by two edges is counted with one of them.
    // Written as a negation, it drops a NaN as well.
    if (!(0.0 <= t && t < 1.0)) continue;
    lambdas.push_back((py * ex - ey * px) / den);
  }
  std::stable_sort(lambdas.begin(), lambdas.end(), total_less);
  return lambdas;
}

std::vector<FluxChord> chords_of(std::span<const PlanePoint> vertices, const WindAxes& wind,
                                 PlanePoint origin, const LocalPlane& plane) {
  const std::vector<double> lambdas = crossings(vertices, wind, origin);
  const auto position = [&](double lambda) {
    const double x = origin.x + lambda * wind.cos_t;
    const double y = origin.y + lambda * -wind.sin_t;
    return RingPoint{plane.lon_of(x), plane.lat_of(y)};
  };
  std::vector<FluxChord> chords;
  // Sorted crossings alternate between entering and leaving the ring, so pairs (0, 1), (2, 3) lie
  // inside and the gap between pairs, as in a concave plume, is left out. An unpaired last
  // crossing is ignored.
  for (std::size_t k = 0; k + 1 < lambdas.size(); k += 2) {
    chords.push_back({position(lambdas[k]), position(lambdas[k + 1])});
  }
  return chords;
}

// The planes' figures over those with signal (all 0 without any).
void summarise(FluxPlanesResult& result) {
  std::vector<double> rates;
  for (const FluxPlane& plane : result.planes) {
    if (plane.with_signal) rates.push_back(plane.q_kg_per_hour);
  }
  result.n_planes_with_signal = static_cast<std::uint32_t>(rates.size());
  if (rates.empty()) return;
  std::stable_sort(rates.begin(), rates.end(), total_less);
  double sum = 0.0;
  for (const double rate : rates) sum += rate;
  const std::size_t n = rates.size();
  // For an even count this is the upper of the two middle rates: 1, 2, 3, 10 gives 3.
  result.q_kg_per_hour = rates[n / 2];
  result.mean_q_kg_per_hour = sum / static_cast<double>(n);
  result.min_q_kg_per_hour = rates.front();
  result.max_q_kg_per_hour = rates.back();
  const double median = std::abs(result.q_kg_per_hour);
  // The spread is relative to the median, so a median near zero would blow it up; it is then left
  // unset. Rates 1, 2, 3, 10 give (10 - 1) / 3, or 300 percent.
  if (n >= 2 && median > 1e-9) {
    result.spread_pct = (result.max_q_kg_per_hour - result.min_q_kg_per_hour) / median * 100.0;
  }
}

// Used only inside an assert, hence the attribute for builds that compile asserts away.
[[maybe_unused]] bool within_bounds(const FluxSamples& samples, std::span<const RingPoint> ring,
                                    const FluxPlaneSettings& settings) {
  if (settings.n_planes > kMaxFluxPlanes) return false;
  // A negative or NaN width yields no bins at all in integrate_flux_plane, so there is nothing to
  // bound.
  if (!(settings.bin_width_m >= 0.0)) return true;
  const double diagonal = flux_ring_diagonal_m(samples.plane, ring);
  // The ring's bounding diagonal is at least as long as its span along one plane, so planes times
  // diagonal over bin width estimates the work from above.
  return plane_count(settings) * diagonal <= settings.bin_width_m * kMaxFluxBins;
}

}  // namespace

std::string FluxPlaneError::display() const {
  struct Text {
    std::string operator()(const NoSensorPoints&) const { return "no sensor points provided"; }
    std::string operator()(const TooFewVertices& e) const {
      return "plume polygon needs at least 3 vertices (got " + std::to_string(e.count) + ")";
    }
    std::string operator()(const WindTooWeak& e) const {
      return "wind speed " + json::fixed_decimal(e.speed_ms, 2) + " m/s is below the " +
             json::fixed_decimal(e.minimum_ms, 2) +
             " m/s threshold; mass balance requires advective transport";
    }
    std::string operator()(const ZeroExtent&) const {
      return "polygon downwind extent is zero — polygon collapsed onto the perp axis";
    }
  };
  // A new alternative in reason needs its own overload in Text, or this no longer compiles.
  return std::visit(Text{}, reason);
}

double flux_ring_diagonal_m(const LocalPlane& plane, std::span<const RingPoint> ring) {
  if (ring.empty()) return 0.0;
  double min_x = INFINITY, max_x = -INFINITY, min_y = INFINITY, max_y = -INFINITY;
  for (const RingPoint& vertex : ring) {
    const double x = plane.x_of(vertex.x);
    const double y = plane.y_of(vertex.y);
    // std::min and std::max would silently pass over a NaN here; returning infinity makes a
    // damaged ring fail the bound instead.
    if (!std::isfinite(x) || !std::isfinite(y)) return INFINITY;
    min_x = std::min(min_x, x);
    max_x = std::max(max_x, x);
    min_y = std::min(min_y, y);
    max_y = std::max(max_y, y);
  }
  return std::hypot(max_x - min_x, max_y - min_y);
}

// Works in two passes: the first measures the segments and their angle to the wind, the second
// samples and integrates them. A transect with no length gives a default result.
TransectFlux integrate_flux_plane(const FluxSamples& samples, const NearestSample& search,
                                  std::span<const RingPoint> transect, double wind_direction_deg,
                                  double wind_speed_ms, const FluxPlaneSettings& settings) {
  struct Segment {
    PlanePoint start;
    double ux = 0.0, uy = 0.0, length = 0.0, weight = 0.0;
  };
  const WindAxes wind(wind_direction_deg);
  std::vector<Segment> segments;
  double total_length = 0.0;
  double weighted_length = 0.0;
  for (std::size_t i = 0; i + 1 < transect.size(); ++i) {
    const PlanePoint from{samples.plane.x_of(transect[i].x), samples.plane.y_of(transect[i].y)};
    const PlanePoint to{samples.plane.x_of(transect[i + 1].x), samples.plane.y_of(transect[i + 1].y)};
    const double dx = to.x - from.x;
    const double dy = to.y - from.y;
    const double d2 = dx * dx + dy * dy;
    // A repeated point has no direction, and the unit vector below would divide by zero.
    if (d2 == 0.0) continue;
    Segment segment{from, 0.0, 0.0, std::sqrt(d2), 0.0};
    segment.ux = dx / segment.length;
    segment.uy = dy / segment.length;
    // |sin| of the angle between segment and wind.
    segment.weight = std::abs(wind.cos_t * segment.ux - wind.sin_t * segment.uy);
    total_length += segment.length;
    weighted_length += segment.length * segment.weight;
    segments.push_back(segment);
  }
  if (segments.empty() || total_length <= 0.0) return {};

  TransectFlux out;
  out.length_m = total_length;
  // The length-weighted mean of the sines turned back into an angle, 90 being square to the wind.
  // Equal lengths across and along the wind average 0.5, which gives 30 degrees. The clamp absorbs
  // rounding that would push the ratio past 1 and make asin return NaN.
  out.mean_angle_deg =
      std::asin(std::min(1.0, std::max(0.0, weighted_length / total_length))) * kDegreesPerRadian;
  out.background_ppm_m = samples.background_ppm_m;
  const double bin_width = settings.bin_width_m;
  double flow_kg_per_s = 0.0;
  for (const Segment& segment : segments) {
    const double bin_count = std::ceil(segment.length / bin_width);
    assert(!(bin_count > kMaxFluxBins + 1.0) && "bins beyond the documented bound");
    // Converting a NaN or negative count to an unsigned integer is undefined, so both become zero
    // bins first.
    const std::size_t bins = bin_count > 0.0 ? static_cast<std::size_t>(bin_count) : 0;
    double integral = 0.0;
    double previous = 0.0;
    for (std::size_t bin = 0; bin < bins; ++bin) {
      // Bins are sampled at their centres, and the last one is held to the segment's end: 9 m in
      // bins of 4 m gives 2, 6 and 9.
      const double along = std::min((static_cast<double>(bin) + 0.5) * bin_width, segment.length);
      const double x = segment.start.x + along * segment.ux;
      const double y = segment.start.y + along * segment.uy;
      // A bin with no reading within the buffer counts as zero excess, so gaps in the data lower
      // the integral. The sample count is of bins that found a reading, not of distinct readings.
      double excess = 0.0;
      if (const auto found = search.nearest(x, y, settings.buffer_m)) {
        excess = samples.excess[*found];
        ++out.samples;
      }
      // Trapezoids join neighbouring bin centres, so the first bin only sets previous.
      if (bin > 0) integral += (previous + excess) * 0.5 * bin_width;
      previous = excess;
    }
    // A lone bin has no neighbour to form a trapezoid with. Its excess is spread over the whole
    // segment, otherwise short segments would add nothing.
    if (bins == 1) integral = segment.length * previous;
    // Excess in ppm·m integrated over metres and scaled by the density factor is kg per metre of
    // wind travel. Multiplying by the wind speed square to the segment gives kg/s.
    flow_kg_per_s += integral * kMethaneKgPerM3Ppm * (segment.weight * wind_speed_ms);
  }
  out.q_kg_per_hour = flow_kg_per_s * 3600.0;
  return out;
}

// Builds the samples and the search grid for a single transect. For several transects over the
// same rows, build them once and call the overload above, as build_flux_planes does.
TransectFlux integrate_flux_plane(std::span<const SensorPointRecord> rows,
                                  std::span<const RingPoint> transect, double wind_direction_deg,
                                  double wind_speed_ms, const FluxPlaneSettings& settings) {
  const FluxSamples samples = FluxSamples::from_rows(rows, settings.background_quantile);
  const SampleGrid grid(samples);
  return integrate_flux_plane(samples, grid, transect, wind_direction_deg, wind_speed_ms, settings);
}

// Checks run in a fixed order, so input with several problems reports the first: no points, too
// few vertices, weak wind, then no extent.
std::expected<FluxPlanesResult, FluxPlaneError> build_flux_planes(
    const FluxSamples& samples, const NearestSample& search, std::span<const RingPoint> ring,
    double wind_direction_deg, double wind_speed_ms, const FluxPlaneSettings& settings) {
  using Error = FluxPlaneError;
  if (samples.row_count == 0) return std::unexpected(Error{Error::NoSensorPoints{}});
  if (ring.size() < 3) return std::unexpected(Error{Error::TooFewVertices{ring.size()}});
  if (wind_speed_ms < settings.min_wind_speed_ms) {
    return std::unexpected(Error{Error::WindTooWeak{wind_speed_ms, settings.min_wind_speed_ms}});
  }
  assert(within_bounds(samples, ring, settings) && "more planes or bins than documented");

  std::span<const RingPoint> open = ring;
  const RingPoint first = ring.front();
  const RingPoint last = ring.back();
  // A ring A, B, A passes the first count but has only two distinct corners, so the count is
  // checked again once the repeat is dropped.
  if (std::abs(last.x - first.x) <= kClosingVertexDeg && std::abs(last.y - first.y) <= kClosingVertexDeg) {
    open = ring.first(ring.size() - 1);
  }
  if (open.size() < 3) return std::unexpected(Error{Error::TooFewVertices{open.size()}});
  std::vector<PlanePoint> vertices;
  vertices.reserve(open.size());
  for (const RingPoint& vertex : open) {
    vertices.push_back({samples.plane.x_of(vertex.x), samples.plane.y_of(vertex.y)});
  }

  const WindAxes wind(wind_direction_deg);
  double u_min = INFINITY;
  double u_max = -INFINITY;
  for (const PlanePoint& vertex : vertices) {
    const double u = wind.downwind(vertex.x, vertex.y);
    // Damaged vertices don't stretch the extent. If none is finite, the extent comes out as minus
    // infinity and is refused below.
    if (!std::isfinite(u)) continue;
    u_min = std::min(u_min, u);
    u_max = std::max(u_max, u);
  }
  const double extent = u_max - u_min;
  if (!(std::isfinite(extent) && extent > kMinExtentM)) return std::unexpected(Error{Error::ZeroExtent{}});

  FluxPlanesResult result;
  result.polygon_downwind_extent_m = extent;
  result.n_planes_total = plane_count(settings);
  result.planes.reserve(result.n_planes_total);
  for (std::uint32_t k = 0; k < result.n_planes_total; ++k) {
    // Planes sit in the middle of equal strips, so none touches the plume's very ends: four planes
    // fall at 0.125, 0.375, 0.625 and 0.875 of the extent.
    const double fraction =
        settings.n_planes < 2 ? 0.5 : (k + 0.5) / static_cast<double>(result.n_planes_total);
    const double u = u_min + fraction * extent;
    // The point at downwind coordinate u and crosswind 0. Crossings are measured from it, so the
    // same axes must be used there.
    const PlanePoint origin{u * -wind.sin_t, u * -wind.cos_t};
    FluxPlane plane;
    plane.chords = chords_of(vertices, wind, origin, samples.plane);
    double angle_length = 0.0;
    for (const FluxChord& chord : plane.chords) {
      const TransectFlux flux =
          integrate_flux_plane(samples, search, chord, wind_direction_deg, wind_speed_ms, settings);
      plane.q_kg_per_hour += flux.q_kg_per_hour;
      plane.length_m += flux.length_m;
      plane.samples += flux.samples;
      // Longer chords weigh more in the plane's mean angle; the sum is divided by the length after
      // the loop.
      angle_length += flux.length_m * flux.mean_angle_deg;
      result.background_ppm_m = flux.background_ppm_m;
    }
    if (plane.length_m > 0.0) plane.mean_angle_deg = angle_length / plane.length_m;
    // The test for chords matters when min_samples is 0. A plane that fails stays in the list with
    // its figures, but summarise leaves it out.
    plane.with_signal = !plane.chords.empty() && plane.samples >= settings.min_samples &&
                        plane.mean_angle_deg >= settings.min_mean_angle_deg;
    result.planes.push_back(std::move(plane));
  }
  summarise(result);
  return result;
}

std::expected<FluxPlanesResult, FluxPlaneError> build_flux_planes(
    std::span<const SensorPointRecord> rows, std::span<const RingPoint> ring,
    double wind_direction_deg, double wind_speed_ms, const FluxPlaneSettings& settings) {
  // Checked here too, so that no samples or grid are built from an empty set.
  if (rows.empty()) return std::unexpected(FluxPlaneError{FluxPlaneError::NoSensorPoints{}});
  const FluxSamples samples = FluxSamples::from_rows(rows, settings.background_quantile);
  const SampleGrid grid(samples);
  return build_flux_planes(samples, grid, ring, wind_direction_deg, wind_speed_ms, settings);
}

}  // namespace korv

#pragma once

// A plume's methane flow rate from a mass balance: flux planes laid across
// the drawn polygon perpendicular to the wind, each cut into chords by the
// polygon, the column excess over the background integrated along every
// chord and carried by the wind. The median over the planes with a usable
// signal is the plume's rate. Pure: no store, no lock, no progress.
//
// Preconditions (asserted in debug builds; the plume run refuses larger
// inputs before calling): n_planes ≤ kMaxFluxPlanes, and for a bin width
// w ≥ 0, max(n_planes, 1) · D ≤ w · kMaxFluxBins, D being the diagonal of
// the box of the ring's vertices in the rows' local plane. Together they
// bound the planes and the bins held at once.

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "algorithms/plume/sample_index.hpp"
#include "core/sensor_point.hpp"
#include "ingest/wkb/wkb.hpp"

namespace korv {

inline constexpr std::uint32_t kMaxFluxPlanes = 10000;
inline constexpr double kMaxFluxBins = 1e8;

struct FluxPlaneSettings {
  std::uint32_t n_planes = 0;  // 0 counts as 1
  double buffer_m = 0.0;       // a bin takes the nearest reading within this distance
  double bin_width_m = 0.0;    // sampling step along a chord
  double background_quantile = 0.0;
  double min_wind_speed_ms = 0.0;
  std::uint32_t min_samples = 0;      // least sampled bins of a plane with signal
  double min_mean_angle_deg = 0.0;    // least mean crossing angle of a plane with signal
};

// Position a at the lower crosswind coordinate; (longitude, latitude).
using FluxChord = std::array<RingPoint, 2>;

struct FluxPlane {
  std::vector<FluxChord> chords;  // ascending crosswind order
  double q_kg_per_hour = 0.0;     // sum over the chords
  double length_m = 0.0;
  double mean_angle_deg = 0.0;    // length-weighted; 0 without length
  std::uint32_t samples = 0;      // bins that found a reading
  bool with_signal = false;
};

struct FluxPlanesResult {
  std::vector<FluxPlane> planes;  // upwind to downwind, chordless ones too
  // Over the planes with signal; all 0 when there is none.
  double q_kg_per_hour = 0.0;  // the median, the upper middle one for an even count
  double mean_q_kg_per_hour = 0.0;
  double min_q_kg_per_hour = 0.0;
  double max_q_kg_per_hour = 0.0;
  double spread_pct = 0.0;
  double background_ppm_m = 0.0;  // as the last chord integrated saw it
  double polygon_downwind_extent_m = 0.0;
  std::uint32_t n_planes_total = 0;
  std::uint32_t n_planes_with_signal = 0;
};

struct TransectFlux {
  double q_kg_per_hour = 0.0;
  double length_m = 0.0;
  double mean_angle_deg = 0.0;
  double background_ppm_m = 0.0;
  std::uint32_t samples = 0;
};

struct FluxPlaneError {
  struct NoSensorPoints {};
  struct TooFewVertices {
    std::size_t count = 0;
  };
  struct WindTooWeak {
    double speed_ms = 0.0;
    double minimum_ms = 0.0;
  };
  struct ZeroExtent {};

  std::variant<NoSensorPoints, TooFewVertices, WindTooWeak, ZeroExtent> reason;

  std::string display() const;
};

// wind_direction_deg: where the wind blows from, clockwise from north. The
// ring is the polygon's outer ring, closed or open.
std::expected<FluxPlanesResult, FluxPlaneError> build_flux_planes(
    std::span<const SensorPointRecord> rows, std::span<const RingPoint> ring,
    double wind_direction_deg, double wind_speed_ms, const FluxPlaneSettings& settings);

// The same over readings prepared once (FluxSamples::from_rows with the
// settings' background_quantile) and searched by `search`, so several
// polygons over one layer share them. Identical results.
std::expected<FluxPlanesResult, FluxPlaneError> build_flux_planes(
    const FluxSamples& samples, const NearestSample& search, std::span<const RingPoint> ring,
    double wind_direction_deg, double wind_speed_ms, const FluxPlaneSettings& settings);

// One transect of at least two positions over at least one row, the wind
// not below its minimum.
TransectFlux integrate_flux_plane(std::span<const SensorPointRecord> rows,
                                  std::span<const RingPoint> transect, double wind_direction_deg,
                                  double wind_speed_ms, const FluxPlaneSettings& settings);
TransectFlux integrate_flux_plane(const FluxSamples& samples, const NearestSample& search,
                                  std::span<const RingPoint> transect, double wind_direction_deg,
                                  double wind_speed_ms, const FluxPlaneSettings& settings);

// D of the preconditions: the diagonal of the box of the ring's vertices in
// `plane`, infinite when a vertex is not finite there.
double flux_ring_diagonal_m(const LocalPlane& plane, std::span<const RingPoint> ring);

}  // namespace korv

#include "algorithms/lateral.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

#include "core/json_write.hpp"

namespace korv {
namespace {

constexpr double kRadiansPerDegree = 0.017453292519943295;
constexpr double kDegreesPerRadian = 57.29577951308232;
// Metres per degree of latitude; of longitude, times the cosine of latitude.
constexpr double kMetresPerDegree = 111320.0;
// cos(pitch) * cos(roll) below this (a combined tilt past 84.26°) puts the
// footprint too far out to trust; a negative value is a beam above the horizon.
constexpr double kMinTiltCosine = 0.1;

bool usable(const std::optional<double>& value) { return value && std::isfinite(*value); }

using Offset = LateralOffset;

using Refusal = decltype(LateralRowError::reason);

// Where the beam meets the ground, relative to the logged position. The
// beam is the body's down axis turned by heading, then pitch, then roll
// (north-east-down axes), scaled to reach the height below.
std::expected<Offset, Refusal> beam_offset(const SensorPointRecord& row) {
  using Missing = LateralRowError::MissingField;
  if (!usable(row.pitch)) return std::unexpected(Missing{"pitch"});
  if (!usable(row.roll)) return std::unexpected(Missing{"roll"});
  if (!usable(row.heading)) return std::unexpected(Missing{"heading"});
  double height = 0.0;
  if (usable(row.alt_ttf)) {
    height = *row.alt_ttf;
  } else if (usable(row.altitude)) {
    height = *row.altitude;
  } else {
    return std::unexpected(Missing{"altitude"});
  }
  if (height <= 0.0) return std::unexpected(LateralRowError::HeightNotPositive{height});

  const double theta = *row.pitch * kRadiansPerDegree;
  const double phi = *row.roll * kRadiansPerDegree;
  const double sin_theta = std::sin(theta);
  const double cos_theta = std::cos(theta);
  const double sin_phi = std::sin(phi);
  const double cos_phi = std::cos(phi);
  const double v = cos_theta * cos_phi;
  if (v < kMinTiltCosine) {
    return std::unexpected(LateralRowError::TiltOutOfEnvelope{
        std::acos(std::max(-1.0, v)) * kDegreesPerRadian, *row.pitch, *row.roll});
  }
  const double psi = *row.heading * kRadiansPerDegree;
  const double sin_psi = std::sin(psi);
  const double cos_psi = std::cos(psi);
  return Offset{height * (cos_phi * sin_theta * cos_psi + sin_psi * sin_phi) / v,
                height * (cos_phi * sin_theta * sin_psi - sin_phi * cos_psi) / v};
}

// At the row's own uncorrected latitude; no projection plane. A position
// that would not be finite (one logged at infinity, a longitude step at a
// pole) is refused and the row left as it was.
std::expected<void, Refusal> move_by(SensorPointRecord& row, const Offset& offset) {
  const double lat = row.lat + offset.north_m / kMetresPerDegree;
  const double lon = row.lon + offset.east_m / (kMetresPerDegree * std::cos(row.lat * kRadiansPerDegree));
  if (!std::isfinite(lat) || !std::isfinite(lon)) return std::unexpected(LateralRowError::PositionNotFinite{});
  row.lat = lat;
  row.lon = lon;
  return {};
}

struct ReasonText {
  std::string operator()(const LateralRowError::MissingField& missing) const {
    return std::string(missing.field) + " is missing or non-finite";
  }
  std::string operator()(const LateralRowError::HeightNotPositive& height) const {
    return "altitude must be > 0 m AGL (got " + json::plain_number(height.height_m) + ")";
  }
  std::string operator()(const LateralRowError::TiltOutOfEnvelope& tilt) const {
    return "combined tilt of " + json::fixed_decimal(tilt.tilt_deg, 1) +
           "° is outside the flight envelope (pitch=" + json::fixed_decimal(tilt.pitch_deg, 1) +
           "°, roll=" + json::fixed_decimal(tilt.roll_deg, 1) + "°)";
  }
  std::string operator()(const LateralRowError::PositionNotFinite&) const {
    return "corrected position is not finite";
  }
};

}  // namespace

std::string LateralRowError::display() const {
  return "row " + std::to_string(row) + ": " + std::visit(ReasonText{}, reason);
}

std::expected<void, LateralRowError> LateralCorrector::correct(SensorPointRecord& row,
                                                              std::size_t position) {
  auto offset = move(row, position);
  if (!offset) return std::unexpected(std::move(offset.error()));
  count(*offset);
  return {};
}

std::expected<LateralOffset, LateralRowError> LateralCorrector::move(SensorPointRecord& row,
                                                                     std::size_t position) {
  auto offset = beam_offset(row);
  if (!offset) return std::unexpected(LateralRowError{position, offset.error()});
  if (auto moved = move_by(row, *offset); !moved) return std::unexpected(LateralRowError{position, moved.error()});
  return *offset;
}

void LateralCorrector::count(const LateralOffset& offset) {
  const double length = std::hypot(offset.north_m, offset.east_m);
  ++count_;
  north_m_ += offset.north_m;
  east_m_ += offset.east_m;
  length_m_ += length;
  if (length > max_length_m_) max_length_m_ = length;  // a NaN length leaves it
}

LateralStatistics LateralCorrector::statistics() const {
  LateralStatistics out;
  if (count_ == 0) return out;
  out.mean_offset_m = length_m_ / static_cast<double>(count_);
  out.max_offset_m = max_length_m_;
  double bearing = std::fmod(std::atan2(east_m_, north_m_) * kDegreesPerRadian, 360.0);
  if (bearing < 0.0) bearing += 360.0;
  out.mean_bearing_deg = bearing;
  return out;
}

std::expected<LateralCorrection, LateralRowError> correct_lateral_positions(
    std::vector<SensorPointRecord> rows, bool skip_invalid) {
  LateralCorrector corrector;
  std::size_t kept = 0;
  for (std::size_t position = 0; position < rows.size(); ++position) {
    if (auto corrected = corrector.correct(rows[position], position); !corrected) {
      if (!skip_invalid) return std::unexpected(std::move(corrected.error()));
      continue;
    }
    if (kept != position) rows[kept] = std::move(rows[position]);
    ++kept;
  }
  rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(kept), rows.end());
  LateralCorrection correction{corrector.statistics(), std::move(rows)};
  return correction;
}

}  // namespace korv

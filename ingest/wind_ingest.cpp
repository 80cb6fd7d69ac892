/*
 * Decides which wind rows fall outside a time window, moves rows to a fixed place, and reduces
 * many rows to one mean. add splits each wind into sine and cosine parts weighted by speed and
 * keeps running sums, so no row has to be stored. finish divides those sums and turns the mean
 * vector back into speed and direction without changing them, so more rows can be added
 * afterwards.
 */
#include "ingest/wind_ingest.hpp"

#include <algorithm>
#include <cmath>

#include "core/decode.hpp"

namespace korv {
namespace {

constexpr double kRadiansPerDegree = 0.017453292519943295;
constexpr double kDegreesPerRadian = 57.29577951308232;

}  // namespace

bool WindIngestOptions::clips_out(std::optional<std::int64_t> ts_ms) const {
  // Must come first: without bounds a row that has no time is kept, and the next line would drop
  // it.
  if (!clipping()) return false;
  if (!ts_ms) return true;
  if (clip_ts_min_ms && *ts_ms < *clip_ts_min_ms) return true;
  return clip_ts_max_ms && *ts_ms > *clip_ts_max_ms;
}

void WindIngestOptions::move(WindSampleRecord& row) const {
  if (!moving()) return;
  row.lat = *move_to_lat;
  row.lon = *move_to_lon;
}

std::string WindIngestResult::serialize() const { return decode::to_json(*this); }

void WindAccumulator::add(const WindSampleRecord& row) {
  const double angle = row.direction_deg * kRadiansPerDegree;
  // Summing vector parts avoids the wrap at north: equal winds at 350 and 10 degrees average to 0,
  // where averaging the angles would give 180.
  sine_sum_ += std::sin(angle) * row.speed_ms;
  cosine_sum_ += std::cos(angle) * row.speed_ms;
  lat_sum_ += row.lat;
  lon_sum_ += row.lon;
  if (row.height_m) {
    height_sum_ += *row.height_m;
    ++height_count_;
  }
  if (row.ts_ms) {
    // Minimum and maximum rather than first and last seen, so rows may arrive in any order.
    first_time_ = first_time_ ? std::min(*first_time_, *row.ts_ms) : *row.ts_ms;
    last_time_ = last_time_ ? std::max(*last_time_, *row.ts_ms) : *row.ts_ms;
  }
  ++row_count_;
}

std::optional<WindSampleRecord> WindAccumulator::finish() const {
  if (row_count_ == 0) return std::nullopt;
  const auto n = static_cast<double>(row_count_);
  const double mean_sine = sine_sum_ / n;
  const double mean_cosine = cosine_sum_ / n;
  WindSampleRecord out;
  out.speed_ms = std::sqrt(mean_cosine * mean_cosine + mean_sine * mean_sine);
  // atan2 answers between -180 and 180, so a west wind arrives as -90 and becomes 270 below.
  double direction = std::fmod(std::atan2(mean_sine, mean_cosine) * kDegreesPerRadian, 360.0);
  if (direction < 0) direction += 360.0;
  // A mean a hair below 0 would come out as 360 after the step above.
  if (direction >= 360.0) direction -= 360.0;
  out.direction_deg = direction;
  out.lat = lat_sum_ / n;
  out.lon = lon_sum_ / n;
  if (height_count_ != 0) out.height_m = height_sum_ / static_cast<double>(height_count_);
  if (first_time_ && last_time_) {
    // The span in unsigned arithmetic: it never overflows, and last >= first.
    const auto span = static_cast<std::uint64_t>(*last_time_) - static_cast<std::uint64_t>(*first_time_);
    // Half the span is at most 2^63 - 1, so the cast always fits.
    out.ts_ms = *first_time_ + static_cast<std::int64_t>(span / 2);
  }
  return out;
}

AppError no_wind_rows_error() {
  return AppError::internal("no wind rows survived clipping; nothing to average");
}

std::string averaged_display_name(std::size_t path_count, std::string_view first_display_name) {
  if (path_count == 1) return "averaged (" + std::string(first_display_name) + ")";
  return "averaged (" + std::to_string(path_count) + " files)";
}

}  // namespace korv

#pragma once

// The records of a wind CSV ingest: the options that fit a tripod's rows to
// a survey flight (clipping to a time window, averaging to one sample,
// moving to one place), the answer, and the running vector mean.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/app_error.hpp"
#include "core/decode_declare.hpp"
#include "core/layer.hpp"
#include "storage/wind_samples.hpp"

namespace korv {

struct WindIngestOptions {
  std::optional<std::int64_t> clip_ts_min_ms;
  std::optional<std::int64_t> clip_ts_max_ms;
  bool average_single = false;
  std::optional<double> move_to_lat;
  std::optional<double> move_to_lon;

  // Either bound given.
  bool clipping() const { return clip_ts_min_ms || clip_ts_max_ms; }
  // Only both coordinates move; one alone is ignored.
  bool moving() const { return move_to_lat && move_to_lon; }
  // Bounds are inclusive; while clipping, a row without a time never survives.
  bool clips_out(std::optional<std::int64_t> ts_ms) const;
  // The row placed at the move position when moving.
  void move(WindSampleRecord& row) const;

  friend bool operator==(const WindIngestOptions&, const WindIngestOptions&) = default;
};

// Keys by name (unknown ones skipped) or an array of exactly five values.
inline auto describe(decode::Tag<WindIngestOptions>) {
  using R = WindIngestOptions;
  return decode::lenient_record(
      "WindIngestOptions", decode::field("clipTsMinMs", &R::clip_ts_min_ms),
      decode::field("clipTsMaxMs", &R::clip_ts_max_ms),
      decode::field("averageSingle", &R::average_single),
      decode::field("moveToLat", &R::move_to_lat), decode::field("moveToLon", &R::move_to_lon));
}

struct WindIngestResult {
  LayerId layer_id{0};
  std::uint32_t files_ingested = 0;
  std::uint32_t rows_ingested = 0;
  std::uint32_t rows_clipped_out = 0;
  bool averaged = false;

  // {"layerId":…,"filesIngested":…,"rowsIngested":…,"rowsClippedOut":…,"averaged":…}
  std::string serialize() const;

  friend bool operator==(const WindIngestResult&, const WindIngestResult&) = default;
};

inline auto describe(decode::Tag<WindIngestResult>) {
  using R = WindIngestResult;
  return decode::strict_record("WindIngestResult", decode::field("layerId", &R::layer_id),
                               decode::field("filesIngested", &R::files_ingested),
                               decode::field("rowsIngested", &R::rows_ingested),
                               decode::field("rowsClippedOut", &R::rows_clipped_out),
                               decode::field("averaged", &R::averaged));
}

// The averaged mode's sums: fixed size whatever the number of rows.
class WindAccumulator {
 public:
  void add(const WindSampleRecord& row);
  // The speed-weighted mean vector of the rows, at their mean position, with
  // the mean height of the rows that have one and the midpoint of the time
  // span; none when no row was added. No wind rose.
  std::optional<WindSampleRecord> finish() const;

  std::uint32_t row_count() const { return row_count_; }

 private:
  std::optional<std::int64_t> first_time_;
  std::optional<std::int64_t> last_time_;
  double sine_sum_ = 0.0;
  double cosine_sum_ = 0.0;
  double lat_sum_ = 0.0;
  double lon_sum_ = 0.0;
  double height_sum_ = 0.0;
  std::uint32_t height_count_ = 0;
  std::uint32_t row_count_ = 0;
};

// Internal "no wind rows survived clipping; nothing to average".
AppError no_wind_rows_error();

// "averaged (tripod.csv)" for one path, "averaged (3 files)" for more.
std::string averaged_display_name(std::size_t path_count, std::string_view first_display_name);

}  // namespace korv

/*
 * Converts wind roses to and from their JSON text and reads the wind samples of a layer. Writing
 * uses the description of WindRose; reading goes through StoredRose, which accepts nulls, and then
 * turns them into NaN. visit_wind_samples runs the query and passes each row through
 * sample_from_row to the visitor, and read_wind_samples collects the same visit into a vector. A
 * rose that cannot be parsed is treated as absent, while a column of the wrong type ends the read
 * with an error.
 */
#include "storage/wind_samples.hpp"

#include <cmath>
#include <limits>

#include "core/decode.hpp"
#include "storage/column_read.hpp"
#include "storage/point_query.hpp"
#include "storage/project_store.hpp"

namespace korv {

// The written form (found by argument-dependent lookup).
auto describe(decode::Tag<WindRose>) {
  using R = WindRose;
  // The field order here is the order in the written text, so moving a field changes what is
  // stored.
  return decode::strict_record("WindRose", decode::field("sectors", &R::sectors),
                               decode::field("speed_bin_edges", &R::speed_bin_edges),
                               decode::field("counts", &R::counts),
                               decode::field("sector_pct", &R::sector_pct),
                               decode::field("total", &R::total));
}

namespace {

// The stored form as read: null list elements stand for the writer's
// non-finite values; sector_pct may be left out.
struct StoredRose {
  std::uint32_t sectors = 0;
  std::vector<std::optional<double>> speed_bin_edges;
  std::vector<std::vector<std::uint32_t>> counts;
  std::vector<std::optional<double>> sector_pct;
  std::uint32_t total = 0;
};

auto describe(decode::Tag<StoredRose>) {
  using R = StoredRose;
  // The third argument of sector_pct is the value used when the key is missing; the other fields
  // have none and are required. The array form is read by position, so this order must not change
  // either.
  return decode::lenient_record(
      "WindRose", decode::field("sectors", &R::sectors),
      decode::field("speed_bin_edges", &R::speed_bin_edges), decode::field("counts", &R::counts),
      decode::field("sector_pct", &R::sector_pct, std::vector<std::optional<double>>{}),
      decode::field("total", &R::total));
}

// Reverses the writer's null for non-finite values. Infinity is not recovered: it comes back as
// NaN too.
std::vector<double> with_nan_for_null(const std::vector<std::optional<double>>& values) {
  std::vector<double> numbers;
  numbers.reserve(values.size());
  for (const auto& value : values) {
    numbers.push_back(value.value_or(std::numeric_limits<double>::quiet_NaN()));
  }
  return numbers;
}

// The column numbers follow the SELECT list in visit_wind_samples, from 0 for lat to 6 for
// rose_json; change both together.
sqlite::Result<WindSampleRecord> sample_from_row(const sqlite::Statement& row) {
  WindSampleRecord sample;
  auto rose_text = sqlite::read_optional_text(row, 6);
  if (!rose_text) return std::unexpected(std::move(rose_text.error()));
  // Both a NULL column and text that gives no rose leave the field empty, so a bad rose does not
  // cost the sample its other values.
  if (*rose_text) sample.rose = rose_from_json(**rose_text);
  auto lat = sqlite::read_f64(row, 0);
  if (!lat) return std::unexpected(std::move(lat.error()));
  auto lon = sqlite::read_f64(row, 1);
  if (!lon) return std::unexpected(std::move(lon.error()));
  auto ts_ms = sqlite::read_optional_i64(row, 2);
  if (!ts_ms) return std::unexpected(std::move(ts_ms.error()));
  auto speed = sqlite::read_f64(row, 3);
  if (!speed) return std::unexpected(std::move(speed.error()));
  auto direction = sqlite::read_f64(row, 4);
  if (!direction) return std::unexpected(std::move(direction.error()));
  auto height = sqlite::read_optional_f64(row, 5);
  if (!height) return std::unexpected(std::move(height.error()));
  sample.lat = *lat;
  sample.lon = *lon;
  sample.ts_ms = *ts_ms;
  sample.speed_ms = *speed;
  sample.direction_deg = *direction;
  sample.height_m = *height;
  return sample;
}

}  // namespace

std::string rose_to_json(const WindRose& rose) { return decode::to_json(rose); }

// Any parse failure becomes nullopt and its reason is dropped.
std::optional<WindRose> rose_from_json(std::string_view text) {
  auto stored = decode::from_json<StoredRose>(text);
  if (!stored) return std::nullopt;
  return WindRose{
      .sectors = stored->sectors,
      .speed_bin_edges = with_nan_for_null(stored->speed_bin_edges),
      .counts = std::move(stored->counts),
      .sector_pct = with_nan_for_null(stored->sector_pct),
      .total = stored->total,
  };
}

// Ordering by idx makes the result independent of the order in which rows were inserted.
std::expected<void, CoreError> ProjectStore::visit_wind_samples(
    LayerId layer, const RowVisitor<WindSampleRecord>& visit) const {
  return point_query::visit_layer_rows(
      *this, layer,
      "SELECT lat, lon, ts_ms, speed_ms, direction_deg, height_m, rose_json FROM wind_sample "
      "WHERE layer_id = ? ORDER BY idx",
      sample_from_row, visit);
}

std::expected<std::vector<WindSampleRecord>, CoreError> ProjectStore::read_wind_samples(
    LayerId layer) const {
  return point_query::collect_visited<WindSampleRecord>(
      [&](const RowVisitor<WindSampleRecord>& visit) { return visit_wind_samples(layer, visit); });
}

}  // namespace korv

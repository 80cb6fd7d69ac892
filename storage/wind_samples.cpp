#include "storage/wind_samples.hpp"

#include <cmath>
#include <limits>

#include "core/decode.hpp"
#include "storage/column_read.hpp"
#include "storage/project_store.hpp"

namespace korv {

// The written form (found by argument-dependent lookup).
auto describe(decode::Tag<WindRose>) {
  using R = WindRose;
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
  return decode::lenient_record(
      "WindRose", decode::field("sectors", &R::sectors),
      decode::field("speed_bin_edges", &R::speed_bin_edges), decode::field("counts", &R::counts),
      decode::field("sector_pct", &R::sector_pct, std::vector<std::optional<double>>{}),
      decode::field("total", &R::total));
}

std::vector<double> with_nan_for_null(const std::vector<std::optional<double>>& values) {
  std::vector<double> numbers;
  numbers.reserve(values.size());
  for (const auto& value : values) {
    numbers.push_back(value.value_or(std::numeric_limits<double>::quiet_NaN()));
  }
  return numbers;
}

sqlite::Result<WindSampleRecord> sample_from_row(const sqlite::Statement& row) {
  WindSampleRecord sample;
  auto rose_text = sqlite::read_optional_text(row, 6);
  if (!rose_text) return std::unexpected(std::move(rose_text.error()));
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

std::expected<std::vector<WindSampleRecord>, CoreError> ProjectStore::read_wind_samples(
    LayerId layer) const {
  auto locked = lock_connection();
  if (!locked) return std::unexpected(locked.error());
  auto statement = or_storage_error(sqlite::Statement::prepare(
      locked->connection(),
      "SELECT lat, lon, ts_ms, speed_ms, direction_deg, height_m, rose_json FROM wind_sample "
      "WHERE layer_id = ? ORDER BY idx"));
  if (!statement) return std::unexpected(statement.error());
  if (auto b = statement->bind_int64(1, layer.value); !b) return std::unexpected(storage_error(b.error()));
  std::vector<WindSampleRecord> samples;
  for (;;) {
    auto row = statement->step();
    if (!row) return std::unexpected(storage_error(std::move(row.error())));
    if (!*row) return samples;
    auto sample = sample_from_row(*statement);
    if (!sample) return std::unexpected(storage_error(std::move(sample.error())));
    samples.push_back(std::move(*sample));
  }
}

}  // namespace korv

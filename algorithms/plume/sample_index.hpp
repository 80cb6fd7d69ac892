#pragma once

// The sensor readings a flux plane samples: every row with a finite value,
// projected onto a local metric plane, with its excess over the background.
// Nearest-reading searches over them answer exactly what a scan of all
// readings in row order answers: the least d² = dx² + dy² with
// d² ≤ buffer², and on equal d² the later row.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/sensor_layer_columns.hpp"
#include "core/sensor_point.hpp"

namespace korv {

inline constexpr double kDegreesPerMetre = 8.98311174991017e-6;  // 1 / 111320

// Metres east and north of the mean position of a set of rows.
struct LocalPlane {
  double lon0 = 0.0;
  double lat0 = 0.0;
  double cos_lat0 = 1.0;

  // Every row counts in the mean, with or without a value.
  static LocalPlane around(std::span<const SensorPointRecord> rows);
  double x_of(double lon) const { return (lon - lon0) / kDegreesPerMetre * cos_lat0; }
  double y_of(double lat) const { return (lat - lat0) / kDegreesPerMetre; }
  double lon_of(double x) const { return x * kDegreesPerMetre / cos_lat0 + lon0; }
  double lat_of(double y) const { return y * kDegreesPerMetre + lat0; }
};

struct FluxSamples {
  LocalPlane plane;
  std::size_t row_count = 0;  // every row given
  // The finite values at rank round((n − 1) · clamp(q, 0, 1)); 0 without any.
  double background_ppm_m = 0.0;
  // The rows with a finite value, in row order.
  std::vector<double> x;
  std::vector<double> y;
  std::vector<double> excess;  // max(value − background, 0)

  static FluxSamples from_rows(std::span<const SensorPointRecord> rows, double background_quantile);
  // The same from a column read with lat, lon and value.
  static FluxSamples from_rows(const SensorLayerColumns& rows, double background_quantile);
  std::size_t size() const { return excess.size(); }
};

// The readings' position in FluxSamples, or none within the buffer.
class NearestSample {
 public:
  virtual ~NearestSample() = default;
  virtual std::optional<std::size_t> nearest(double x, double y, double buffer_m) const = 0;
};

// A uniform grid over the readings, searched ring by ring outwards from the
// query's cell until no nearer (or equally near) reading can remain. The
// cell side follows the readings' density, never the buffer, so a huge
// buffer costs no more than the readings around the query.
class SampleGrid final : public NearestSample {
 public:
  explicit SampleGrid(const FluxSamples& samples);
  std::optional<std::size_t> nearest(double x, double y, double buffer_m) const override;

 private:
  std::optional<std::size_t> scan(double x, double y, double buffer2) const;

  const FluxSamples* samples_;
  double min_x_ = 0.0, min_y_ = 0.0, max_x_ = 0.0, max_y_ = 0.0;
  double side_ = 1.0;
  std::size_t columns_ = 0, rows_ = 0;
  std::vector<std::uint32_t> cell_start_;  // columns_ · rows_ + 1 offsets into order_
  std::vector<std::uint32_t> order_;       // sample indices by cell, ascending within a cell
  std::vector<std::uint32_t> far_;         // samples at a non-finite position
};

}  // namespace korv

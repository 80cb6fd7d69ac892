#pragma once

// Deterministic, seeded survey files for the benchmarks and for large test
// fixtures: the same seed and size always give the same bytes.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace korv::gen {

// A sensor log in the built-in "Pergam Falcon Plus (position CSV)" layout:
// 25 columns, ten readings a second along lawnmower lines with turns, GNSS
// noise on the positions and methane plumes over a background.
struct SensorCsvOptions {
  std::uint64_t rows = 1'000'000;
  std::uint64_t seed = 1;
  // Standard deviation of the white noise on each position axis, in metres.
  double gnss_noise_m = 0.3;
};

// A tripod anemometer log in the built-in "E2 anemometer (tripod CSV)"
// layout: one reading every ten seconds.
struct WindCsvOptions {
  std::uint64_t rows = 10'000;
  std::uint64_t seed = 1;
};

// A KML document of field polygons: every fifth has a hole, every seventh
// placemark is a MultiGeometry of two polygons, every third ring carries
// altitudes.
struct KmlOptions {
  std::uint64_t polygons = 100'000;
  std::uint64_t seed = 1;
};

enum class KmzMethod { Deflate, Bzip2, Zstd };

// Bytes written on success, the reason otherwise.
using Written = std::expected<std::uint64_t, std::string>;

Written write_sensor_csv(const std::filesystem::path& path, const SensorCsvOptions& options);
Written write_wind_csv(const std::filesystem::path& path, const WindCsvOptions& options);
Written write_kml(const std::filesystem::path& path, const KmlOptions& options);

// A KMZ holding `kml` as its member "doc.kml", compressed with `method`.
Written write_kmz(const std::filesystem::path& kml, const std::filesystem::path& kmz,
                  KmzMethod method);

// The header line (without line end) of the sensor log.
const char* sensor_csv_header();

}  // namespace korv::gen

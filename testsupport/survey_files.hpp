#pragma once

// Small deterministic survey files for tests: the same seed and size give
// the same bytes, so a reference run and every killed run of the crash
// tests write exactly the same rows.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace korv::testing {

inline constexpr const char* kPlusTemplate = "Pergam Falcon Plus (position CSV)";
inline constexpr const char* kPlusHeader =
    "Date,Time,Pitch,Roll,Heading,Latitude,Longitude,Altitude,Velocity,GAS:Methane,Note\n";

// Ten readings a second along east-west lines 20 m apart, with GNSS noise
// and a methane background. With `turning`, the heading turns a degree a
// second instead of following the lines, as wind estimation needs
// headings all round.
inline void write_sensor_csv(const std::filesystem::path& path, std::size_t rows, std::uint64_t seed,
                             bool turning = false) {
  std::mt19937_64 random(seed);
  std::normal_distribution<double> gnss_noise(0.0, 2e-6);
  std::gamma_distribution<double> methane(2.0, 5.0);
  constexpr std::size_t kPointsPerLine = 600;
  std::ofstream out(path, std::ios::binary);
  out << kPlusHeader;
  char line[256];
  for (std::size_t row = 0; row < rows; ++row) {
    const std::size_t line_idx = row / kPointsPerLine;
    const std::size_t along = row % kPointsPerLine;
    const double step = (line_idx % 2 == 0) ? static_cast<double>(along)
                                            : static_cast<double>(kPointsPerLine - 1 - along);
    const double lat = 48.1 + static_cast<double>(line_idx) * 1.8e-4 + gnss_noise(random);
    const double lon = 11.0 + step * 1.3e-5 + gnss_noise(random);
    const std::uint64_t ms = row * 100;
    std::snprintf(line, sizeof line,
                  "2024/03/05,%02u:%02u:%02u.%03u,1.5,-0.5,%d,%.8f,%.8f,%.1f,12,%.2f,n%zu\n",
                  static_cast<unsigned>(8 + ms / 3600000 % 12), static_cast<unsigned>(ms / 60000 % 60),
                  static_cast<unsigned>(ms / 1000 % 60), static_cast<unsigned>(ms % 1000),
                  turning ? static_cast<int>(row / 10 % 360) : line_idx % 2 == 0 ? 90 : 270, lat, lon, 500.0 + gnss_noise(random) * 1e5,
                  1.9 + methane(random), row);
    out << line;
  }
}

// Square fields in a grid; every third has a hole, every fifth is a
// MultiGeometry of two squares.
inline void write_kml(const std::filesystem::path& path, std::size_t polygons) {
  std::ofstream out(path, std::ios::binary);
  out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<kml xmlns=\"http://www.opengis.net/kml/2.2\"><Document>\n";
  auto ring = [&](double lon, double lat, double size) {
    char text[256];
    std::snprintf(text, sizeof text, "%.6f,%.6f %.6f,%.6f %.6f,%.6f %.6f,%.6f %.6f,%.6f", lon, lat,
                  lon + size, lat, lon + size, lat + size, lon, lat + size, lon, lat);
    return std::string(text);
  };
  auto polygon = [&](double lon, double lat, bool hole) {
    std::string text = "<Polygon><outerBoundaryIs><LinearRing><coordinates>" + ring(lon, lat, 0.001) +
                       "</coordinates></LinearRing></outerBoundaryIs>";
    if (hole) {
      text += "<innerBoundaryIs><LinearRing><coordinates>" + ring(lon + 0.0003, lat + 0.0003, 0.0002) +
              "</coordinates></LinearRing></innerBoundaryIs>";
    }
    return text + "</Polygon>";
  };
  for (std::size_t idx = 0; idx < polygons; ++idx) {
    const double lon = 11.0 + static_cast<double>(idx % 100) * 0.002;
    const double lat = 48.0 + static_cast<double>(idx / 100) * 0.002;
    out << "<Placemark><name>Field " << idx << "</name>";
    if (idx % 5 == 4) {
      out << "<MultiGeometry>" << polygon(lon, lat, false) << polygon(lon + 0.0012, lat, false)
          << "</MultiGeometry>";
    } else {
      out << polygon(lon, lat, idx % 3 == 0);
    }
    out << "</Placemark>\n";
  }
  out << "</Document></kml>\n";
}

}  // namespace korv::testing

#pragma once

// The survey file a flow table describes: readings ten a second along
// east-west lines, a background of 2 to 91 ppm·m and one hot spot that
// rises above 300 ppm·m around a point of one line. Whole numbers only
// (degrees in 1e-8, readings in hundredths), so that every driver writes
// the same bytes; ui/tests/chromium/main_road.test.ts writes the twin.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/json.hpp"

namespace korv::testing {

// "-12.34" from -1234 and 2 places.
inline std::string fixed_point(std::int64_t scaled, int places) {
  std::int64_t unit = 1;
  for (int place = 0; place < places; ++place) unit *= 10;
  const std::int64_t magnitude = std::llabs(scaled);
  std::string fraction = std::to_string(magnitude % unit);
  fraction.insert(0, static_cast<std::size_t>(places) - fraction.size(), '0');
  return (scaled < 0 ? "-" : "") + std::to_string(magnitude / unit) + "." + fraction;
}

inline std::string two_digits(std::int64_t value) { return (value < 10 ? "0" : "") + std::to_string(value); }

inline void write_road_fixture(const json::Value& fixture, const std::filesystem::path& path) {
  const auto number = [&](const char* key) { return fixture[key].get<std::int64_t>(); };
  const std::int64_t per_line = number("rowsPerLine");
  std::ofstream out(path, std::ios::binary);
  out << "Date,Time,Pitch,Roll,Heading,Latitude,Longitude,Altitude,Velocity,GAS:Methane,Note\n";
  for (std::int64_t row = 0; row < number("rows"); ++row) {
    const std::int64_t line = row / per_line;
    const std::int64_t point = line % 2 == 0 ? row % per_line : per_line - 1 - row % per_line;
    const std::int64_t ms = row * 100;
    std::int64_t centi = 200 + (row * 37 % 90) * 100;
    if (line == number("hotLine")) {
      centi += std::max<std::int64_t>(
          0, number("hotPeakCenti") - number("hotFallCentiPerPoint") * std::llabs(point - number("hotPoint")));
    }
    out << "2024/03/05," << two_digits(8 + ms / 3'600'000) << ':' << two_digits(ms / 60'000 % 60) << ':'
        << two_digits(ms / 1000 % 60) << '.' << fixed_point(ms % 1000, 3).substr(2) << ",1.5,-0.5,"
        << (line % 2 == 0 ? 90 : 270) << ',' << fixed_point(number("latE8") + line * number("lineStepLatE8"), 8)
        << ',' << fixed_point(number("lonE8") + point * number("pointStepLonE8"), 8) << ",500.0,12,"
        << fixed_point(centi, 2) << ",n" << row << '\n';
  }
}

}  // namespace korv::testing

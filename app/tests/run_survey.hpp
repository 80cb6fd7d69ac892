#pragma once

// A survey each analysis run has what it needs from, for the assistant's
// run tools in process and over a real client: a lawnmower flight with a
// methane plume across it, attitudes on its rows, and two plume shapes
// drawn over it.

#include <cmath>
#include <cstddef>
#include <numbers>
#include <stdexcept>
#include <vector>

#include "app/commands/layers/plumes.hpp"
#include "app/commands/layers/shape_edits.hpp"
#include "core/sensor_point.hpp"
#include "storage/layer_row.hpp"
#include "testsupport/flight.hpp"

namespace korv::testing {

inline constexpr double kSurveyOriginLat = 51.0;
inline constexpr double kSurveyOriginLon = 7.0;

// (x, y) metres east and north of the survey's origin, as (lon, lat).
inline Vertex survey_vertex(double x, double y) {
  const double cos_lat = std::cos(kSurveyOriginLat * std::numbers::pi / 180.0);
  return {kSurveyOriginLon + x * kFlightDegreesPerMetre / cos_lat, kSurveyOriginLat + y * kFlightDegreesPerMetre};
}

// Six 200 m lines flown north and south, 20 m apart, at 10 Hz with 1 cm of
// jitter. The plume lies east-west along y = 100 m, 1000 ppm·m over a
// background of 2. Every row has an attitude; every 50th lacks its
// altitude, so lateral correction skips it.
inline std::vector<SensorPointRecord> run_survey_rows() {
  Flight flight({.origin_lat = kSurveyOriginLat, .origin_lon = kSurveyOriginLon, .jitter_m = 0.01});
  flight.start_at(0, 0, 0.0).lawnmower({.lines = 6, .line_length_m = 200.0, .spacing_m = 20.0});
  std::vector<SensorPointRecord> rows = flight.points();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SensorPointRecord& row = rows[i];
    const double y = (row.lat - kSurveyOriginLat) / kFlightDegreesPerMetre;
    row.value = 2.0 + 1000.0 * std::exp(-(y - 100.0) * (y - 100.0) / 200.0);
    row.pitch = 5.0;
    row.roll = 2.0;
    row.heading = 0.0;
    if (i % 50 != 49) row.altitude = 30.0;
  }
  return rows;
}

// A square over the middle of the plume, then a shape whose three vertices
// are one point, which no flux plane can cross.
inline std::vector<PlumeRow> run_survey_shapes() {
  const std::vector<Vertex> square = {survey_vertex(10, 60), survey_vertex(90, 60), survey_vertex(90, 140),
                                      survey_vertex(10, 140)};
  const std::vector<Vertex> point(3, survey_vertex(50, 100));
  std::vector<PlumeRow> shapes;
  for (const auto& [name, vertices] : {std::pair{"plume", square}, std::pair{"point", point}}) {
    auto row = plume_vertices_to_wkb(name, vertices);
    if (!row) throw std::runtime_error("plume shape: " + row.error().display());
    shapes.push_back(std::move(*row));
  }
  return shapes;
}

}  // namespace korv::testing

#pragma once

// Lateral correction: a downward-looking laser on a drone hits the ground
// beside the logged position whenever the airframe pitches or rolls. Each
// row is moved to where that beam meets flat ground, from its pitch, roll,
// heading and height above ground. Pure: no store, no lock, no progress.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/sensor_point.hpp"

namespace korv {

// Why one row cannot be corrected. `row` counts from 0 in the order given.
struct LateralRowError {
  // "pitch", "roll", "heading" or "altitude".
  struct MissingField {
    std::string_view field;
  };
  // The height used: alt_ttf, or else altitude.
  struct HeightNotPositive {
    double height_m = 0.0;
  };
  // The combined tilt past the envelope, with the row's own angles.
  struct TiltOutOfEnvelope {
    double tilt_deg = 0.0;
    double pitch_deg = 0.0;
    double roll_deg = 0.0;
  };

  // The logged or the moved position has a latitude or longitude that is
  // not finite.
  struct PositionNotFinite {};

  std::size_t row = 0;
  std::variant<MissingField, HeightNotPositive, TiltOutOfEnvelope, PositionNotFinite> reason;

  // "row 3: heading is missing or non-finite",
  // "row 0: altitude must be > 0 m AGL (got -2.5)",
  // "row 0: combined tilt of 85.0° is outside the flight envelope (pitch=85.0°, roll=0.0°)",
  // "row 7: corrected position is not finite".
  std::string display() const;
};

// Over the accepted rows; all 0 when there are none.
struct LateralStatistics {
  double mean_offset_m = 0.0;
  double max_offset_m = 0.0;
  // The direction of the summed offset vector, degrees clockwise from
  // north in [0, 360): long offsets weigh more than short ones.
  double mean_bearing_deg = 0.0;
};

struct LateralCorrection : LateralStatistics {
  // The accepted rows with lat and lon moved, everything else untouched, in
  // the order given.
  std::vector<SensorPointRecord> rows;
};

// How far a row was moved, in metres north and east.
struct LateralOffset {
  double north_m = 0.0;
  double east_m = 0.0;
};

// The correction one row at a time, for a caller that holds its rows in a
// form of its own; rows handed over in order give correct_lateral_positions'
// figures bit for bit.
class LateralCorrector {
 public:
  // Moves the row's lat and lon, or answers why it cannot be corrected and
  // leaves it as it was; `position` is the row's number in the error.
  std::expected<void, LateralRowError> correct(SensorPointRecord& row, std::size_t position);
  // correct in its two halves, for a caller that moves its rows on several
  // threads: move touches nothing but the row, and the offsets of the moved
  // rows counted in row order give correct's figures bit for bit.
  static std::expected<LateralOffset, LateralRowError> move(SensorPointRecord& row,
                                                            std::size_t position);
  void count(const LateralOffset& offset);
  LateralStatistics statistics() const;

 private:
  // Summed in row order, so the figures are the same on every machine.
  std::size_t count_ = 0;
  double north_m_ = 0.0;
  double east_m_ = 0.0;
  double length_m_ = 0.0;
  double max_length_m_ = 0.0;
};

// One pass in order. With skip_invalid a refused row is left out; without,
// the first refused row is the answer. The rows are corrected in place in
// the vector handed over, so a large layer is held only once.
std::expected<LateralCorrection, LateralRowError> correct_lateral_positions(
    std::vector<SensorPointRecord> rows, bool skip_invalid);

}  // namespace korv

/*
 * Turns each kind of tile error into its message text by visiting the variant.
 */
#include "tiles/tile_error.hpp"

#include <fmt/format.h>

namespace korv {

std::string TileError::display() const {
  struct Text {
    std::string operator()(const EncodingFailed& e) const { return "MVT encoding failed: " + e.message; }
    std::string operator()(const InvalidTileCoordinate& e) const {
      // fmt prints the eight-bit z as a number, not as a character.
      return fmt::format("invalid tile coordinate z={} x={} y={}", e.z, e.x, e.y);
    }
    std::string operator()(const InvalidBoundaryGeometry& e) const {
      return "invalid boundary geometry: " + e.message;
    }
  };
  return std::visit(Text{}, v_);
}

}  // namespace korv

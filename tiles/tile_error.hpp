#pragma once

// The error of the tile encoders, the tile address check and the GeoJSON
// views.

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

namespace korv {

class TileError {
 public:
  struct EncodingFailed { std::string message; };
  struct InvalidTileCoordinate { std::uint8_t z; std::uint32_t x; std::uint32_t y; };
  struct InvalidBoundaryGeometry { std::string message; };

  using Variant = std::variant<EncodingFailed, InvalidTileCoordinate, InvalidBoundaryGeometry>;

  TileError(Variant v) : v_(std::move(v)) {}  // NOLINT: implicit by design

  const Variant& variant() const { return v_; }
  template <class T> bool is() const { return std::holds_alternative<T>(v_); }
  template <class T> const T* get() const { return std::get_if<T>(&v_); }

  // "MVT encoding failed: {}", "invalid tile coordinate z={} x={} y={}",
  // "invalid boundary geometry: {}".
  std::string display() const;

 private:
  Variant v_;
};

}  // namespace korv

#pragma once

// The diagnostics record of one served tile, sent as "korv://map-debug".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/layer.hpp"

namespace korv {

inline constexpr std::string_view kMapDebugEventName = "korv://map-debug";
inline constexpr std::string_view kCachedMode = "cached";
inline constexpr std::string_view kErrorMode = "error";

struct MapDebugEvent {
  LayerId layer;
  std::uint8_t z = 0;
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  double db_ms = 0.0;
  double encode_ms = 0.0;
  double total_ms = 0.0;
  std::uint32_t feature_count = 0;
  std::uint32_t bytes = 0;
  std::string_view mode;  // "cached", "raw", "aggregated" or "error"
  double cell_size_deg = 0.0;
  bool cache_hit = false;
  std::optional<std::string> error;
};

// Keys in the order layerId, z, x, y, dbMs, encodeMs, totalMs, featureCount,
// bytes, mode, cellSizeDeg, cacheHit, error; floats in the writer's float
// form (0.0), non-finite ones as null.
std::string map_debug_event_json(const MapDebugEvent& event);

}  // namespace korv

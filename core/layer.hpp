#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/decode_declare.hpp"

namespace korv {

// The id of a row of the layer table; a bare integer in JSON.
struct LayerId {
  std::int64_t value = 0;

  friend bool operator==(LayerId, LayerId) = default;
  friend auto operator<=>(LayerId, LayerId) = default;

  // "LayerId(7)"
  std::string debug() const;
};

enum class LayerKind : std::uint8_t { Sensor = 0, Wind = 1, Boundaries = 2, Plumes = 3, Leaks = 4 };

inline constexpr LayerKind kAllLayerKinds[] = {LayerKind::Sensor, LayerKind::Wind,
                                               LayerKind::Boundaries, LayerKind::Plumes,
                                               LayerKind::Leaks};

// "sensor", "wind", ...: the only stored and exchanged form.
std::string_view as_str(LayerKind kind);
// "Sensor", "Wind", ...: the name used inside messages and debug texts.
std::string_view debug_name(LayerKind kind);
// The lower-case text back to a kind; exact and case-sensitive.
std::optional<LayerKind> parse_layer_kind(std::string_view text);

// Read from JSON as "wind" or {"wind": null}, written as "wind":
// decode::from_value<LayerKind>(value).
constexpr auto describe(decode::Tag<LayerKind>) {
  return decode::enumeration<LayerKind>({{"sensor", LayerKind::Sensor},
                                         {"wind", LayerKind::Wind},
                                         {"boundaries", LayerKind::Boundaries},
                                         {"plumes", LayerKind::Plumes},
                                         {"leaks", LayerKind::Leaks}});
}

}  // namespace korv

#pragma once

// The kind of layer a CSV file feeds: the layer kind of ingest templates and
// of hand-made column mappings. Written and read as "sensor", "wind" or
// "boundaries", exact and lower case.

#include <cstdint>

#include "core/decode_declare.hpp"
#include "core/layer.hpp"

namespace korv {

enum class LayerKindHint : std::uint8_t { Sensor, Wind, Boundaries };

inline auto describe(decode::Tag<LayerKindHint>) {
  return decode::enumeration<LayerKindHint>({{"sensor", LayerKindHint::Sensor},
                                             {"wind", LayerKindHint::Wind},
                                             {"boundaries", LayerKindHint::Boundaries}});
}

// The layer kind such a file goes into.
constexpr LayerKind layer_kind_of(LayerKindHint kind) {
  switch (kind) {
    case LayerKindHint::Sensor: return LayerKind::Sensor;
    case LayerKindHint::Wind: return LayerKind::Wind;
    case LayerKindHint::Boundaries: break;
  }
  return LayerKind::Boundaries;
}

}  // namespace korv

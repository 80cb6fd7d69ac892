#pragma once

// The tile address of a request of the korv scheme:
// korv://tile/{layerId}/{attr}/{z}/{x}/{y}[.mvt] or the same under
// korv://localhost/tile/, any query ignored.

#include <optional>
#include <string_view>

#include "core/color_attribute.hpp"
#include "core/layer.hpp"
#include "tiles/tile_geometry.hpp"

namespace korv {

struct TileRequestAddress {
  LayerId layer;
  ColorAttribute attr = ColorAttribute::Value;
  TileAddress tile;

  friend bool operator==(const TileRequestAddress&, const TileRequestAddress&) = default;
};

// None when the text is not a tile URI: another prefix, fewer or more than
// five segments, an empty segment, or one that does not convert. Nothing is
// decoded or trimmed; only a lower-case ".mvt" is removed.
std::optional<TileRequestAddress> parse_tile_uri(std::string_view uri);

}  // namespace korv

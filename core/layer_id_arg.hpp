#pragma once

// {layerId}: the argument of the tools that take a single layer, read from
// an object (other keys ignored) or from an array of exactly one element.

#include <expected>
#include <string>

#include "core/decode.hpp"
#include "core/json_value.hpp"
#include "core/layer.hpp"

namespace korv {

struct LayerIdArg {
  LayerId layer_id;

  // The reader's display text on failure (with its place, when it has one).
  static std::expected<LayerIdArg, std::string> deserialize(const json::Value& value) {
    auto decoded = decode::from_value<LayerIdArg>(value, decode::Duplicates::Refuse);
    if (!decoded) return std::unexpected(decoded.error().display());
    return *decoded;
  }
};

inline auto describe(decode::Tag<LayerIdArg>) {
  return decode::lenient_record("LayerIdArg", decode::field("layerId", &LayerIdArg::layer_id));
}

}  // namespace korv

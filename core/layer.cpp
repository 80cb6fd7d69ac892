#include "core/layer.hpp"

#include <array>

namespace korv {
namespace {

constexpr std::array<std::string_view, 5> kStoredNames =
    describe(decode::Tag<LayerKind>{}).names;
constexpr std::array<std::string_view, 5> kDebugNames = {"Sensor", "Wind", "Boundaries",
                                                         "Plumes", "Leaks"};

}  // namespace

std::string LayerId::debug() const { return "LayerId(" + std::to_string(value) + ")"; }

std::string_view as_str(LayerKind kind) { return kStoredNames[static_cast<std::size_t>(kind)]; }

std::string_view debug_name(LayerKind kind) {
  return kDebugNames[static_cast<std::size_t>(kind)];
}

std::optional<LayerKind> parse_layer_kind(std::string_view text) {
  for (std::size_t i = 0; i < kStoredNames.size(); ++i) {
    if (kStoredNames[i] == text) return static_cast<LayerKind>(i);
  }
  return std::nullopt;
}

}  // namespace korv

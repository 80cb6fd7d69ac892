#pragma once

// Leak points placed, listed and removed by hand on a leaks layer. Placed
// points go into the layer's "(drawn)" file; detected points can be listed
// and removed alike. Each edit is one store transaction, after which the
// layer's record is reloaded and its tiles dropped, so the map shows the
// change at once.

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "app/bus.hpp"
#include "app/state.hpp"
#include "core/app_error.hpp"
#include "core/decode_declare.hpp"
#include "core/layer.hpp"

namespace korv {

struct LeakPointEntry {
  std::uint32_t idx = 0;
  double lat = 0.0;
  double lon = 0.0;
  std::optional<double> value;
};

inline auto describe(decode::Tag<LeakPointEntry>) {
  using R = LeakPointEntry;
  return decode::strict_record("LeakPointEntry", decode::field("idx", &R::idx),
                               decode::field("lat", &R::lat), decode::field("lon", &R::lon),
                               decode::field("value", &R::value));
}

// lat and lon are stored as given. The new point's idx: the layer's largest
// plus 1, or 0.
std::expected<std::uint32_t, AppError> leak_point_add(AppState& state, LayerId layer, double lat,
                                                      double lon, std::optional<double> value,
                                                      std::optional<double> altitude);
// Ascending idx.
std::expected<std::vector<LeakPointEntry>, AppError> leak_points_list(AppState& state,
                                                                      LayerId layer);
// The other points keep their idx.
std::expected<void, AppError> leak_point_remove(AppState& state, LayerId layer, std::uint32_t idx);

// leak_points_list, leak_point_add and leak_point_remove, on the command thread.
std::vector<CommandRow> leak_point_command_rows();

}  // namespace korv

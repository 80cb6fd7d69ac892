#pragma once

// The command rows whose arguments are `layerId` alone, or `layerId` and a
// row's `idx`: the body runs on the AppState and answers a result, or a text
// sent as one JSON string.

#include <cstdint>

#include "app/bus.hpp"
#include "app/bus_args.hpp"
#include "app/state.hpp"
#include "core/layer.hpp"

namespace korv {

// What a body answers: a result, or a text (a view) sent as one JSON string.
enum class RowAnswer : bool { Result, Text };

template <auto body, RowAnswer answer = RowAnswer::Result>
Reply layer_id_command(CommandCall& call) {
  auto state = call.state<AppState>("state");
  if (!state) return std::move(state.error());
  auto layer = read_arg<LayerId>(call, "layerId");
  if (!layer) return std::move(layer.error());
  if constexpr (answer == RowAnswer::Text) {
    return text_reply(body(**state, *layer));
  } else {
    return result_reply(body(**state, *layer));
  }
}

template <auto body>
Reply layer_idx_command(CommandCall& call) {
  auto state = call.state<AppState>("state");
  if (!state) return std::move(state.error());
  auto layer = read_arg<LayerId>(call, "layerId");
  if (!layer) return std::move(layer.error());
  auto idx = read_arg<std::uint32_t>(call, "idx");
  if (!idx) return std::move(idx.error());
  return result_reply(body(**state, *layer, *idx));
}

}  // namespace korv

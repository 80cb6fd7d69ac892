/*
 * Unpacks the arguments of the two tile commands and passes them to the functions of tiles.hpp.
 * Each handler reads its arguments in a fixed order and answers with the first one that cannot be
 * read.
 */
#include "app/commands/layers/tile_command_rows.hpp"

#include <cstdint>
#include <string>

#include "app/bus_args.hpp"
#include "app/commands/layers/tiles.hpp"

namespace korv {

namespace {

Reply tile_mvt_command(CommandCall& call) {
  auto layer = read_arg<LayerId>(call, "layerId");
  if (!layer) return std::move(layer.error());
  auto attr = read_optional_arg<std::string>(call, "attr");
  if (!attr) return std::move(attr.error());
  auto z = read_arg<std::uint8_t>(call, "z");
  if (!z) return std::move(z.error());
  auto x = read_arg<std::uint32_t>(call, "x");
  if (!x) return std::move(x.error());
  auto y = read_arg<std::uint32_t>(call, "y");
  if (!y) return std::move(y.error());
  auto state = call.state<AppState>("state");
  if (!state) return std::move(state.error());
  // The view points into the string held by attr, which therefore has to outlive the tile_mvt
  // call. An absent attribute stays nullopt and is left to tile_mvt to interpret.
  std::optional<std::string_view> attr_text;
  if (*attr) attr_text = **attr;
  return result_reply(tile_mvt(*call.app(), **state, *layer, attr_text, *z, *x, *y));
}

// Answers at once; the prewarm runs on, and ends silently without state.
Reply prewarm_sensor_layer_command(CommandCall& call) {
  auto layer = read_arg<LayerId>(call, "layerId");
  if (!layer) return std::move(layer.error());
  // Only an unreadable layerId is reported; missing state still gives the null reply.
  if (auto state = call.state<AppState>("state")) prewarm_sensor_layer(call.runtime(), *state, *layer);
  return null_reply();
}

}  // namespace

std::vector<CommandRow> tile_command_rows() {
  return {
      {"tile_mvt", CommandMode::Queued, &tile_mvt_command},
      {"prewarm_sensor_layer", CommandMode::Queued, &prewarm_sensor_layer_command},
  };
}

}  // namespace korv

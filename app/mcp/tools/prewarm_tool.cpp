// prewarm_tiles: the warm-up pass over the open project's point layers,
// counted and timed. Each tile is served as the map would be served it, so
// a tile rendered from a project replaced meanwhile is never stored.

#include <chrono>
#include <optional>
#include <vector>

#include "app/commands/layers/layer_info.hpp"
#include "app/commands/layers/tiles.hpp"
#include "app/mcp/tools/tool_args.hpp"
#include "app/mcp/tools/tools.hpp"
#include "storage/project_store.hpp"
#include "tiles/layer_access.hpp"
#include "tiles/tile_range.hpp"

namespace korv::tools {
namespace {

struct LayerPass {
  LayerId layer;
  std::uint64_t built = 0;
  std::uint64_t failed = 0;
  std::uint64_t elapsed_ms = 0;
};

std::expected<std::vector<LayerId>, ToolError> every_point_layer(AppState& state) {
  auto project = lock_open_project(state);
  if (!project) return std::unexpected(tool_error(project.error()));
  auto layers = project->store().list_layers();
  if (!layers) return std::unexpected(tool_error(std::move(layers.error())));
  std::vector<LayerId> ids;
  for (const LayerRecord& layer : *layers) {
    if (is_point_layer(layer.kind)) ids.push_back(layer.id);
  }
  return ids;
}

// The box of a point layer with rows, under a brief lock; none passes the
// layer over, whatever the reason.
std::optional<LayerBbox> warmable_box(AppState& state, LayerId id) {
  auto project = lock_open_project(state);
  if (!project) return std::nullopt;
  auto layer = project->store().get_layer(id);
  if (!layer || !is_point_layer(layer->kind)) return std::nullopt;
  auto box = project->store().sensor_layer_bbox(id);
  if (!box || !*box) return std::nullopt;
  return **box;
}

std::optional<LayerPass> warm_layer(AppState& state, LayerId id) {
  const std::optional<LayerBbox> box = warmable_box(state, id);
  if (!box) return std::nullopt;
  // Without the columns in memory the tiles come from the database.
  if (!layer_info_get(state, id)) (void)load_layer_info(state, id);
  const auto start = std::chrono::steady_clock::now();
  LayerPass pass{id};
  for (const TileAddress& tile : warmup_tiles(*box)) {
    if (serve_tile(nullptr, state, id, ColorAttribute::Value, tile.z, tile.x, tile.y)) {
      ++pass.built;
    } else {
      ++pass.failed;
    }
  }
  pass.elapsed_ms = whole_ms_since(start);
  return pass;
}

json::Value layer_record(const LayerPass& pass) {
  json::Value object = json::Value::object();
  object["elapsedMs"] = pass.elapsed_ms;
  object["layerId"] = pass.layer.value;
  object["tilesBuilt"] = pass.built;
  object["tilesFailed"] = pass.failed;
  return object;
}

}  // namespace

ToolOutcome prewarm_tiles(const json::Value& arguments, const ToolContext& context) {
  auto args = decode_arguments<PrewarmArgs>(arguments);
  if (!args) return std::unexpected(std::move(args.error()));
  std::vector<LayerId> layers;
  if (args->layer_id) {
    layers.push_back(*args->layer_id);
  } else {
    auto listed = every_point_layer(context.state);
    if (!listed) return std::unexpected(std::move(listed.error()));
    layers = std::move(*listed);
  }
  const auto start = std::chrono::steady_clock::now();
  json::Value per_layer = json::Value::array();
  std::uint64_t built = 0;
  std::uint64_t failed = 0;
  for (LayerId id : layers) {
    const std::optional<LayerPass> pass = warm_layer(context.state, id);
    if (!pass) continue;
    built += pass->built;
    failed += pass->failed;
    per_layer.push_back(layer_record(*pass));
  }
  json::Value report = json::Value::object();
  report["elapsedMs"] = whole_ms_since(start);
  report["layers"] = static_cast<std::uint64_t>(per_layer.size());
  report["perLayer"] = std::move(per_layer);
  report["tilesBuilt"] = built;
  report["tilesFailed"] = failed;
  return report;
}

}  // namespace korv::tools

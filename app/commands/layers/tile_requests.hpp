#pragma once

// Requests of the korv scheme: the tile address is read from the URI, the
// tile served, a few lines logged so an empty map can be diagnosed, and the
// answer given as 200 with the tile, 404 or 500 with a short text.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "app/bus.hpp"
#include "app/jobs.hpp"
#include "app/shell.hpp"
#include "app/state.hpp"
#include "app/window_shell.hpp"

namespace korv {

// Process-wide: made once, shared by every request and by both shells.
struct TileRequestRecords {
  std::atomic<bool> first_request{false};
  std::atomic<bool> first_served{false};
  std::atomic<std::uint32_t> errors{0};
};

std::shared_ptr<TileRequestRecords> process_tile_request_records();

// Only the first 20 failures of the process are logged; the 20th also says
// that further ones are suppressed.
void log_tile_request_error(std::atomic<std::uint32_t>& errors, std::string_view uri,
                            std::uint16_t status, std::string_view detail);

// Parses, serves (with the map-debug event), logs and answers. No state
// yet answers 500 "tile error: application state is not ready".
SchemeAnswer tile_request_job(const std::shared_ptr<Shell>& app, const std::shared_ptr<AppState>& state,
                              std::string_view uri, TileRequestRecords& records);

// The shell's korv responder: each request runs as its own job on the bus's
// blocking pool, with the bus's shell for events and its AppState, looked
// up per request. A bus that is gone answers like missing state.
KorvResponder handle_tile_protocol(std::weak_ptr<CommandBus> bus,
                                   std::shared_ptr<TileRequestRecords> records);

}  // namespace korv

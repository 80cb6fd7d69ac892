/*
 * Answers tile requests of the korv scheme by running tile_request_job on the blocking pool while
 * the requesting thread waits. The job parses the URI, serves the tile and turns the outcome into
 * an HTTP-like answer. The TileRequestRecords passed along are shared between concurrent requests,
 * so their atomics decide which request writes a log line.
 */
#include "app/commands/layers/tile_requests.hpp"

#include <string>
#include <utility>

#include "app/commands/layers/tiles.hpp"
#include "core/log.hpp"
#include "tiles/tile_uri.hpp"

namespace korv {

namespace {

constexpr std::string_view kLogTarget = log::target::tiles;
constexpr std::uint32_t kLoggedFailures = 20;

SchemeAnswer tile_answer(TileBytes bytes) {
  SchemeAnswer answer;
  answer.status = 200;
  answer.reason = "OK";
  answer.content_type = "application/vnd.mapbox-vector-tile";
  // no-store keeps the web view from reusing an old tile, so each request reaches serve_tile,
  // whose own cache knows when a layer has changed.
  answer.headers = {{"Content-Type", "application/vnd.mapbox-vector-tile"},
                    {"Access-Control-Allow-Origin", "*"},
                    {"Cache-Control", "no-store, no-cache, must-revalidate"},
                    {"Pragma", "no-cache"}};
  answer.body.assign(bytes.begin(), bytes.end());
  return answer;
}

// Plain text that echoes the request: never sniffed as a page.
SchemeAnswer text_answer(int status, std::string body) {
  SchemeAnswer answer;
  answer.status = status;
  // Any status other than 404 gets the reason text of a 500, so a new status needs its own case
  // here.
  answer.reason = status == 404 ? "Not Found" : "Internal Server Error";
  answer.content_type = "text/plain; charset=utf-8";
  answer.headers = {{"Access-Control-Allow-Origin", "*"},
                    {"Content-Type", "text/plain; charset=utf-8"},
                    {"X-Content-Type-Options", "nosniff"}};
  answer.body = std::move(body);
  return answer;
}

// Sends the same detail to the log and to the client, and counts towards the logging limit even
// when nothing is written.
SchemeAnswer failed_render(TileRequestRecords& records, std::string_view uri, const std::string& detail) {
  log_tile_request_error(records.errors, uri, 500, detail);
  return text_answer(500, "tile error: " + detail);
}

}  // namespace

std::shared_ptr<TileRequestRecords> process_tile_request_records() {
  static const auto records = std::make_shared<TileRequestRecords>();
  return records;
}

void log_tile_request_error(std::atomic<std::uint32_t>& errors, std::string_view uri,
                            std::uint16_t status, std::string_view detail) {
  // fetch_add returns the count before this failure, so callers seeing 0 to 19 log and exactly one
  // of them sees 19 and adds the closing line, even when requests fail at the same time.
  const std::uint32_t before = errors.fetch_add(1);
  if (before >= kLoggedFailures) return;
  log::error(kLogTarget, "tile request failed: status={} uri={} detail={}", status, uri, detail);
  if (before == kLoggedFailures - 1) {
    log::error(kLogTarget, "further tile-request errors suppressed after {}", kLoggedFailures);
  }
}

SchemeAnswer tile_request_job(const std::shared_ptr<Shell>& app, const std::shared_ptr<AppState>& state,
                              std::string_view uri, TileRequestRecords& records) {
  const auto address = parse_tile_uri(uri);
  // exchange returns the old value, so just one request logs this. It runs before the address is
  // checked, so that a malformed first request is logged too, with parsed=false.
  if (!records.first_request.exchange(true)) {
    log::info(kLogTarget, "first tile request: uri={} parsed={}", uri, address.has_value());
  }
  if (!address) {
    log_tile_request_error(records.errors, uri, 404, "unrecognized tile URI");
    return text_answer(404, "not a tile URI: " + std::string(uri));
  }
  // Tested after the address, so a bad URI gives 404 whether or not the state is ready.
  if (!state) return failed_render(records, uri, "application state is not ready");
  auto served = serve_tile(app.get(), *state, address->layer, address->attr, address->tile.z,
                           address->tile.x, address->tile.y);
  if (!served) return failed_render(records, uri, served.error().display());
  if (!records.first_served.exchange(true)) {
    log::info(kLogTarget, "first tile served ok: uri={} bytes={}", uri, served->size());
  }
  return tile_answer(std::move(*served));
}

KorvResponder handle_tile_protocol(std::weak_ptr<CommandBus> bus,
                                   std::shared_ptr<TileRequestRecords> records) {
  return [bus = std::move(bus), records = std::move(records)](
             std::string_view uri) -> std::expected<SchemeAnswer, std::string> {
    auto owner = bus.lock();
    // Without a bus there is no pool to use, so the job runs right here on the calling thread;
    // with null state it ends in a 404 or a 500 before app is used.
    if (!owner) return tile_request_job(nullptr, nullptr, uri, *records);
    // The job only borrows what it serves with, and this thread lets go of
    // it once the job has answered. A hold that ended in the job could be the
    // last one on the state, and so on the runtime, whose pool cannot end on
    // one of its own threads; the bus goes back to its owner at once.
    const std::shared_ptr<Shell> app = owner->shell();
    const std::shared_ptr<AppState> state = owner->states().find<AppState>();
    // Everything is captured by reference or as a view, uri included. That holds only because
    // job.get() below waits in this same frame; returning earlier would leave the job with
    // dangling references.
    auto job = owner->runtime().blocking.spawn(
        [&app, &state, &records, uri] { return tile_request_job(app, state, uri, *records); });
    owner.reset();
    auto answered = job.get();
    // This is a failure of the job itself, passed on as the responder's error. A tile that could
    // not be rendered arrives as an ordinary 500 answer instead.
    if (!answered) return std::unexpected("background task failed: " + answered.error());
    return std::move(*answered);
  };
}

}  // namespace korv

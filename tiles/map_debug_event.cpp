/*
 * Turns one tile's diagnostics record into a single JSON object, appending the members to a string
 * in a fixed order, with zero values written out like any other.
 */
#include "tiles/map_debug_event.hpp"

#include "core/json_write.hpp"

namespace korv {

std::string map_debug_event_json(const MapDebugEvent& event) {
  std::string out;
  json::Writer writer(out);
  writer.begin_object();
  writer.key("layerId").i64(event.layer.value);
  writer.key("z").u64(event.z);
  writer.key("x").u64(event.x);
  writer.key("y").u64(event.y);
  writer.key("dbMs").f64(event.db_ms);
  writer.key("encodeMs").f64(event.encode_ms);
  writer.key("totalMs").f64(event.total_ms);
  writer.key("featureCount").u64(event.feature_count);
  writer.key("bytes").u64(event.bytes);
  writer.key("mode").string(event.mode);
  writer.key("cellSizeDeg").f64(event.cell_size_deg);
  writer.key("cacheHit").boolean(event.cache_hit);
  // The key is written before the branch, so a record without an error carries null instead of
  // lacking the key.
  writer.key("error");
  if (event.error) {
    writer.string(*event.error);
  } else {
    writer.null();
  }
  writer.end_object();
  return out;
}

}  // namespace korv

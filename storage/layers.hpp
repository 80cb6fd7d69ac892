#pragma once

// The records of the layer and source_file tables, the row tables of each
// layer kind, R*Tree entry ids, and the numbering every writer uses.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/core_error.hpp"
#include "core/layer.hpp"
#include "storage/sqlite.hpp"

namespace korv {

struct LayerRecord {
  LayerId id;
  std::string name;
  LayerKind kind = LayerKind::Sensor;
  bool visible = true;
  std::optional<std::string> style_json;
  std::int64_t created_at_ms = 0;
  std::int64_t updated_at_ms = 0;

  friend bool operator==(const LayerRecord&, const LayerRecord&) = default;
};

struct SourceFileRecord {
  std::int64_t layer_id = 0;
  std::uint32_t file_idx = 0;
  std::string source_path;
  std::string display_name;
  std::optional<std::string> template_id;
  std::optional<std::string> column_mapping_json;
  std::uint32_t row_count = 0;
  std::int64_t ingest_ts_ms = 0;

  friend bool operator==(const SourceFileRecord&, const SourceFileRecord&) = default;
};

struct LayerBbox {
  double min_lat = 0.0;
  double max_lat = 0.0;
  double min_lon = 0.0;
  double max_lon = 0.0;

  friend bool operator==(const LayerBbox&, const LayerBbox&) = default;
};

// A source file to create; the texts are the caller's.
struct NewSourceFile {
  std::string_view source_path;
  std::string_view display_name;
  LayerId layer_id;
  std::optional<std::string_view> template_id;
  std::optional<std::string_view> column_mapping_json;
};

// The row tables; their SQL names come only from here.
enum class RowTable : std::uint8_t { SensorPoint, WindSample, BoundaryFeature, Plume };

inline constexpr RowTable kAllRowTables[] = {RowTable::SensorPoint, RowTable::WindSample,
                                             RowTable::BoundaryFeature, RowTable::Plume};

// Sensor and leaks layers share sensor_point.
RowTable row_table_of(LayerKind kind);
// "sensor_point", "wind_sample", "boundary_feature", "plume"
std::string_view table_name(RowTable table);
// "sensor_rtree", "wind_rtree", "boundary_rtree", "plume_rtree"
std::string_view rtree_name(RowTable table);

// Layer ids that fit the high half of an entry id.
inline constexpr std::uint64_t kMaxPackableLayerId = 0x7FFFFFFF;

// (layer id << 32) | (idx & 0xFFFFFFFF)
constexpr std::int64_t rtree_entry_id(LayerId layer, std::uint64_t idx) {
  const auto high = static_cast<std::uint64_t>(layer.value) << 32;
  return static_cast<std::int64_t>(high | (idx & 0xFFFFFFFFu));
}

// [begin, end) of a layer's entry ids; none for an id that cannot be packed,
// which then has no entries. The last packable id ends at INT64_MAX.
struct EntryIdRange {
  std::int64_t begin = 0;
  std::int64_t end = 0;
};
std::optional<EntryIdRange> layer_entry_id_range(LayerId layer);

// Milliseconds since 1970 from the store's clock; 0 before 1970.
std::int64_t now_ms();

std::expected<std::uint32_t, CoreError> next_file_idx(sqlite::Connection& connection,
                                                      LayerId layer);
std::expected<std::uint32_t, CoreError> next_row_idx(sqlite::Connection& connection,
                                                     LayerKind kind, LayerId layer);
// The layer's "(drawn)" file of hand-placed features, inserted as the next
// file when missing. No transaction of its own: the caller's holds it.
std::expected<std::uint32_t, CoreError> find_or_insert_drawn_file(sqlite::Connection& connection,
                                                                  LayerId layer);
std::expected<std::int64_t, CoreError> count_layer_rows(sqlite::Connection& connection,
                                                        RowTable table, LayerId layer);
// Read from the R*Tree, so the box is the rows' extremes widened to float.
std::expected<std::optional<LayerBbox>, CoreError> layer_bbox_from_rtree(
    sqlite::Connection& connection, RowTable table, LayerId layer);

}  // namespace korv

/*
 * Reads whole point layers, or the part inside a box, into vectors of records. The layer reads
 * pass a column selection to the row cursor and return what it collects. The box reads also select
 * the row number, since the cursor delivers their rows in the index's order; they sort small keys
 * and then move the records into place.
 */
#include "storage/testing/record_reads.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "storage/project_store.hpp"
#include "storage/sensor_rows.hpp"

namespace korv {
namespace {

SensorExtrasRead extras_read(SensorExtras extras) {
  return extras == SensorExtras::Read ? SensorExtrasRead::Text : SensorExtrasRead::None;
}

// A selection with p.idx after its columns, checked first.
template <std::size_t N>
constexpr std::array<SensorColumnAt, N + 1> with_idx_after(const SensorColumnAt (&columns)[N]) {
  std::array<SensorColumnAt, N + 1> out{};
  int after = 0;
  // The new column goes one past the highest index in use, not past the number of columns, so a
  // selection with gaps still works: indexes 0, 1 and 4 put idx at 5.
  for (const SensorColumnAt& at : columns) after = std::max(after, at.index + 1);
  out[0] = {SensorField::Idx, after};
  for (std::size_t k = 0; k < N; ++k) out[k + 1] = columns[k];
  return out;
}
constexpr auto kPointRowAndIdx = with_idx_after(kPointRow);
constexpr auto kPointRowWithFileAndIdx = with_idx_after(kPointRowWithFile);

// Puts rows[i] = old rows[from[i]] in place, one cycle of the permutation at
// a time, so a large read is never held twice.
template <class T>
void permute_in_place(std::vector<T>& rows, std::vector<std::uint32_t>& from) {
  // Marks a finished slot in `from`, which is used up by the call. No real position may equal it,
  // so the row count has to stay below 4294967296.
  constexpr std::uint32_t kPlaced = 0xFFFFFFFFu;
  for (std::size_t start = 0; start < rows.size(); ++start) {
    if (from[start] == kPlaced || from[start] == start) continue;
    // With from = {2, 0, 1}, row 0 is held, row 2 moves to slot 0, row 1 to slot 2, and the held
    // row ends in slot 1. Without holding it, the first move would overwrite a record still
    // needed.
    T held = std::move(rows[start]);
    std::size_t at = start;
    while (from[at] != start) {
      const std::size_t next = from[at];
      rows[at] = std::move(rows[next]);
      from[at] = kPlaced;
      at = next;
    }
    rows[at] = std::move(held);
    from[at] = kPlaced;
  }
}

// The box read of `columns` (idx among them), its rows put in idx order:
// (idx, position) keys are sorted rather than the records, then each record
// is moved into place.
template <class T, class Take>
std::expected<std::vector<T>, CoreError> box_in_idx_order(const ProjectStore& store, LayerId layer,
                                                          const LayerBbox& bbox,
                                                          std::span<const SensorColumnAt> columns,
                                                          Take take) {
  std::vector<std::uint64_t> keys;
  auto rows = SensorRowCursor::collect<T>(
      store, layer,
      {.columns = columns, .order = SensorRowOrder::InBox, .extras = SensorExtrasRead::Text, .box = bbox},
      [&](SensorRow& row) {
        // Number in the upper half, position in the lower: idx 7 arriving third gives 7 << 32 | 2.
        // The size before the push is the position, so keys and rows stay in step only if this
        // runs once per collected row.
        keys.push_back(std::uint64_t{row.idx} << 32 | keys.size());
        return take(row);
      });
  if (!rows) return rows;
  std::sort(keys.begin(), keys.end());
  std::vector<std::uint32_t> from(keys.size());
  // The cast keeps the lower 32 bits, the position at which the row arrived.
  for (std::size_t i = 0; i < keys.size(); ++i) from[i] = static_cast<std::uint32_t>(keys[i]);
  keys = {};
  permute_in_place(*rows, from);
  return rows;
}

}  // namespace

std::expected<std::vector<SensorPointRecord>, CoreError> read_sensor_layer(
    const ProjectStore& store, LayerId layer, SensorExtras extras) {
  return SensorRowCursor::collect<SensorPointRecord>(
      store, layer, {.columns = kPointRow, .extras = extras_read(extras)}, take_point);
}

std::expected<std::vector<PointWithFile>, CoreError> read_sensor_layer_with_file(
    const ProjectStore& store, LayerId layer, SensorExtras extras) {
  return SensorRowCursor::collect<PointWithFile>(
      store, layer, {.columns = kPointRowWithFile, .extras = extras_read(extras)},
      take_point_with_file);
}

std::expected<std::vector<SensorPointRecord>, CoreError> read_sensor_points_in_bbox_by_idx(
    const ProjectStore& store, LayerId layer, const LayerBbox& bbox) {
  return box_in_idx_order<SensorPointRecord>(store, layer, bbox, kPointRowAndIdx, take_point);
}

std::expected<std::vector<PointWithFile>, CoreError> read_sensor_points_in_bbox_with_file_by_idx(
    const ProjectStore& store, LayerId layer, const LayerBbox& bbox) {
  return box_in_idx_order<PointWithFile>(store, layer, bbox, kPointRowWithFileAndIdx,
                                         take_point_with_file);
}

}  // namespace korv

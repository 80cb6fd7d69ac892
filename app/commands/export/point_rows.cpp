/*
 * Streams a layer's rows from a cursor to the visitor, moving each point out of the cursor's row
 * before the next step; a failed read ends the walk with its error, while a visitor answering
 * false ends it as a success.
 */
#include "app/commands/export/point_rows.hpp"

#include <utility>

#include "storage/sensor_rows.hpp"

namespace korv {

std::expected<void, CoreError> visit_indexed_points(
    const ProjectStore& store, LayerId layer, const ProjectStore::RowVisitor<IndexedPoint>& visit) {
  auto cursor = SensorRowCursor::open(store, layer,
                                      {.columns = kIndexedRow, .extras = SensorExtrasRead::Text});
  if (!cursor) return std::unexpected(std::move(cursor.error()));
  for (;;) {
    auto stepped = cursor->next();
    if (!stepped) return std::unexpected(std::move(stepped.error()));
    if (!*stepped) return {};
    SensorRow& row = cursor->row();
    if (!visit(IndexedPoint{row.idx, std::move(row.point)})) return {};
  }
}

}  // namespace korv

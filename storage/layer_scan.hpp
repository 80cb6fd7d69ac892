#pragma once

// The whole-layer reads of the analyses: every row of a sensor layer in idx
// order, by the layer's own key (layer_id, idx) rather than the R*Tree, so
// a row without its entry comes too. Extras are decoded only on request.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/core_error.hpp"
#include "core/sensor_layer_columns.hpp"
#include "core/sensor_point.hpp"
#include "storage/project_store.hpp"
#include "storage/sensor_points.hpp"

namespace korv {

// Whether a read decodes the rows' extras; with Skip every row has none.
enum class SensorExtras : bool { Skip, Read };

std::expected<std::vector<SensorPointRecord>, CoreError> read_sensor_layer(const ProjectStore& store,
                                                                           LayerId layer, SensorExtras extras);
std::expected<std::vector<PointWithFile>, CoreError> read_sensor_layer_with_file(const ProjectStore& store,
                                                                                 LayerId layer,
                                                                                 SensorExtras extras);

class ExtrasDecoder;

// Consecutive rows of a sensor layer in idx order, read apart from the
// inflating of their extras: each row's record without extras and its
// extras as stored, so a writer can decode them on threads of its own.
class StoredSensorRun {
 public:
  std::size_t size() const { return records_.size(); }
  bool empty() const { return records_.empty(); }
  // The row without its extras.
  const SensorPointRecord& record(std::size_t row) const { return records_[row]; }
  // The row's extras as the record reads decode them, refused with their text.
  std::expected<std::optional<std::string>, CoreError> extras(std::size_t row, ExtrasDecoder& decoder) const;

  void reserve(std::size_t rows);
  // `extras` none for NULL.
  void push(SensorPointRecord record, std::optional<std::span<const std::byte>> extras);
  // No rows, the storage kept for the next.
  void clear();

 private:
  std::vector<SensorPointRecord> records_;
  std::vector<std::byte> extras_;
  // Where each row's bytes end in extras_.
  std::vector<std::size_t> extras_end_;
  std::vector<bool> has_extras_;
};

// The rows of visit_sensor_points in runs of at most `rows_per_run`, each
// handed over once read, through SQLite's page cache rather than the memory
// map, so a layer of any size costs a few runs. The visitor keeps a run by
// swapping it for an emptied one of its own, whose storage the next run
// reuses. Every column but the extras is checked as there; a refused row
// ends the read with its error after the rows before it were handed over,
// since a refusal among their extras comes first. A visitor that answers
// false ends the read without an error.
using SensorRunVisitor = std::function<bool(StoredSensorRun& run)>;
std::expected<void, CoreError> visit_sensor_layer_runs(const ProjectStore& store, LayerId layer,
                                                       std::size_t rows_per_run, const SensorRunVisitor& visit);

// lat, lon and file_idx of every row, by file_idx then idx, read from the
// layer's small index of positions alone: where the rows are, for work that
// can start on them before the full rows are read. The full read stays the
// authority: a value of another type ends this one with an error of its own.
std::expected<SensorLayerColumns, CoreError> read_sensor_positions_by_file(const ProjectStore& store,
                                                                           LayerId layer);

// The whole-layer read, holding only the columns in `kept`. Every column is
// still read with its type check, so a value a full read refuses fails this
// one with the same text; extras are not read.
std::expected<SensorLayerColumns, CoreError> read_sensor_layer_columns(const ProjectStore& store, LayerId layer,
                                                                       const SensorColumnSet& kept);

}  // namespace korv

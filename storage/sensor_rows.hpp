#pragma once

// The one reader of a point layer's rows (sensor and leaks layers alike):
// a cursor over sensor_point in idx order, by file then idx, or as the
// R*Tree yields a box, holding the connection lock while it lives. Each
// reader names the columns it selects, where, and in which order they are
// checked; a value of another type is refused with the text that names its
// index and column ("invalid column type Text at index: 4, name: pitch"),
// so readers that select alike refuse alike.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/core_error.hpp"
#include "core/layer.hpp"
#include "core/sensor_point.hpp"
#include "storage/layers.hpp"
#include "storage/sensor_points.hpp"

namespace korv {

class ProjectStore;

enum class SensorField : std::uint8_t {
  Idx,
  FileIdx,
  Lat,
  Lon,
  TsMs,
  Altitude,
  AltTtf,
  Pitch,
  Roll,
  Heading,
  GroundSpeed,
  Value,
  Extras
};

// A selected column: its field and its index in the statement.
struct SensorColumnAt {
  SensorField field;
  int index;
};

enum class SensorRowOrder : std::uint8_t { ByIdx, ByFile, InBox };

// How the rows' extras are read: not at all (the column is selected as
// NULL, so the indexes after it stay), as the stored bytes with only their
// type checked, or decoded to their text.
enum class SensorExtrasRead : std::uint8_t { None, Stored, Text };

struct SensorRowRead {
  // The selected columns in the order their values are checked; an index
  // no column takes is selected as NULL.
  std::span<const SensorColumnAt> columns;
  SensorRowOrder order = SensorRowOrder::ByIdx;
  SensorExtrasRead extras = SensorExtrasRead::None;
  // Through SQLite's page cache rather than the memory map, for a read of a
  // whole layer that must not leave the file resident (sqlite::MapOff).
  bool page_cache = false;
  // InBox: the entries that overlap the box, edges included, and of them
  // at most `limit` rows (SQLite stops stepping the index there).
  LayerBbox box{};
  std::optional<std::size_t> limit;
};

// The selections of the store's reads. The indexed row: idx, then every
// field in the order of the record.
inline constexpr SensorColumnAt kIndexedRow[] = {
    {SensorField::Idx, 0},         {SensorField::Lat, 1},      {SensorField::Lon, 2},
    {SensorField::TsMs, 3},        {SensorField::Altitude, 4}, {SensorField::AltTtf, 5},
    {SensorField::Pitch, 6},       {SensorField::Roll, 7},     {SensorField::Heading, 8},
    {SensorField::GroundSpeed, 9}, {SensorField::Value, 10},   {SensorField::Extras, 11}};
// The point row: alt_ttf selected last (it came after the others), checked
// in the order of the record.
inline constexpr SensorColumnAt kPointRow[] = {
    {SensorField::Lat, 0},      {SensorField::Lon, 1},     {SensorField::TsMs, 2},
    {SensorField::Altitude, 3}, {SensorField::AltTtf, 10}, {SensorField::Pitch, 4},
    {SensorField::Roll, 5},     {SensorField::Heading, 6}, {SensorField::GroundSpeed, 7},
    {SensorField::Value, 8},    {SensorField::Extras, 9}};
// The same with file_idx before alt_ttf, checked after the extras.
inline constexpr SensorColumnAt kPointRowWithFile[] = {
    {SensorField::Lat, 0},      {SensorField::Lon, 1},     {SensorField::TsMs, 2},
    {SensorField::Altitude, 3}, {SensorField::AltTtf, 11}, {SensorField::Pitch, 4},
    {SensorField::Roll, 5},     {SensorField::Heading, 6}, {SensorField::GroundSpeed, 7},
    {SensorField::Value, 8},    {SensorField::Extras, 9},  {SensorField::FileIdx, 10}};

// One row as the cursor checked it; a field not selected keeps its default.
struct SensorRow {
  std::uint32_t idx = 0;
  std::uint32_t file_idx = 0;
  // The extras only with SensorExtrasRead::Text; a reader may move them out.
  SensorPointRecord point;
  // With SensorExtrasRead::Stored: the BLOB as stored, none for NULL; valid
  // until the next row.
  std::optional<std::span<const std::byte>> stored_extras;
};

class SensorRowCursor {
 public:
  static std::expected<SensorRowCursor, CoreError> open(const ProjectStore& store, LayerId layer,
                                                        const SensorRowRead& read);
  SensorRowCursor(SensorRowCursor&&) noexcept;
  SensorRowCursor& operator=(SensorRowCursor&&) noexcept;
  ~SensorRowCursor();

  // The layer's row count, for sizing a read before it starts.
  std::expected<std::size_t, CoreError> layer_rows();
  // Steps to the next row and checks it; false past the last. A refused
  // row ends the read. With stored extras, a column checked after them
  // refuses the row only once its extras decode: a full read of the same
  // row would have refused those first.
  std::expected<bool, CoreError> next();
  SensorRow& row();

  // Every row of `read`, each as `take` makes it from the checked row.
  template <class T, class Take>
  static std::expected<std::vector<T>, CoreError> collect(const ProjectStore& store, LayerId layer,
                                                          const SensorRowRead& read, Take&& take) {
    auto cursor = open(store, layer, read);
    if (!cursor) return std::unexpected(std::move(cursor.error()));
    std::vector<T> rows;
    for (;;) {
      auto stepped = cursor->next();
      if (!stepped) return std::unexpected(std::move(stepped.error()));
      if (!*stepped) return rows;
      rows.push_back(take(cursor->row()));
    }
  }

 private:
  struct State;
  explicit SensorRowCursor(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// A checked row's record, and its file, taken out of it.
inline SensorPointRecord take_point(SensorRow& row) { return std::move(row.point); }
inline PointWithFile take_point_with_file(SensorRow& row) {
  return {std::move(row.point), row.file_idx};
}

}  // namespace korv

#pragma once

// A sensor layer's rows held by a run that writes them out again (lateral
// correction, track segmentation): every column at its stored precision,
// and each row's extras still compressed, as stored, in one arena. Holding
// the stored bytes rather than the decoded text keeps a large layer small,
// and a row whose extras pass through unchanged is written without being
// encoded again.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <vector>

#include "core/core_error.hpp"
#include "core/layer.hpp"
#include "core/sensor_point.hpp"

namespace korv {

class ProjectStore;

struct CarriedSensorRows {
  std::vector<double> lat;
  std::vector<double> lon;
  // NULL as NaN: SQLite stores no NaN, so the two never meet.
  std::vector<double> altitude, alt_ttf, pitch, roll, heading, ground_speed, value;
  std::vector<std::int64_t> ts_ms;
  std::vector<bool> has_ts_ms;
  // Only in the by-file read.
  std::vector<std::uint32_t> file_idx;

  std::size_t size() const { return lat.size(); }
  bool empty() const { return lat.empty(); }
  // The row without its extras.
  SensorPointRecord record(std::size_t row) const;
  // The row's extras BLOB as stored; empty for NULL (an empty BLOB does not
  // decode, so the read refuses it).
  std::span<const std::byte> stored_extras(std::size_t row) const {
    return {extras_at_[row], extras_size_[row]};
  }

  void reserve(std::size_t rows, bool with_file);
  void push_extras(std::span<const std::byte> blob);
  // Rows whose extras are held; one more than size() when a read stopped
  // on a column after the extras.
  std::size_t extras_count() const { return extras_size_.size(); }
  // Frees the arena blocks that only rows before `row` use, for a writer
  // that has written them: a large layer's bytes then go as they are
  // written. Those rows' extras must not be asked for again.
  void release_extras_before(std::size_t row);

 private:
  // Fixed blocks, so the rows' pointers stay valid as the arena grows and a
  // large read never holds its bytes twice while growing.
  struct Block {
    std::unique_ptr<std::byte[]> bytes;
    std::size_t first_row = 0;
  };
  std::vector<Block> blocks_;
  std::size_t released_blocks_ = 0;
  std::size_t block_left_ = 0;
  std::byte* block_next_ = nullptr;
  std::vector<const std::byte*> extras_at_;
  std::vector<std::uint32_t> extras_size_;
};

enum class CarriedOrder : bool { ByIdx, ByFile };

// Every row of the layer by idx, or by file_idx then idx (with file_idx
// kept). Each row's types are checked and its extras decoded once, as the
// full-record reads do, so a value those refuse fails here with the same
// text; the decoded text itself is dropped.
std::expected<CarriedSensorRows, CoreError> read_carried_sensor_rows(const ProjectStore& store,
                                                                     LayerId layer, CarriedOrder order);

}  // namespace korv

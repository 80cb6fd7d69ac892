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
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/core_error.hpp"
#include "core/layer.hpp"
#include "core/sensor_point.hpp"

struct ZSTD_DCtx_s;

namespace korv {

class ProjectStore;

// The decoded extras of a run of consecutive rows, compressed together:
// rows of one log share most of their keys and values, which a frame per
// row cannot use.
struct ExtrasTextBlock {
  std::size_t first_row = 0;
  std::vector<std::byte> compressed;  // the texts back to back, one frame
  std::size_t text_bytes = 0;
  std::vector<std::uint32_t> ends;  // each row's end in the texts
  std::vector<bool> present;        // false where the row's extras are NULL
};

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

  // Of a read that holds the extras as text: the block of row `row`'s text.
  static constexpr std::size_t kTextBlockRows = 4096;
  const ExtrasTextBlock& text_block(std::size_t row) const { return text_blocks_[row / kTextBlockRows]; }
  std::size_t text_blocks() const { return text_blocks_.size(); }
  void put_text_block(ExtrasTextBlock block);
  // Frees the text blocks that hold only rows before `row`, as
  // release_extras_before does the stored bytes.
  void release_texts_before(std::size_t row);
  // The stored bytes of every row, once their text is held.
  void drop_stored_extras();

 private:
  std::vector<ExtrasTextBlock> text_blocks_;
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

// How a read holds the rows' extras: as stored, for a writer that passes
// them on unchanged, or as their decoded text, in blocks, for one that
// writes them changed (the stored bytes then go as the text is taken).
enum class CarriedExtras : bool { Stored, Text };

// Every row of the layer by idx, or by file_idx then idx (with file_idx
// kept). Each row's types are checked and its extras decoded once, as the
// full-record reads do, so a value those refuse fails here with the same
// text; the decoded text is dropped, or held with Text.
std::expected<CarriedSensorRows, CoreError> read_carried_sensor_rows(const ProjectStore& store, LayerId layer,
                                                                     CarriedOrder order,
                                                                     CarriedExtras extras = CarriedExtras::Stored);

// The decoded extras of a Text read, a block at a time: a reader of its own
// on each thread that reads them.
class CarriedTextReader {
 public:
  explicit CarriedTextReader(const CarriedSensorRows& rows);
  ~CarriedTextReader();
  CarriedTextReader(const CarriedTextReader&) = delete;
  CarriedTextReader& operator=(const CarriedTextReader&) = delete;

  // Row `row`'s extras text, none for NULL; the view holds until a row of
  // another block is read.
  std::expected<std::optional<std::string_view>, CoreError> text(std::size_t row);

 private:
  const CarriedSensorRows& rows_;
  std::size_t block_ = static_cast<std::size_t>(-1);
  std::string texts_;
  ZSTD_DCtx_s* context_ = nullptr;
};

}  // namespace korv

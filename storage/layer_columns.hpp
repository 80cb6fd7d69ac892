#pragma once

// The whole-layer read of the analyses and of the runs that write a layer
// out again: every row of a sensor layer by idx, or by file_idx then idx,
// by the layer's own key (layer_id, idx) rather than the R*Tree, so a row
// without its entry comes too, through SQLite's page cache.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/core_error.hpp"
#include "core/layer.hpp"
#include "core/sensor_layer_columns.hpp"
#include "storage/sensor_rows.hpp"

struct ZSTD_DCtx_s;

namespace korv {

class ProjectStore;

// Holds only the columns in `kept` (file_idx selected only when kept), yet
// reads and checks every column, so a value the record reads refuse fails
// this one with the same text. The extras, when asked for, are held as
// stored or as their text (the stored bytes then go as the text is taken);
// every row's are decoded once, as the record reads decode them, and a
// refusal among them is the first refused row's, as in a read in order.
// `order` is ByIdx or ByFile.
std::expected<SensorLayerColumns, CoreError> read_sensor_layer_columns(
    const ProjectStore& store, LayerId layer, const SensorColumnSet& kept,
    SensorRowOrder order = SensorRowOrder::ByIdx, SensorExtrasRead extras = SensorExtrasRead::None);

// The decoded extras of a read that holds them as text, a block at a time:
// a reader of its own on each thread that reads them.
class HeldTextReader {
 public:
  explicit HeldTextReader(const HeldExtras& extras);
  ~HeldTextReader();
  HeldTextReader(const HeldTextReader&) = delete;
  HeldTextReader& operator=(const HeldTextReader&) = delete;

  // Row `row`'s extras text, none for NULL; the view holds until a row of
  // another block is read.
  std::expected<std::optional<std::string_view>, CoreError> text(std::size_t row);

 private:
  const HeldExtras& extras_;
  std::size_t block_ = static_cast<std::size_t>(-1);
  std::string texts_;
  ZSTD_DCtx_s* context_ = nullptr;
};

}  // namespace korv

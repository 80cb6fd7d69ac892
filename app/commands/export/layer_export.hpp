#pragma once

// layer_export: one layer of the open project written to the file the user
// chose, as CSV or KML. The chosen file is replaced only by a finished
// export; a refusal or a failure leaves it as it was.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/bus.hpp"
#include "app/state.hpp"
#include "core/app_error.hpp"
#include "core/decode_declare.hpp"
#include "core/layer.hpp"

namespace korv {

struct LayerExportResult {
  std::uint64_t rows_written = 0;
};

inline auto describe(decode::Tag<LayerExportResult>) {
  return decode::strict_record("LayerExportResult",
                               decode::field("rowsWritten", &LayerExportResult::rows_written));
}

// The format words each kind accepts, in list order.
std::span<const std::string_view> supported_export_formats(LayerKind kind);

// Holds the project lock from before the layer is read until the file is
// in place, so exports run one at a time. The format is compared after
// lowering its ASCII capitals, nothing else. Answers the rows written.
std::expected<std::uint64_t, AppError> layer_export_job(AppState& state, LayerId layer,
                                                        std::string_view format,
                                                        const std::string& output_path);

// layer_export.
std::vector<CommandRow> layer_export_command_rows();

}  // namespace korv

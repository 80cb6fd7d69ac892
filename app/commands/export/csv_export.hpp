#pragma once

// The CSV files of sensor, wind, plume and leak layers: UTF-8 without a
// byte-order mark, comma separated, LF after every record, a field quoted
// only when it holds a comma, a double quote, a CR or an LF (inner quotes
// doubled). The header is always written.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app/commands/export/export_output.hpp"
#include "core/app_error.hpp"
#include "core/layer.hpp"
#include "storage/project_store.hpp"

namespace korv {

// One row of a leak layer's file.
struct LeakCsvRow {
  double lat = 0.0;
  double lon = 0.0;
  std::optional<double> value;
};

// Appends one field, quoted where needed; the caller places the commas.
void append_csv_field(std::string& out, std::string_view text);

// Each reads the layer's rows through the store's streaming read and writes
// the header and one record per row; answers the number of records.
// Failures: a store error by app_error_from_storage, a failed write as
// Format holding the Io variant of IngestError.
std::expected<std::uint64_t, AppError> write_sensor_csv(ExportOutput& output,
                                                        const ProjectStore& store, LayerId layer);
std::expected<std::uint64_t, AppError> write_wind_csv(ExportOutput& output,
                                                      const ProjectStore& store, LayerId layer);
std::expected<std::uint64_t, AppError> write_plumes_csv(ExportOutput& output,
                                                        const ProjectStore& store, LayerId layer);
std::expected<std::uint64_t, AppError> write_leaks_csv(ExportOutput& output,
                                                       const ProjectStore& store, LayerId layer);

}  // namespace korv

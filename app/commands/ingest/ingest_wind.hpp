#pragma once

// Wind CSV ingest: one or more tripod files into one wind layer, each file
// in its own transaction, or all of them averaged to one sample; rows can be
// clipped to a time window and moved to one place.

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "app/bus.hpp"
#include "app/shell.hpp"
#include "app/state.hpp"
#include "core/app_error.hpp"
#include "core/layer.hpp"
#include "ingest/wind_ingest.hpp"

namespace korv {

// The blocking job. Tiles are dropped on success, and also on a failure
// after at least one file was committed, so committed rows show.
std::expected<WindIngestResult, AppError> ingest_csv_wind_job(std::shared_ptr<Shell> app,
                                                              std::shared_ptr<AppState> state,
                                                              LayerId layer,
                                                              const std::vector<std::string>& paths,
                                                              const std::string& template_name,
                                                              const WindIngestOptions& options);

// ingest_csv_wind {layerId, paths, templateName, options}.
std::vector<CommandRow> ingest_wind_command_rows();

}  // namespace korv

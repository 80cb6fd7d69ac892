#pragma once

// The KML and KMZ boundary import: one file into one boundaries layer, one
// feature per polygon placemark, all in one transaction.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "app/bus.hpp"
#include "app/jobs.hpp"
#include "app/shell.hpp"
#include "app/state.hpp"
#include "core/app_error.hpp"
#include "core/core_error.hpp"
#include "core/layer.hpp"
#include "ingest/ingest_result.hpp"
#include "ingest/kmz_reader.hpp"
#include "storage/ingest_sink.hpp"
#include "storage/layer_row.hpp"

namespace korv {

// The file is read and parsed before any lock is taken; the progress job
// reports only its start and its end.
std::expected<IngestResult, AppError> kml_import_job(std::shared_ptr<Shell> app, AppState& state,
                                                     LayerId layer, const std::string& path,
                                                     std::uint64_t kmz_member_cap = kKmzMemberCap);

// Pushes each feature; the cancel flag is read before each one, so an empty
// list never looks at it. A sink error is returned unchanged.
std::expected<void, CoreError> write_boundary_features(const std::vector<BoundaryFeature>& features,
                                                       const ProgressGuard& guard, IngestSink& sink);

// kml_import {layerId, path}.
std::vector<CommandRow> kml_import_command_rows();

}  // namespace korv

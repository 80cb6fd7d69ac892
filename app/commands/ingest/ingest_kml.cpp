/*
 * Imports one KML or KMZ file into a boundaries layer as a blocking job. The command reads its
 * arguments on the bus and hands the work to the blocking pool; the job parses the file with no
 * lock held, then takes the project lock for the layer check and a single transaction. Layer tiles
 * are dropped only after a successful import and once the lock is gone. The progress guard is
 * passed down for its cancel flag and is ended last, according to the outcome.
 */
#include "app/commands/ingest/ingest_kml.hpp"

#include <utility>

#include "app/bus_args.hpp"
#include "app/commands/ingest/ingest_steps.hpp"
#include "ingest/ingest_app_error.hpp"
#include "ingest/kml_features.hpp"
#include "storage/project_store.hpp"

namespace korv {
namespace {

std::vector<std::string> warning_texts(const std::vector<IgnoredGeometry>& ignored) {
  std::vector<std::string> warnings;
  warnings.reserve(ignored.size());
  for (const auto& geometry : ignored) warnings.push_back(ignored_warning(geometry));
  return warnings;
}

// A cancel skips the extra storage wrapping, so that it is not buried inside another error; any
// other sink error is wrapped once as a storage error before it is mapped.
AppError app_error_from_write(CoreError error) {
  if (error.is<CoreError::Cancelled>()) return app_error_from_storage(std::move(error));
  return app_error_from_storage(CoreError::storage(std::move(error)));
}

// The transaction: the source_file row, every feature, the row count.
std::expected<InsertedFile, AppError> write_features(const ProjectStore& store, LayerId layer,
                                                     const std::string& path,
                                                     const std::string& display_name,
                                                     const std::vector<BoundaryFeature>& features,
                                                     const ProgressGuard& guard) {
  auto record = store.get_layer(layer);
  if (!record) return std::unexpected(app_error_from_storage(std::move(record.error())));
  // The two empty fields are the template name and the stored mapping, which a KML file does not
  // have.
  NewSourceFile file{path, display_name, layer, std::nullopt, std::nullopt};
  auto write = SourceFileWrite::begin(store, file, record->kind);
  if (!write) return std::unexpected(app_error_from_storage(std::move(write.error())));
  // The features and the file row share one write, so an error or a cancel returns before commit()
  // is reached, however many features were already pushed.
  if (auto written = write_boundary_features(features, guard, write->sink()); !written) {
    return std::unexpected(app_error_from_write(std::move(written.error())));
  }
  auto inserted = std::move(*write).commit();
  if (!inserted) return std::unexpected(app_error_from_storage(std::move(inserted.error())));
  return std::move(*inserted);
}

// Everything between started and done; the locks are released on return.
std::expected<InsertedFile, AppError> import_into_project(AppState& state, LayerId layer,
                                                          const std::string& path,
                                                          const std::string& display_name,
                                                          const std::vector<BoundaryFeature>& features,
                                                          const ProgressGuard& guard) {
  // The lock lives in this local, and the store reference below is borrowed from it, so neither
  // may be passed out of this function.
  auto project = lock_open_project(state);
  if (!project) return std::unexpected(std::move(project.error()));
  const ProjectStore& store = project->store();
  auto record = store.get_layer(layer);
  if (!record) return std::unexpected(app_error_from_storage(std::move(record.error())));
  // The kind is tested before a write is begun, so a wrong layer is refused with nothing written.
  if (record->kind != LayerKind::Boundaries) {
    return std::unexpected(AppError::internal("KML/KMZ ingest requires a BOUNDARIES layer"));
  }
  return write_features(store, layer, path, display_name, features, guard);
}

std::expected<IngestResult, AppError> run_import(AppState& state, LayerId layer, const std::string& path,
                                                 const std::string& display_name,
                                                 std::uint64_t kmz_member_cap, const ProgressGuard& guard) {
  // Parsing comes first because it needs no project: a faulty file fails here without the lock
  // ever being taken.
  auto read = read_kml_features(path, kmz_member_cap);
  if (!read) return std::unexpected(app_error_from_ingest(std::move(read.error())));
  auto warnings = warning_texts(read->ignored);
  auto inserted = import_into_project(state, layer, path, display_name, read->features, guard);
  if (!inserted) return std::unexpected(std::move(inserted.error()));
  tile_cache_invalidate_layer(state, layer);
  return IngestResult{layer, inserted->file_idx, inserted->row_count, std::move(warnings)};
}

Reply kml_import_command(CommandCall& call) {
  auto state = call.state<AppState>("state");
  if (!state) return std::move(state.error());
  auto layer = read_arg<LayerId>(call, "layerId");
  if (!layer) return std::move(layer.error());
  auto path = read_arg<std::string>(call, "path");
  if (!path) return std::move(path.error());
  // The job runs on a pool thread, so everything is captured by value; kml_import_job takes a
  // plain AppState reference, and the captured pointer keeps that object alive during the call.
  auto job = call.runtime().blocking.spawn([app = call.app(), state = *state, layer = *layer,
                                            path = std::move(*path)]() {
    return kml_import_job(app, *state, layer, path);
  });
  return result_reply(await_job(std::move(job)));
}

}  // namespace

std::expected<void, CoreError> write_boundary_features(const std::vector<BoundaryFeature>& features,
                                                       const ProgressGuard& guard, IngestSink& sink) {
  // With three features and a cancel during the second push, the third is not pushed and Cancelled
  // is returned. A cancel during the last push is no longer seen here, and the caller goes on to
  // commit.
  for (const auto& feature : features) {
    if (guard.cancelled()) return std::unexpected(CoreError::cancelled());
    if (auto pushed = sink.push_row(LayerRow{feature}); !pushed) return pushed;
  }
  return {};
}

std::expected<IngestResult, AppError> kml_import_job(std::shared_ptr<Shell> app, AppState& state,
                                                     LayerId layer, const std::string& path,
                                                     std::uint64_t kmz_member_cap) {
  std::string display_name = file_display_name(path);
  ProgressGuard guard = start_progress_job(std::move(app), state.jobs, "Importing " + display_name,
                                           std::nullopt);
  auto outcome = run_import(state, layer, path, display_name, kmz_member_cap, guard);
  // Both branches move the guard away, so it is ended exactly once and must not be used below
  // them. The outcome itself is returned unchanged, whichever way the job ended.
  if (outcome) {
    finish_progress_job_ok(std::move(guard));
  } else {
    finish_failed_job(std::move(guard), outcome.error());
  }
  return outcome;
}

std::vector<CommandRow> kml_import_command_rows() {
  return {{"kml_import", CommandMode::Async, &kml_import_command}};
}

}  // namespace korv

/*
 * Carries an analysis from reading its inputs to a stored result layer without holding the project
 * lock while it computes. The read phase takes the lock and a stamp of the project's change count;
 * the write phase takes the lock again and refuses if that count has moved. Only under that second
 * lock is a result layer created and filled by the caller's row writer. Two hooks, kept in one
 * process-wide slot, let a test act before the run and between the phases.
 */
#include "app/commands/analysis/analysis.hpp"

#include "core/utf8.hpp"

namespace korv {
namespace {

// Null until a guard installs something. The slot is atomic because a hook can be loaded on a job
// thread while another thread swaps it.
std::atomic<std::shared_ptr<const AnalysisSeams>>& installed_seams() {
  static std::atomic<std::shared_ptr<const AnalysisSeams>> seams;
  return seams;
}

}  // namespace

// The exchange installs the new seams and takes the old ones in one step. Nested guards must end
// in reverse order, since each one puts back what it found when it was made.
ScopedAnalysisSeams::ScopedAnalysisSeams(AnalysisSeams seams)
    : previous_(installed_seams().exchange(std::make_shared<const AnalysisSeams>(std::move(seams)))) {}

ScopedAnalysisSeams::~ScopedAnalysisSeams() { installed_seams().store(previous_); }

void analysis_seam_before_run(AppState& state, const std::string& job_id) {
  // The loaded pointer shares ownership, so the callback stays alive while it runs even if its
  // guard ends meanwhile.
  const auto seams = installed_seams().load();
  if (seams && seams->before_run) seams->before_run(state, job_id);
}

void analysis_seam_between_phases(AppState& state) {
  const auto seams = installed_seams().load();
  if (seams && seams->between_phases) seams->between_phases(state);
}

std::expected<ReadPhase, AppError> begin_read_phase(AppState& state) {
  auto project = lock_open_project(state);
  if (!project) return std::unexpected(std::move(project.error()));
  // Installs and removals bump the count under this lock, so it names the
  // project held here.
  const ProjectStamp stamp{state.project_changes.load()};
  return ReadPhase{std::move(*project), stamp};
}

std::expected<LayerRecord, AppError> sensor_source_layer(const ProjectStore& store, LayerId source,
                                                         std::string_view analysis) {
  auto layer = store.get_layer(source);
  if (!layer) return std::unexpected(app_error_from_storage(std::move(layer.error())));
  if (layer->kind != LayerKind::Sensor) {
    return std::unexpected(AppError::internal(std::string(analysis) + ": source layer " +
                                              std::to_string(source.value) + " must be a SENSOR layer (got " +
                                              std::string(debug_name(layer->kind)) + ")"));
  }
  return std::move(*layer);
}

std::expected<OpenProjectGuard, AppError> begin_write_phase(AppState& state,
                                                            std::string_view analysis,
                                                            ProjectStamp read) {
  // The hook runs before the lock is taken, because a test that closes or replaces the project
  // here needs that same lock.
  analysis_seam_between_phases(state);
  auto project = lock_open_project(state);
  if (!project) return std::unexpected(std::move(project.error()));
  // Compared under the lock, so the project cannot be swapped between this test and the write. A
  // run stamped 4 whose project is closed and reopened finds 6 and stops, although a project is
  // open.
  if (ProjectStamp{state.project_changes.load()} != read) {
    return std::unexpected(
        AppError::internal(std::string(analysis) + ": the project changed while the analysis ran"));
  }
  return std::move(*project);
}

std::expected<WrittenLayer, AppError> write_result_layer(const ProjectStore& store,
                                                         const ResultLayer& layer,
                                                         const ResultRowWriter& write_rows) {
  auto id = store.create_layer(layer.name, layer.kind);
  if (!id) return std::unexpected(app_error_from_storage(std::move(id.error())));
  auto record = store.get_layer(*id);
  if (!record) return std::unexpected(app_error_from_storage(std::move(record.error())));
  const NewSourceFile file{layer.source_path, layer.display_name, *id, std::nullopt, std::nullopt};
  auto write = SourceFileWrite::begin(store, file, record->kind);
  if (!write) return std::unexpected(app_error_from_storage(std::move(write.error())));
  // The written points are not wanted back: their mirror would hold the layer again.
  write->sink().skip_mirror();
  write->sink().mark_new_layer();
  // Leaving on an error drops the write, which rolls the transaction back.
  if (auto written = write_rows(write->sink()); !written) return std::unexpected(written.error());
  auto committed = std::move(*write).commit();
  if (!committed) return std::unexpected(app_error_from_storage(std::move(committed.error())));
  return WrittenLayer{*id, committed->row_count};
}

std::string output_layer_name(const std::optional<std::string>& requested,
                              std::string default_name) {
  if (!requested) return default_name;
  // Only the ends are cut: "  North field " becomes "North field", while "   " trims to nothing
  // and gives the default.
  const std::string_view trimmed = trim_white_space(*requested);
  if (trimmed.empty()) return default_name;
  return std::string(trimmed);
}

}  // namespace korv

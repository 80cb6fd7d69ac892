#pragma once

// The frame every analysis shares, from the command down to its result layer.
//
//   job:   run_analysis_job(app, state, {label, total}, run) around a run
//          operation: "started", the cancel flag tested before and after the
//          run (never during it), "done", then the outcome.
//   run:   a plain function (AppState&, args) -> expected<Result, AppError>,
//          also called directly by the assistant server, without a job:
//            auto read = begin_read_phase(state);      // lock, stamp, inputs
//            ... copy the inputs out, release read ...
//            ... compute with no lock held ...
//            auto project = begin_write_phase(state, "<analysis>", stamp);
//            write_result_layer(project->store(), {name, kind, path, display}, writer);
//
// Each analysis names itself in its errors by its own prefix: "lateral
// correction", "leak detection", "track segmentation", "wind estimation",
// "plume".

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "app/jobs.hpp"
#include "app/shell.hpp"
#include "app/state.hpp"
#include "core/app_error.hpp"
#include "core/layer.hpp"
#include "core/sensor_point.hpp"
#include "storage/ingest_sink.hpp"
#include "storage/project_store.hpp"

namespace korv {

// ---- test seams ---------------------------------------------------------

// Points inside every analysis where a test acts: sets a cancel flag,
// closes or replaces the project. Empty (and skipped) in the product.
struct AnalysisSeams {
  // In the job, after "started" and before the cancel flag is first tested.
  std::function<void(AppState&, const std::string& job_id)> before_run;
  // In a writing run, once its inputs are read and computed, before the
  // write phase takes the project.
  std::function<void(AppState&)> between_phases;
};

// Puts `seams` in place until the guard ends, then the previous ones.
class ScopedAnalysisSeams {
 public:
  explicit ScopedAnalysisSeams(AnalysisSeams seams);
  ~ScopedAnalysisSeams();
  ScopedAnalysisSeams(const ScopedAnalysisSeams&) = delete;
  ScopedAnalysisSeams& operator=(const ScopedAnalysisSeams&) = delete;

 private:
  std::shared_ptr<const AnalysisSeams> previous_;
};

void analysis_seam_before_run(AppState& state, const std::string& job_id);
void analysis_seam_between_phases(AppState& state);

// ---- the job --------------------------------------------------------------

struct AnalysisJobSpec {
  std::string label;  // "Running lateral correction…"
  std::optional<std::uint64_t> total;
};

// The one job of the analysis commands. The run is never interrupted: a
// cancel seen after it answers Cancelled, and a layer it committed stays.
// "done" is sent before this returns, so before the command's answer.
template <class Run>
auto run_analysis_job(std::shared_ptr<Shell> app, AppState& state, const AnalysisJobSpec& spec,
                      Run run) -> std::invoke_result_t<Run&, AppState&> {
  ProgressGuard guard = start_progress_job(std::move(app), state.jobs, spec.label, spec.total);
  analysis_seam_before_run(state, guard.job_id());
  return run_cancellable_job(std::move(guard), [&](ProgressGuard&) { return run(state); });
}

// ---- the two phases of a run ------------------------------------------------

// Which installed project a run read from: AppState counts every install and
// removal, so a project closed and opened again (even the same folder) is
// another one.
struct ProjectStamp {
  std::uint64_t changes = 0;
  friend bool operator==(const ProjectStamp&, const ProjectStamp&) = default;
};

// The read phase's hold on the open project; the stamp is taken under it.
struct ReadPhase {
  OpenProjectGuard project;
  ProjectStamp stamp;
  const ProjectStore& store() const { return project.store(); }
};

// NoActiveProject when no project is open.
std::expected<ReadPhase, AppError> begin_read_phase(AppState& state);

// The source layer of a run that reads sensor rows: the store's error
// converted, or Internal "{analysis}: source layer {id} must be a SENSOR
// layer (got {Kind})" for a layer of another kind.
std::expected<LayerRecord, AppError> sensor_source_layer(const ProjectStore& store, LayerId source,
                                                         std::string_view analysis);

// The project again for writing, checked under the lock before anything is
// created: NoActiveProject when none is open now; Internal "{analysis}: the
// project changed while the analysis ran" when it is not the one of `read`.
// Every writing run goes through here.
std::expected<OpenProjectGuard, AppError> begin_write_phase(AppState& state,
                                                            std::string_view analysis,
                                                            ProjectStamp read);

// The sensor layer a run reads: its name and every row in idx order.
struct SensorSource {
  std::string layer_name;
  std::vector<SensorPointRecord> rows;
};

// ---- the result layer -------------------------------------------------------

struct ResultLayer {
  std::string_view name;  // after output_layer_name
  LayerKind kind = LayerKind::Sensor;
  std::string_view source_path;   // "<algorithm:lateral_correction>"
  std::string_view display_name;  // "lateral-correction (5 rows)"
};

struct WrittenLayer {
  LayerId id{0};
  std::uint32_t row_count = 0;
};

// Hands every result row to the sink, in order, and stops at the first error.
using ResultRowWriter = std::function<std::expected<void, AppError>(IngestSink&)>;

// The layer row is created and committed on its own (a name conflict of its
// kind ends the write there); its one source_file row, the rows and the row
// count follow in one transaction. A failure inside that transaction rolls
// it back and leaves the new layer empty under its name.
std::expected<WrittenLayer, AppError> write_result_layer(const ProjectStore& store,
                                                         const ResultLayer& layer,
                                                         const ResultRowWriter& write_rows);

// The requested name trimmed of Unicode white space at both ends; the
// default when it is absent, empty or blank.
std::string output_layer_name(const std::optional<std::string>& requested,
                              std::string default_name);

}  // namespace korv

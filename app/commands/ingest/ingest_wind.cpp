/*
 * Ingests a set of wind CSV files into one wind layer, either file by file or averaged into a
 * single row. Both ways share a job record that carries the inputs, the guard, the count of
 * clipped rows and whether anything was committed. The project lock is held from the layer check
 * through the last file, reading included. Tiles are dropped afterwards if any commit took place,
 * even when a later file failed, and then the progress job is ended.
 */
#include "app/commands/ingest/ingest_wind.hpp"

#include <utility>
#include <variant>

#include "app/bus_args.hpp"
#include "app/commands/ingest/ingest_steps.hpp"
#include "app/jobs.hpp"
#include "ingest/ingest_app_error.hpp"
#include "ingest/ingest_result.hpp"
#include "ingest/template_csv_reader.hpp"
#include "storage/ingest_sink.hpp"
#include "storage/project_store.hpp"

namespace korv {
namespace {

// Shared by all steps of one run. The reference members point at the arguments and locals of
// ingest_csv_wind_job, so a WindJob must not outlive that call. The two plain members add up over
// all files and are not reset between them.
struct WindJob {
  LayerId layer;
  const std::vector<std::string>& paths;
  const Template& tmpl;
  const WindIngestOptions& options;
  ProgressGuard& guard;
  std::uint32_t clipped = 0;
  bool committed_any = false;
};

// One file's rows into the open write; the cancel flag after every row read.
std::expected<void, IngestError> write_file_rows(WindJob& job, TemplateCsvReader& reader, IngestSink& sink) {
  std::uint64_t counter = 0;
  for (;;) {
    auto row = next_template_row(reader);
    // The end of the file is tested before the cancel flag, so a file read to its end is still
    // committed; the flag in turn comes before a row error, so a cancel wins over a bad row.
    if (row && *row == nullptr) return {};
    if (job.guard.cancelled()) return std::unexpected(IngestError::core(CoreError::cancelled()));
    if (!row) return std::unexpected(std::move(row.error()));
    if (const auto* wind = std::get_if<WindSampleRecord>(*row)) {
      // The clip looks at the time as recorded in the file, before move() is applied. A clipped
      // row skips the counter below: of five rows with two clipped, progress counts up to 3.
      if (job.options.clips_out(wind->ts_ms)) {
        ++job.clipped;
        continue;
      }
      // The row is only readable through a const pointer, so the changes from move() go into a
      // copy.
      WindSampleRecord placed = *wind;
      job.options.move(placed);
      if (auto pushed = push_wind_row(std::move(placed), sink); !pushed) return pushed;
    } else if (auto pushed = sink.push_row(**row); !pushed) {
      return std::unexpected(IngestError::core(std::move(pushed.error())));
    }
    // The counter restarts with each file while the last reported count is the job's.
    report_progress(job.guard, ReportRule::IngestRows, ++counter);
  }
}

// Writes one file in its own transaction and returns its row count. The reader is opened before
// the write is begun, so a file that cannot be opened leaves no write behind.
std::expected<std::uint32_t, AppError> ingest_one_file(WindJob& job, const ProjectStore& store,
                                                       const std::string& path) {
  const std::string source_path = source_path_text(path);
  const std::string display_name = file_display_name(path);
  auto reader = open_template_csv(path, job.tmpl);
  if (!reader) return std::unexpected(app_error_from_ingest(std::move(reader.error())));
  auto layer = store.get_layer(job.layer);
  if (!layer) return std::unexpected(app_error_from_storage(std::move(layer.error())));
  const NewSourceFile file{source_path, display_name, job.layer, job.tmpl.name, std::nullopt};
  auto write = SourceFileWrite::begin(store, file, layer->kind);
  if (!write) return std::unexpected(app_error_from_storage(std::move(write.error())));
  if (auto rows = write_file_rows(job, *reader, write->sink()); !rows) {
    return std::unexpected(app_error_from_row_loop(std::move(rows.error())));
  }
  auto inserted = std::move(*write).commit();
  if (!inserted) return std::unexpected(app_error_from_storage(std::move(inserted.error())));
  // Set right after the commit, so that a failure in a later file still makes the job drop the
  // layer's tiles.
  job.committed_any = true;
  return inserted->row_count;
}

// There is no transaction around the loop. If the third of three files fails, the first two stay
// in the project, but the caller gets the error and no counts.
std::expected<WindIngestResult, AppError> ingest_per_file(WindJob& job, const ProjectStore& store) {
  std::uint32_t rows = 0;
  for (const std::string& path : job.paths) {
    auto written = ingest_one_file(job, store, path);
    if (!written) return std::unexpected(std::move(written.error()));
    rows += *written;
  }
  // Each path was committed by the time this is reached, so the file count is the number of paths.
  return WindIngestResult{job.layer, static_cast<std::uint32_t>(job.paths.size()), rows, job.clipped, false};
}

// All rows of all files into one accumulator; nothing is written meanwhile.
std::expected<void, AppError> accumulate_file(WindJob& job, const std::string& path,
                                              WindAccumulator& accumulator) {
  auto reader = open_template_csv(path, job.tmpl);
  if (!reader) return std::unexpected(app_error_from_ingest(std::move(reader.error())));
  for (;;) {
    auto row = next_template_row(*reader);
    if (row && *row == nullptr) return {};
    // Built directly as an AppError because these rows do not pass through
    // app_error_from_row_loop.
    if (job.guard.cancelled()) return std::unexpected(AppError{AppError::Cancelled{}});
    if (!row) return std::unexpected(app_error_from_ingest(std::move(row.error())));
    const auto* wind = std::get_if<WindSampleRecord>(*row);
    // Averaging uses wind samples only; rows of another type are left out, whereas the per-file
    // way writes them.
    if (wind == nullptr) continue;
    if (job.options.clips_out(wind->ts_ms)) {
      // Clipped rows are tested on their recorded time here too and add nothing to the average.
      ++job.clipped;
    } else {
      accumulator.add(*wind);
    }
  }
}

std::expected<WindIngestResult, AppError> ingest_averaged(WindJob& job, const ProjectStore& store) {
  WindAccumulator accumulator;
  for (const std::string& path : job.paths) {
    // Checked before each file is opened, so a cancel between files does not open the next one.
    if (job.guard.cancelled()) return std::unexpected(AppError{AppError::Cancelled{}});
    if (auto read = accumulate_file(job, path, accumulator); !read) return std::unexpected(std::move(read.error()));
  }
  auto sample = accumulator.finish();
  // No sample comes out when the files hold no wind rows or all of them were clipped; the job
  // fails and nothing is written.
  if (!sample) return std::unexpected(no_wind_rows_error());
  // The options move the finished average once, not each row that went into it.
  job.options.move(*sample);
  // front() needs at least one path, which ingest_csv_wind_job ensures by refusing an empty list.
  // The stored file takes its source path from this first one.
  const std::string& first = job.paths.front();
  const std::string source_path = source_path_text(first);
  const std::string display_name = averaged_display_name(job.paths.size(), file_display_name(first));
  const NewSourceFile file{source_path, display_name, job.layer, job.tmpl.name, std::nullopt};
  auto inserted = store.insert_single_row_file(file, std::move(*sample));
  if (!inserted) return std::unexpected(app_error_from_storage(std::move(inserted.error())));
  job.committed_any = true;
  report_progress(job.guard, ReportRule::WindIngest, 1);
  // The file count is 1 because one averaged file is stored: four input files still give 1 here,
  // with the last field set to true to mark the average.
  return WindIngestResult{job.layer, 1, inserted->row_count, job.clipped, true};
}

// Steps under the project lock, which is released on return.
std::expected<WindIngestResult, AppError> ingest_into_project(AppState& state, WindJob& job) {
  auto project = lock_open_project(state);
  if (!project) return std::unexpected(std::move(project.error()));
  const ProjectStore& store = project->store();
  auto layer = store.get_layer(job.layer);
  if (!layer) return std::unexpected(app_error_from_storage(std::move(layer.error())));
  // Tested before the template, so a layer of the wrong kind gets this message even if the
  // template fits that kind.
  if (layer->kind != LayerKind::Wind) {
    return std::unexpected(AppError::internal("ingest_csv_wind requires a WIND layer; got " +
                                              std::string(debug_name(layer->kind))));
  }
  if (auto mismatch = template_kind_mismatch(job.tmpl, layer->kind)) return std::unexpected(std::move(*mismatch));
  return job.options.average_single ? ingest_averaged(job, store) : ingest_per_file(job, store);
}

// Three paths with averaging give "Ingesting wind (3 files, averaged)".
std::string progress_label(std::size_t path_count, bool averaged) {
  return "Ingesting wind (" + std::to_string(path_count) + (averaged ? " files, averaged)" : " files)");
}

Reply ingest_csv_wind_command(CommandCall& call) {
  auto state = call.state<AppState>("state");
  if (!state) return std::move(state.error());
  auto layer = read_arg<LayerId>(call, "layerId");
  if (!layer) return std::move(layer.error());
  auto paths = read_arg<std::vector<std::string>>(call, "paths");
  if (!paths) return std::move(paths.error());
  auto template_name = read_arg<std::string>(call, "templateName");
  if (!template_name) return std::move(template_name.error());
  auto options = read_arg<WindIngestOptions>(call, "options");
  if (!options) return std::move(options.error());
  // The job function takes references, so the closure owns copies of the paths, name and options
  // for as long as the pool thread runs it.
  auto job = call.runtime().blocking.spawn([app = call.app(), state = *state, layer = *layer,
                                            paths = std::move(*paths), name = std::move(*template_name),
                                            options = *options]() {
    return ingest_csv_wind_job(app, state, layer, paths, name, options);
  });
  return result_reply(await_job(std::move(job)));
}

}  // namespace

std::expected<WindIngestResult, AppError> ingest_csv_wind_job(std::shared_ptr<Shell> app,
                                                              std::shared_ptr<AppState> state,
                                                              LayerId layer,
                                                              const std::vector<std::string>& paths,
                                                              const std::string& template_name,
                                                              const WindIngestOptions& options) {
  // An empty list and an unknown template are refused before the progress job starts, so neither
  // shows up as a failed job.
  if (paths.empty()) return std::unexpected(AppError::internal("no files picked"));
  auto tmpl = find_ingest_template(*state, template_name);
  if (!tmpl) return std::unexpected(std::move(tmpl.error()));
  ProgressGuard guard = start_progress_job(app, state->jobs, progress_label(paths.size(), options.average_single),
                                           std::nullopt);
  WindJob job{layer, paths, *tmpl, options, guard};
  auto outcome = ingest_into_project(*state, job);
  // Comes before the outcome is looked at, because an error may follow files that are already
  // committed. The project lock has been released by then.
  if (job.committed_any) tile_cache_invalidate_layer(*state, layer);
  if (!outcome) {
    // The guard is moved here or at the success end below, and job still refers to it, so job must
    // not be used past this point.
    finish_failed_job(std::move(guard), outcome.error());
    return outcome;
  }
  finish_progress_job_ok(std::move(guard));
  // Sent once per successful job, not once per file.
  report_data_uploaded(*state, tmpl->name);
  return outcome;
}

std::vector<CommandRow> ingest_wind_command_rows() {
  return {{"ingest_csv_wind", CommandMode::Async, &ingest_csv_wind_command}};
}

}  // namespace korv

#pragma once

// Steps the ingest jobs (template, manual mapping, wind, KML) share: the
// template lookup, the kind checks, the template file's locked write, the
// row-loop error mapping, the failed job's end and the upload event.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app/jobs.hpp"
#include "app/state.hpp"
#include "core/app_error.hpp"
#include "core/layer.hpp"
#include "ingest/errors/ingest_error.hpp"
#include "ingest/template.hpp"
#include "ingest/template_csv_reader.hpp"
#include "storage/ingest_sink.hpp"
#include "storage/layers.hpp"
#include "storage/project_store.hpp"

namespace korv {

// The first template of that name among the built-in and user templates;
// Internal "unknown template: {}" when none.
std::expected<Template, AppError> find_ingest_template(const AppState& state, const std::string& name);

// Internal "template '{}' targets {} layers but selected layer is {}" when
// the template is for another kind of layer.
std::optional<AppError> template_kind_mismatch(const Template& tmpl, LayerKind layer_kind);

// A sensor layer takes files of one template only; files without a
// template do not count, other kinds are not checked.
std::expected<void, AppError> check_layer_template(const ProjectStore& store, const LayerRecord& layer,
                                                   std::string_view template_name);

// The row loop: the cancel flag before each row, progress at rows 1, 1025,
// 2049, … A cancel is Core(Cancelled); a row or write error is returned as is.
std::expected<void, IngestError> ingest_template_rows(TemplateCsvReader& reader, IngestSink& sink,
                                                      ProgressGuard& guard);

// A row loop's error: a cancel is Cancelled, anything else travels as the
// store's storage error (Core).
AppError app_error_from_row_loop(IngestError error);

// About how many rows a CSV file holds, from its size and the mean length of
// the lines after the header in its first 64 KiB, a little over; zero when
// that sample holds no whole row. Sizes the ingest's mirror of the points.
std::size_t estimated_csv_rows(const std::string& path);

struct CommittedFile {
  std::uint32_t file_idx = 0;
  std::uint32_t row_count = 0;
};

// One CSV file into `file.layer_id` by `tmpl`, under the project lock: the
// kind and template checks, the reader, the one transaction, and the
// layer-info refresh before the lock goes (so that a load of the layer
// cannot add these rows twice).
std::expected<CommittedFile, AppError> ingest_template_file(AppState& state, const std::string& path,
                                                            const Template& tmpl, const NewSourceFile& file,
                                                            ProgressGuard& guard);

// Ends the job with a failure: "cancelled" for Cancelled, else the error's text.
void finish_failed_job(ProgressGuard guard, const AppError& error);

// Analytics "data uploaded" {"sensor": template name}, when a client is registered.
void report_data_uploaded(const AppState& state, std::string_view template_name);

}  // namespace korv

/*
 * Takes a CSV file from its path to committed rows and supplies the smaller steps that the ingest
 * jobs have in common. The central path locks the project, checks layer and template, streams
 * encoded rows into one transaction and refreshes the layer info before unlocking. Row errors
 * travel as IngestError inside the loop and become AppError at its edge, where a cancel is kept
 * apart from real failures. Starting the progress job, dropping tiles and ending the job on
 * success are left to the callers.
 */
#include "app/commands/ingest/ingest_steps.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <utility>

#include "app/analytics.hpp"
#include "app/commands/ingest/ingest_templates.hpp"
#include "app/commands/layers/layer_info.hpp"
#include "core/json_write.hpp"
#include "core/layer_kind_hint.hpp"
#include "ingest/ingest_app_error.hpp"
#include "ingest/template_row_pipeline.hpp"

namespace korv {
namespace {

// The page cache of a CSV ingest: room for the R*Tree's working nodes and the
// indexes' right edges over a whole survey, where the default 2 MB spills.
constexpr std::int64_t kIngestPageCacheKib = 64 * 1024;

// The checks and the transaction; the caller holds the project lock.
std::expected<InsertedFile, AppError> write_template_file(const ProjectStore& store, const std::string& path,
                                                          const Template& tmpl, const NewSourceFile& file,
                                                          ProgressGuard& guard) {
  auto layer = store.get_layer(file.layer_id);
  if (!layer) return std::unexpected(app_error_from_storage(std::move(layer.error())));
  // Both checks run before the file is opened, so a template that does not fit the layer is
  // reported even when the path is bad.
  if (auto mismatch = template_kind_mismatch(tmpl, layer->kind)) return std::unexpected(std::move(*mismatch));
  if (auto checked = check_layer_template(store, *layer, tmpl.name); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  auto reader = open_template_csv(path, tmpl);
  if (!reader) return std::unexpected(app_error_from_ingest(std::move(reader.error())));
  auto reread = store.get_layer(file.layer_id);
  if (!reread) return std::unexpected(app_error_from_storage(std::move(reread.error())));
  auto write = SourceFileWrite::begin(store, file, reread->kind);
  if (!write) return std::unexpected(app_error_from_storage(std::move(write.error())));
  // Bounded, so that a 5 M-row file takes no more of it than a 1 M-row one;
  // a refusal only costs speed.
  (void)write->enlarge_page_cache(kIngestPageCacheKib);
  // The estimate only sizes a reservation; the row loop runs to the reader's end whatever it says,
  // and zero is a valid answer.
  write->sink().reserve_rows(estimated_csv_rows(path));
  // Leaving here skips commit(), so a cancel or a bad row in the middle of the file does not
  // commit the rows before it.
  if (auto rows = ingest_template_rows(*reader, write->sink(), guard); !rows) {
    return std::unexpected(app_error_from_row_loop(std::move(rows.error())));
  }
  auto inserted = std::move(*write).commit();
  if (!inserted) return std::unexpected(app_error_from_storage(std::move(inserted.error())));
  return std::move(*inserted);
}

}  // namespace

// At most 2^26, which keeps an odd file's reservation to address space the
// system will grant.
std::size_t estimated_csv_rows(const std::string& path) {
  // The error_code overload keeps a missing or unreadable file from throwing; it simply gives no
  // estimate.
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(path, error);
  if (error) return 0;
  std::ifstream file(path, std::ios::binary);
  std::string sample(std::min<std::uintmax_t>(size, 64 * 1024), '\0');
  file.read(sample.data(), static_cast<std::streamsize>(sample.size()));
  // Cut to what was really read. If the open failed this is zero bytes, and the newline search
  // below then ends in a zero estimate.
  sample.resize(static_cast<std::size_t>(file.gcount()));
  const std::size_t header_end = sample.find('\n');
  const std::size_t last_end = sample.rfind('\n');
  // A single newline is both first and last, which means a header and no complete row. Past this
  // test at least one newline follows the header, so the division below never has a zero divisor.
  if (header_end == std::string::npos || last_end == header_end) return 0;
  const auto lines = static_cast<std::size_t>(
      std::count(sample.begin() + static_cast<std::ptrdiff_t>(header_end) + 1,
                 sample.begin() + static_cast<std::ptrdiff_t>(last_end) + 1, '\n'));
  // With the header ending at offset 99, the last newline at 65499 and 654 lines between, the mean
  // is 65400 / 654 = 100 bytes. A file of 10000000 bytes then gives 100000 * 1.02 + 16 = 102016
  // rows. Newlines inside quoted fields count as lines too, which pushes the estimate up.
  const double bytes_per_line = static_cast<double>(last_end - header_end) / static_cast<double>(lines);
  const double rows = static_cast<double>(size) / bytes_per_line * 1.02 + 16;
  // The cap is applied while the value is still a double, so the cast cannot overflow.
  return static_cast<std::size_t>(std::min(rows, static_cast<double>(1 << 26)));
}

std::expected<Template, AppError> find_ingest_template(const AppState& state, const std::string& name) {
  auto templates = load_all_templates(state);
  if (!templates) return std::unexpected(std::move(templates.error()));
  // Built-in templates come first, so they shadow user templates of their name.
  auto found = std::find_if(templates->begin(), templates->end(),
                            [&](const Template& t) { return t.name == name; });
  if (found == templates->end()) return std::unexpected(AppError::internal("unknown template: " + name));
  return std::move(*found);
}

std::optional<AppError> template_kind_mismatch(const Template& tmpl, LayerKind layer_kind) {
  // The template states its kind in its own type, so it is converted first; an empty result means
  // the kinds agree.
  if (layer_kind_of(tmpl.layer_kind) == layer_kind) return std::nullopt;
  return AppError::internal("template '" + tmpl.name + "' targets " +
                            std::string(debug_name(layer_kind_of(tmpl.layer_kind))) +
                            " layers but selected layer is " + std::string(debug_name(layer_kind)));
}

std::expected<void, AppError> check_layer_template(const ProjectStore& store, const LayerRecord& layer,
                                                   std::string_view template_name) {
  if (layer.kind != LayerKind::Sensor) return {};
  auto files = store.list_source_files(layer.id);
  if (!files) return std::unexpected(app_error_from_storage(std::move(files.error())));
  for (const SourceFileRecord& file : *files) {
    // Only names are compared, and the first file that differs ends the scan. The error carries
    // the requested name first and the one already in the layer second. A layer without files
    // passes.
    if (file.template_id && *file.template_id != template_name) {
      return std::unexpected(AppError{AppError::SensorMismatch{std::string(template_name), *file.template_id}});
    }
  }
  return {};
}

std::expected<void, IngestError> ingest_template_rows(TemplateCsvReader& reader, IngestSink& sink,
                                                      ProgressGuard& guard) {
  // Rows are read and their extras compressed by the pipeline's reading
  // task; this thread only writes, in file order.
  TemplateRowPipeline rows(reader);
  auto row = rows.next();
  for (std::uint64_t number = 1;; ++number) {
    // The order of these three tests matters. The end of the file comes first, so a cancel that
    // arrives after the last row does not throw away a complete read. The cancel comes before the
    // row error, so a job that is both cancelled and faulty ends as cancelled.
    if (row && *row == nullptr) return {};
    if (guard.cancelled()) return std::unexpected(IngestError::core(CoreError::cancelled()));
    if (!row) return std::unexpected(std::move(row.error()));
    if (auto pushed = sink.push_encoded_row((*row)->row, (*row)->extras); !pushed) {
      return std::unexpected(IngestError::core(std::move(pushed.error())));
    }
    // Reported after the push, so the number counts rows already handed to the sink; for a
    // three-row file it runs 1, 2, 3 and the fourth next() ends the loop.
    report_progress(guard, ReportRule::IngestRows, number);
    row = rows.next();
  }
}

AppError app_error_from_row_loop(IngestError error) {
  // Only a cancel held directly in a Core error is recognised, which is the form
  // ingest_template_rows produces. finish_failed_job relies on this mapping to tell a cancel from
  // a failure.
  if (const auto* core = error.get<IngestError::Core>(); core && core->error.is<CoreError::Cancelled>()) {
    return AppError{AppError::Cancelled{}};
  }
  return app_error_from_storage(CoreError::storage(std::move(error)));
}

std::expected<CommittedFile, AppError> ingest_template_file(AppState& state, const std::string& path,
                                                            const Template& tmpl, const NewSourceFile& file,
                                                            ProgressGuard& guard) {
  // Held until return, so reading the CSV, the commit and the refresh all happen under one lock.
  auto open = lock_open_project(state);
  if (!open) return std::unexpected(std::move(open.error()));
  auto inserted = write_template_file(open->store(), path, tmpl, file, guard);
  if (!inserted) return std::unexpected(std::move(inserted.error()));
  // Reached only after a commit. The new columns are moved out here; just the two plain numbers of
  // the insert result are read afterwards.
  refresh_layer_info_after_ingest(state, open->guard(), file.layer_id, inserted->first_idx,
                                  std::move(inserted->columns));
  return CommittedFile{inserted->file_idx, inserted->row_count};
}

// Takes the guard by value and moves it into one of two endings, so the caller's guard is spent
// after this call.
void finish_failed_job(ProgressGuard guard, const AppError& error) {
  if (error.is<AppError::Cancelled>()) {
    finish_progress_job_cancelled(std::move(guard));
  } else {
    finish_progress_job(std::move(guard), error.display());
  }
}

// Does nothing when no client is registered. The writer fills the string by reference, so the
// object is closed before the string is moved into the event.
void report_data_uploaded(const AppState& state, std::string_view template_name) {
  const std::shared_ptr<AnalyticsClient> client = analytics_client(state);
  if (!client) return;
  std::string properties;
  json::Writer writer(properties);
  writer.begin_object().key("sensor").string(template_name).end_object();
  analytics_event(*client, "data uploaded", std::move(properties));
}

}  // namespace korv

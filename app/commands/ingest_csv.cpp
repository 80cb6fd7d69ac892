/*
 * Loads a CSV through a named template into a layer of the active project, and answers questions
 * about a CSV's headers without writing to the project. The ingest command reads its arguments and
 * hands a job to the blocking pool; the job finds the template, starts progress and calls
 * ingest_into_project, which holds the project lock from the layer checks to the layer-info
 * refresh. Rows pass one at a time from the reader to the sink, with a cancel looked for between
 * them. Dropping tiles, prewarming and the analytics event follow a successful commit, once that
 * lock is released.
 */
#include "app/commands/ingest_csv.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "app/analytics.hpp"
#include "app/bus_args.hpp"
#include "app/commands/ingest_templates.hpp"
#include "app/commands/layer_info.hpp"
#include "app/commands/tiles.hpp"
#include "core/json_write.hpp"
#include "core/log.hpp"
#include "ingest/ingest_app_error.hpp"

namespace korv {
namespace {

// Feeds the kind-mismatch message. Boundaries leaves the switch for the last return, as would a
// value outside the enum, so there is a result on every path.
std::string_view kind_name(LayerKindHint kind) {
  switch (kind) {
    case LayerKindHint::Sensor:
      return "Sensor";
    case LayerKindHint::Wind:
      return "Wind";
    case LayerKindHint::Boundaries:
      break;
  }
  return "Boundaries";
}

// A Wind template on a Sensor layer gives false, which stops the ingest before the CSV is opened.
bool targets(LayerKindHint template_kind, LayerKind layer_kind) {
  switch (template_kind) {
    case LayerKindHint::Sensor:
      return layer_kind == LayerKind::Sensor;
    case LayerKindHint::Wind:
      return layer_kind == LayerKind::Wind;
    case LayerKindHint::Boundaries:
      break;
  }
  return layer_kind == LayerKind::Boundaries;
}

// Names are compared exactly, so a difference in case ends in the unknown-template error. The
// match is moved out of the local vector, which dies on return.
std::expected<Template, AppError> find_template(const AppState& state, const std::string& name) {
  auto templates = load_all_templates(state);
  if (!templates) return std::unexpected(std::move(templates.error()));
  // Built-in templates come first, so they shadow user templates of their name.
  auto found = std::find_if(templates->begin(), templates->end(),
                            [&](const Template& t) { return t.name == name; });
  if (found == templates->end()) return std::unexpected(AppError::internal("unknown template: " + name));
  return std::move(*found);
}

// A cancel is picked out before the general wrapping because finish_failed tells a cancelled job
// from a failed one by the Cancelled alternative. Wrapped as a storage error, a cancel would be
// reported as a failure.
AppError app_error_from_rows(IngestError error) {
  if (const auto* core = error.get<IngestError::Core>(); core && core->error.is<CoreError::Cancelled>()) {
    return AppError{AppError::Cancelled{}};
  }
  return app_error_from_storage(CoreError::storage(std::move(error)));
}

// Takes out of the locked section the two numbers the job needs for its IngestResult, so the store
// need not be reached again after the lock is gone.
struct CommittedFile {
  std::uint32_t file_idx = 0;
  std::uint32_t row_count = 0;
};

// Steps under the project lock: checks, the reader, the one transaction, and
// the layer-info refresh before the lock goes.
std::expected<CommittedFile, AppError> ingest_into_project(AppState& state, const IngestCsvArgs& args,
                                                           const Template& tmpl,
                                                           const std::string& source_path,
                                                           const std::string& display_name,
                                                           ProgressGuard& guard) {
  // This local keeps the lock until the function returns. Two things can be absent: the lock
  // itself, which is an error from the call, and the project inside the guard, which becomes
  // NoActiveProject.
  auto project = lock_active_project(state);
  if (!project) return std::unexpected(std::move(project.error()));
  if (!**project) return std::unexpected(AppError{AppError::NoActiveProject{}});
  const ProjectStore& store = (**project)->store;
  auto layer = store.get_layer(args.layer_id);
  if (!layer) return std::unexpected(app_error_from_storage(std::move(layer.error())));
  if (!targets(tmpl.layer_kind, layer->kind)) {
    return std::unexpected(AppError::internal("template '" + tmpl.name + "' targets " +
                                              std::string(kind_name(tmpl.layer_kind)) +
                                              " layers but selected layer is " +
                                              std::string(debug_name(layer->kind))));
  }
  // Runs before the file is opened and the write begun, so a refused template leaves nothing to
  // undo.
  if (auto checked = check_layer_template(store, *layer, tmpl.name); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  auto reader = open_template_csv(args.path, tmpl);
  if (!reader) return std::unexpected(app_error_from_ingest(std::move(reader.error())));
  // The kind handed to the write comes from this second read, and a layer that cannot be read now
  // ends the ingest before the write begins.
  auto reread = store.get_layer(args.layer_id);
  if (!reread) return std::unexpected(app_error_from_storage(std::move(reread.error())));
  const NewSourceFile file{source_path, display_name, args.layer_id, tmpl.name, std::nullopt};
  auto write = SourceFileWrite::begin(store, file, reread->kind);
  if (!write) return std::unexpected(app_error_from_storage(std::move(write.error())));
  // A bad row or a cancel returns with commit() uncalled: a failure at row 900 leaves the 899 rows
  // pushed before it uncommitted.
  if (auto rows = ingest_template_rows(*reader, write->sink(), guard); !rows) {
    return std::unexpected(app_error_from_rows(std::move(rows.error())));
  }
  auto inserted = std::move(*write).commit();
  if (!inserted) return std::unexpected(app_error_from_storage(std::move(inserted.error())));
  // Before the lock goes, so that a load of the layer cannot add these rows twice.
  refresh_layer_info_after_ingest(state, *project, args.layer_id, inserted->first_idx,
                                  std::move(inserted->columns));
  return CommittedFile{inserted->file_idx, inserted->row_count};
}

void report_upload(const AppState& state, const std::string& template_name) {
  const std::shared_ptr<AnalyticsClient> client = analytics_client(state);
  if (!client) return;
  std::string properties;
  json::Writer writer(properties);
  writer.begin_object().key("sensor").string(template_name).end_object();
  analytics_event(*client, "data uploaded", std::move(properties));
}

// Ends the progress job for a failed outcome. The outcome must hold an error, since error() on a
// success is undefined. The guard is taken by value and handed on, so the caller's is used up.
template <class T>
void finish_failed(ProgressGuard guard, const std::expected<T, AppError>& outcome) {
  if (outcome.error().template is<AppError::Cancelled>()) {
    finish_progress_job_cancelled(std::move(guard));
  } else {
    finish_progress_job(std::move(guard), outcome.error().display());
  }
}

// Arguments are read in turn and the first bad one is the reply. A missing prewarm counts as true;
// an explicit false is kept.
Reply ingest_csv_command(CommandCall& call) {
  auto state = call.state<AppState>("state");
  if (!state) return std::move(state.error());
  auto layer = read_arg<LayerId>(call, "layerId");
  if (!layer) return std::move(layer.error());
  auto path = read_arg<std::string>(call, "path");
  if (!path) return std::move(path.error());
  auto template_name = read_arg<std::string>(call, "templateName");
  if (!template_name) return std::move(template_name.error());
  auto prewarm = read_optional_arg<bool>(call, "prewarm");
  if (!prewarm) return std::move(prewarm.error());
  IngestCsvArgs args{*layer, std::move(*path), std::move(*template_name), prewarm->value_or(true)};
  // The job owns its arguments and shares ownership of the state, so it does not depend on this
  // call's locals. The prewarm starter is built here, where the runtime is at hand.
  auto job = call.runtime().blocking.spawn(
      [app = call.app(), state = *state, args = std::move(args), prewarm = tile_prewarm(call.runtime())]() {
        return ingest_csv_job(app, state, args, prewarm);
      });
  return result_reply(await_job(std::move(job)));
}

// The body is a template argument, so each use becomes a plain function whose address fits a
// command row.
template <auto body>
Reply path_command(CommandCall& call) {
  auto path = read_arg<std::string>(call, "path");
  if (!path) return std::move(path.error());
  return result_reply(body(*path));
}

Reply ingest_match_command(CommandCall& call) {
  auto state = call.state<AppState>("state");
  if (!state) return std::move(state.error());
  auto path = read_arg<std::string>(call, "path");
  if (!path) return std::move(path.error());
  return result_reply(ingest_match(**state, *path));
}

}  // namespace

// The runtime is captured by reference and must outlive the returned starter.
PrewarmStarter tile_prewarm(Runtime& runtime) {
  return [&runtime](const std::shared_ptr<Shell>&, const std::shared_ptr<AppState>& state, LayerId layer) {
    prewarm_sensor_layer(runtime, state, layer);
  };
}

// Has the shape of a PrewarmStarter but starts nothing; the layer's tiles are left to be built by
// other means.
void start_layer_prewarm(const std::shared_ptr<Shell>&, const std::shared_ptr<AppState>&, LayerId layer) {
  log::warn("ingest", "no runtime to prewarm the tiles of layer {}", layer.value);
}

// The first row is read before the loop, so a file without rows succeeds with no progress report.
// With two rows, numbers 1 and 2 are pushed and reported, and pass 3 meets the null row that marks
// the end.
std::expected<void, IngestError> ingest_template_rows(TemplateCsvReader& reader, IngestSink& sink,
                                                      ProgressGuard& guard) {
  auto row = next_template_row(reader);
  for (std::uint64_t number = 1;; ++number) {
    // The end is tested before the cancel, so a cancel that arrives after the last row no longer
    // stops the ingest. A cancel in turn wins over a read error.
    if (row && *row == nullptr) return {};
    if (guard.cancelled()) return std::unexpected(IngestError::core(CoreError::cancelled()));
    if (!row) return std::unexpected(std::move(row.error()));
    if (auto pushed = sink.push_row(**row); !pushed) {
      return std::unexpected(IngestError::core(std::move(pushed.error())));
    }
    report_progress(guard, ReportRule::IngestRows, number);
    row = next_template_row(reader);
  }
}

// Keeps a sensor layer to one template name. Files stored without a template are passed over: with
// files {none, "A"}, "B" is refused as SensorMismatch{"B", "A"}, while "A" passes. A layer with no
// files takes any name.
std::expected<void, AppError> check_layer_template(const ProjectStore& store, const LayerRecord& layer,
                                                   std::string_view template_name) {
  if (layer.kind != LayerKind::Sensor) return {};
  auto files = store.list_source_files(layer.id);
  if (!files) return std::unexpected(app_error_from_storage(std::move(files.error())));
  for (const SourceFileRecord& file : *files) {
    if (file.template_id && *file.template_id != template_name) {
      return std::unexpected(AppError{AppError::SensorMismatch{std::string(template_name), *file.template_id}});
    }
  }
  return {};
}

// The template lookup precedes the progress job, so an unknown name fails without a job being
// started.
std::expected<IngestResult, AppError> ingest_csv_job(std::shared_ptr<Shell> app,
                                                     std::shared_ptr<AppState> state,
                                                     const IngestCsvArgs& args,
                                                     const PrewarmStarter& prewarm) {
  auto tmpl = find_template(*state, args.template_name);
  if (!tmpl) return std::unexpected(std::move(tmpl.error()));
  const std::string source_path = source_path_text(args.path);
  const std::string display_name = file_display_name(args.path);
  ProgressGuard guard = start_progress_job(app, state->jobs, "Ingesting " + display_name, std::nullopt);
  auto committed = ingest_into_project(*state, args, *tmpl, source_path, display_name, guard);
  if (!committed) {
    // The error text is read here before the next line moves the error out; the other order would
    // report an emptied error.
    finish_failed(std::move(guard), committed);
    return std::unexpected(std::move(committed.error()));
  }
  // Must sit between the commit and the prewarm. Dropped later, freshly built tiles would go too;
  // with no drop, tiles lacking the new rows could stay in use.
  tile_cache_invalidate_layer(*state, args.layer_id);
  if (args.prewarm) prewarm(app, state, args.layer_id);
  finish_progress_job_ok(std::move(guard));
  report_upload(*state, tmpl->name);
  return IngestResult{args.layer_id, committed->file_idx, committed->row_count, {}};
}

// Keeps the order in which match_templates returns its scores.
std::expected<std::vector<TemplateMatch>, AppError> ingest_match(const AppState& state,
                                                                 const std::string& path) {
  auto templates = load_all_templates(state);
  if (!templates) return std::unexpected(std::move(templates.error()));
  auto scored = match_templates(path, *templates, kHeaderWindowLines);
  if (!scored) return std::unexpected(app_error_from_ingest(std::move(scored.error())));
  std::vector<TemplateMatch> matches;
  matches.reserve(scored->size());
  for (const ScoredTemplate& entry : *scored) matches.push_back(TemplateMatch::of(entry));
  return matches;
}

std::expected<std::vector<std::string>, AppError> ingest_csv_headers(const std::string& path) {
  auto names = read_csv_headers(path);
  if (!names) return std::unexpected(app_error_from_ingest(std::move(names.error())));
  return std::move(*names);
}

std::expected<std::string, AppError> ingest_suggest_match_regex(const std::string& path) {
  auto names = read_csv_headers(path);
  if (!names) return std::unexpected(app_error_from_ingest(std::move(names.error())));
  // The min keeps a short list from being padded with empty names: 7 headers become 4, but 2 stay
  // 2.
  names->resize(std::min<std::size_t>(names->size(), 4));
  return suggest_match_regex(*names);
}

std::vector<CommandRow> ingest_csv_command_rows() {
  // The synchronous three run on the bus's command thread, not the window's.
  constexpr auto queued = CommandMode::Queued;
  return {
      {"ingest_csv", CommandMode::Async, &ingest_csv_command},
      {"ingest_match", queued, &ingest_match_command},
      {"ingest_csv_headers", queued, &path_command<&ingest_csv_headers>},
      {"ingest_suggest_match_regex", queued, &path_command<&ingest_suggest_match_regex>},
  };
}

}  // namespace korv

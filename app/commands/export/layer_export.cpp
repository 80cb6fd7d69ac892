/*
 * Carries out the layer export command: it reads the arguments, then runs the export as a blocking
 * job. The job locks the open project, looks up the layer's kind, checks the format against that
 * kind, and checks the path before it creates the replacing file. A kind-specific writer then
 * streams the rows through an ExportOutput, and the file is committed only after that writer
 * succeeds. The format lists serve both the check and the error message, and the dispatch relies
 * on the check having passed.
 */
#include "app/commands/export/layer_export.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "app/bus_args.hpp"
#include "app/commands/export/csv_export.hpp"
#include "app/commands/export/export_output.hpp"
#include "app/commands/export/kml_export.hpp"
#include "core/atomic_file.hpp"

namespace korv {
namespace {

constexpr std::array<std::string_view, 1> kCsvOnly = {"csv"};
constexpr std::array<std::string_view, 1> kKmlOnly = {"kml"};
constexpr std::array<std::string_view, 2> kCsvAndKml = {"csv", "kml"};

// Done by hand so the result does not depend on the locale. "KML" becomes "kml", while " kml"
// keeps its space and later matches no format.
std::string ascii_lowered(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lowered;
}

std::string joined(std::span<const std::string_view> words) {
  std::string text;
  for (const std::string_view word : words) {
    if (!text.empty()) text += ", ";
    text += word;
  }
  return text;
}

// The writer of an accepted pair.
std::expected<std::uint64_t, AppError> write_layer(ExportOutput& output, const ProjectStore& store,
                                                   LayerId layer, LayerKind kind, bool csv) {
  // The csv flag counts only for plumes and leaks; the other kinds have one format each, already
  // enforced by the caller. A new kind needs a case both here and in supported_export_formats.
  switch (kind) {
    case LayerKind::Sensor: return write_sensor_csv(output, store, layer);
    case LayerKind::Wind: return write_wind_csv(output, store, layer);
    case LayerKind::Boundaries: return write_features_kml(output, store, layer, kind);
    case LayerKind::Plumes:
      return csv ? write_plumes_csv(output, store, layer)
                 : write_features_kml(output, store, layer, kind);
    case LayerKind::Leaks:
      return csv ? write_leaks_csv(output, store, layer) : write_leaks_kml(output, store, layer);
  }
  // Reached only if kind holds a value outside the cases above.
  return std::unexpected(AppError::internal("unknown layer kind"));
}

Reply layer_export_command(CommandCall& call) {
  auto state = call.state<AppState>("state");
  if (!state) return std::move(state.error());
  // Arguments are read in turn and the first one that fails is the reply, before any job is
  // started.
  auto layer = read_arg<LayerId>(call, "layerId");
  if (!layer) return std::move(layer.error());
  auto format = read_arg<std::string>(call, "format");
  if (!format) return std::move(format.error());
  auto output_path = read_arg<std::string>(call, "outputPath");
  if (!output_path) return std::move(output_path.error());
  auto job = call.runtime().blocking.spawn(
      [state = *state, layer = *layer, format = std::move(*format),
       output_path = std::move(*output_path)]() -> std::expected<LayerExportResult, AppError> {
        auto rows = layer_export_job(*state, layer, format, output_path);
        if (!rows) return std::unexpected(std::move(rows.error()));
        return LayerExportResult{*rows};
      });
  return result_reply(await_job(std::move(job)));
}

}  // namespace

// The spans point at constants with static storage, so callers may keep them. An unlisted kind
// gets an empty span, which makes the job refuse every format.
std::span<const std::string_view> supported_export_formats(LayerKind kind) {
  switch (kind) {
    case LayerKind::Sensor:
    case LayerKind::Wind: return kCsvOnly;
    case LayerKind::Boundaries: return kKmlOnly;
    case LayerKind::Plumes:
    case LayerKind::Leaks: return kCsvAndKml;
  }
  return {};
}

std::expected<std::uint64_t, AppError> layer_export_job(AppState& state, LayerId layer,
                                                        std::string_view format,
                                                        const std::string& output_path) {
  const std::string lowered = ascii_lowered(format);
  // This holds the lock and must stay alive to the end of the function, since store is a reference
  // obtained through it.
  auto project = lock_open_project(state);
  if (!project) return std::unexpected(std::move(project.error()));
  const ProjectStore& store = project->store();
  auto record = store.get_layer(layer);
  if (!record) return std::unexpected(app_error_from_storage(std::move(record.error())));
  const LayerKind kind = record->kind;
  const auto formats = supported_export_formats(kind);
  // Asking a sensor layer for KML ends here, with a message ending in "cannot be exported to kml
  // (supported: csv)".
  if (std::find(formats.begin(), formats.end(), lowered) == formats.end()) {
    return std::unexpected(AppError::internal(std::string(debug_name(kind)) +
                                              " layers cannot be exported to " + lowered +
                                              " (supported: " + joined(formats) + ")"));
  }
  // Despite its name, the result holds a value when the path is acceptable and an error when it is
  // refused. The check comes before create so that a refused path is never opened for replacement.
  if (auto refused = refuse_project_file((*project->guard())->dir, output_path); !refused) {
    return std::unexpected(std::move(refused.error()));
  }
  auto file = ReplacingFile::create(output_path);
  if (!file) return std::unexpected(app_error_from_replace(file.error(), output_path));
  ExportOutput output(*file);
  auto rows = write_layer(output, store, layer, kind, lowered == "csv");
  // Returning without commit is what leaves the user's existing file in place after a failed write
  // or an unreadable row.
  if (!rows) return rows;
  // Row count and success are answered only once the commit has gone through; a failed commit
  // turns a complete write into an error.
  if (auto committed = file->commit(); !committed) {
    return std::unexpected(app_error_from_io(committed.error()));
  }
  return rows;
}

std::vector<CommandRow> layer_export_command_rows() {
  return {{"layer_export", CommandMode::Async, &layer_export_command}};
}

}  // namespace korv

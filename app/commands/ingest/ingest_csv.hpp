#pragma once

// CSV ingest by template (one file into one layer, one transaction) and the
// three commands that come before it: template matching, the header names
// and a suggested match pattern.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/bus.hpp"
#include "app/commands/ingest/ingest_steps.hpp"
#include "app/jobs.hpp"
#include "app/shell.hpp"
#include "app/state.hpp"
#include "core/app_error.hpp"
#include "core/layer.hpp"
#include "ingest/errors/ingest_error.hpp"
#include "ingest/ingest_result.hpp"
#include "ingest/template_csv_reader.hpp"
#include "ingest/template_match.hpp"
#include "storage/ingest_sink.hpp"
#include "storage/layers.hpp"
#include "storage/project_store.hpp"

namespace korv {

struct IngestCsvArgs {
  LayerId layer_id{0};
  std::string path;
  std::string template_name;
  bool prewarm = true;
};

// Starts a layer's tile prewarm and returns at once.
using PrewarmStarter =
    std::function<void(const std::shared_ptr<Shell>&, const std::shared_ptr<AppState>&, LayerId)>;
// The tile service's prewarm on the runtime's blocking pool; what the
// commands pass.
PrewarmStarter tile_prewarm(Runtime& runtime);

// The blocking job. After the commit, still under the project lock, the
// layer-info cache takes the new rows; then, unlocked: tiles dropped,
// prewarm started when asked, done, analytics "data uploaded".
std::expected<IngestResult, AppError> ingest_csv_job(std::shared_ptr<Shell> app,
                                                     std::shared_ptr<AppState> state,
                                                     const IngestCsvArgs& args,
                                                     const PrewarmStarter& prewarm);

std::expected<std::vector<TemplateMatch>, AppError> ingest_match(const AppState& state,
                                                                 const std::string& path);
std::expected<std::vector<std::string>, AppError> ingest_csv_headers(const std::string& path);
std::expected<std::string, AppError> ingest_suggest_match_regex(const std::string& path);

// ingest_csv {layerId, path, templateName, prewarm?}; ingest_match,
// ingest_csv_headers, ingest_suggest_match_regex {path}.
std::vector<CommandRow> ingest_csv_command_rows();

}  // namespace korv

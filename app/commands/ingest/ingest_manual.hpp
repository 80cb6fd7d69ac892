#pragma once

// CSV ingest by a hand-made column mapping: the template is built from the
// mapping, the file goes in as a template ingest does, and the mapping is
// kept with the file and, when named, saved as a user template.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/bus.hpp"
#include "app/commands/ingest/ingest_csv.hpp"
#include "app/shell.hpp"
#include "app/state.hpp"
#include "core/app_error.hpp"
#include "core/decode_declare.hpp"
#include "core/layer.hpp"
#include "core/manual_mapping.hpp"
#include "ingest/ingest_result.hpp"

namespace korv {

struct ManualIngestArgs {
  LayerId layer_id{0};
  std::string path;
  ManualMapping mapping;
  std::string match_regex;
  std::optional<std::string> save_as_template;
};

inline auto describe(decode::Tag<ManualIngestArgs>) {
  using R = ManualIngestArgs;
  return decode::lenient_record("ManualIngestArgs", decode::field("layerId", &R::layer_id),
                                decode::field("path", &R::path), decode::field("mapping", &R::mapping),
                                decode::field("matchRegex", &R::match_regex),
                                decode::field("saveAsTemplate", &R::save_as_template));
}

// The blocking job. After the commit: the layer-info refresh under the
// project lock, then unlocked the save (a failure becomes a warning), tiles
// dropped, prewarm always, done, analytics. Any failure after started ends
// the progress job with "operation aborted".
std::expected<IngestResult, AppError> ingest_csv_manual_job(std::shared_ptr<Shell> app,
                                                            std::shared_ptr<AppState> state,
                                                            const ManualIngestArgs& args,
                                                            const PrewarmStarter& prewarm);

// ingest_csv_manual {args}.
std::vector<CommandRow> ingest_manual_command_rows();

}  // namespace korv

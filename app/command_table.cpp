// The rows of the command table whose bodies exist. Later areas add their
// rows here together with their bodies.

#include <string>

#include "app/bus.hpp"
#include "app/bus_args.hpp"
#include "app/commands/support/analytics_command.hpp"
#include "app/commands/project/project_lifecycle.hpp"
#include "app/commands/project/user_settings.hpp"
#include "app/commands/export/layer_export.hpp"
#include "app/commands/export/qc_report.hpp"
#include "app/commands/layers/tiles.hpp"
#include "app/commands/layers/layer_commands.hpp"
#include "app/commands/layers/layer_files.hpp"
#include "app/commands/layers/leak_points.hpp"
#include "app/commands/layers/plumes.hpp"
#include "app/commands/layers/boundaries.hpp"
#include "app/commands/ingest/ingest_kml.hpp"
#include "app/commands/ingest/ingest_csv.hpp"
#include "app/commands/ingest/ingest_manual.hpp"
#include "app/commands/ingest/ingest_wind.hpp"
#include "app/commands/support/activity_command.hpp"
#include "app/commands/support/support_report.hpp"
#include "app/commands/support/support_archive.hpp"
#include "app/commands/support/support_ticket.hpp"
#include "app/commands/update/update.hpp"
#include "app/commands/mcp/mcp_controls.hpp"
#include "app/commands/analysis/lateral_correction.hpp"
#include "app/commands/analysis/track_segmentation.hpp"
#include "app/commands/analysis/leak.hpp"
#include "app/commands/analysis/wind_estimation.hpp"
#include "app/commands/analysis/plume_algo.hpp"
#include "app/commands/analysis/qc.hpp"
#include "app/state.hpp"

namespace korv {

namespace {

// Registry lock and an atomic flag only, so it runs on the receiving thread:
// a queued command may be waiting for the lock of the job being cancelled.
Reply progress_cancel_command(CommandCall& call) {
  // Looked up before the argument is read, so with both missing the reply names the state. The
  // shared pointer keeps the state alive for the whole call.
  auto state = call.state<AppState>("state");
  if (!state) return std::move(state.error());
  // An absent jobId gives the missing-key failure, while null reaches the string decoder and fails
  // there with its message.
  auto job_id = read_arg<std::string>(call, "jobId");
  if (!job_id) return std::move(job_id.error());
  (*state)->jobs->progress_cancel(*job_id);
  // Null means only that the call was made; the reply does not tell whether the id matched a job.
  return null_reply();
}

}  // namespace

// Gathers the rows of each command area into one list, from which a CommandTable can be built. An
// area's commands are reachable through the bus only if its loop stands here; otherwise
// dispatch_request answers them with "Command {} not found".
std::vector<CommandRow> product_command_rows() {
  // Names must be unique across all groups, because CommandTable::add lets the later row win. A
  // second "progress_cancel" marked Queued in a group below would replace this one without a
  // message, and cancelling would then wait behind the running command.
  std::vector<CommandRow> rows = {
      {"progress_cancel", CommandMode::Immediate, &progress_cancel_command},
  };
  // The list returned lives until its loop ends and each row is copied out. The copy takes only a
  // view of the name, so the characters themselves must last as long as the table, as string
  // literals do.
  for (CommandRow& row : project_command_rows()) rows.push_back(row);
  for (CommandRow& row : user_settings_command_rows()) rows.push_back(row);
  for (CommandRow& row : tile_command_rows()) rows.push_back(row);
  for (CommandRow& row : kml_import_command_rows()) rows.push_back(row);
  for (CommandRow& row : ingest_csv_command_rows()) rows.push_back(row);
  for (CommandRow& row : ingest_manual_command_rows()) rows.push_back(row);
  for (CommandRow& row : ingest_wind_command_rows()) rows.push_back(row);
  for (CommandRow& row : layer_command_rows()) rows.push_back(row);
  for (CommandRow& row : layer_file_command_rows()) rows.push_back(row);
  for (CommandRow& row : leak_point_command_rows()) rows.push_back(row);
  for (CommandRow& row : activity_command_rows()) rows.push_back(row);
  for (CommandRow& row : support_report_command_rows()) rows.push_back(row);
  for (CommandRow& row : support_archive_command_rows()) rows.push_back(row);
  for (CommandRow& row : support_ticket_command_rows()) rows.push_back(row);
  // Order among the groups has no effect on lookup, which is by exact name, unless two rows share
  // one.
  for (CommandRow& row : update_command_rows()) rows.push_back(row);
  for (CommandRow& row : analytics_command_rows()) rows.push_back(row);
  for (CommandRow& row : mcp_control_command_rows()) rows.push_back(row);
  for (CommandRow& row : lateral_correction_command_rows()) rows.push_back(row);
  for (CommandRow& row : track_segmentation_command_rows()) rows.push_back(row);
  for (CommandRow& row : leak_detection_command_rows()) rows.push_back(row);
  for (CommandRow& row : wind_estimation_command_rows()) rows.push_back(row);
  for (CommandRow& row : plume_algo_command_rows()) rows.push_back(row);
  for (CommandRow& row : qc_command_rows()) rows.push_back(row);
  for (CommandRow& row : plume_command_rows()) rows.push_back(row);
  for (CommandRow& row : boundary_command_rows()) rows.push_back(row);
  for (CommandRow& row : layer_export_command_rows()) rows.push_back(row);
  for (CommandRow& row : qc_report_command_rows()) rows.push_back(row);
  // Each row carries its own mode, so a group decides by itself which thread its commands run on;
  // nothing is adjusted here.
  return rows;
}

}  // namespace korv

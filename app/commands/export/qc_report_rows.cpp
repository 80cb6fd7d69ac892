#include <string>

#include "app/bus_args.hpp"
#include "app/commands/export/qc_report.hpp"
#include "app/state.hpp"

namespace korv {
namespace {

// On the command thread: the report holds no lock while it is written, and
// a long result must not hold up the window. The state only names the open
// project, whose files the report must not replace.
Reply qc_export_pdf_command(CommandCall& call) {
  auto state = call.state<AppState>("state");
  if (!state) return std::move(state.error());
  auto result = read_arg<QcResult>(call, "result");
  if (!result) return std::move(result.error());
  auto generated_at = read_arg<std::string>(call, "generatedAt");
  if (!generated_at) return std::move(generated_at.error());
  auto output_path = read_arg<std::string>(call, "outputPath");
  if (!output_path) return std::move(output_path.error());
  if (auto refused = refuse_open_project_file(**state, *output_path); !refused) return app_error_reply(refused.error());
  return result_reply(render_qc_report_pdf(*result, *generated_at, *output_path));
}

}  // namespace

std::vector<CommandRow> qc_report_command_rows() {
  return {{"qc_export_pdf", CommandMode::Queued, &qc_export_pdf_command}};
}

}  // namespace korv

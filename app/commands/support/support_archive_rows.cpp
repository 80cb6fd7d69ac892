/*
 * Turns two front-end calls into support archives: support_report writes one to the path given in
 * the call, and support_submit_ticket writes one to a temporary file and sends it with the ticket
 * text. Both handlers read their arguments first, then run build_support_zip as a job on the
 * blocking pool and wait for it with await_job. The first failure on the way ends the call as an
 * error reply. The ticket handler starts its second job, the submission, once the build has
 * succeeded, and its TicketArchive has to live until that job is done.
 */
#include "app/commands/support/support_archive_rows.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "app/acl.hpp"
#include "app/activity.hpp"
#include "app/bus_args.hpp"
#include "app/commands/support/support_archive.hpp"
#include "app/commands/support/support_ticket.hpp"
#include "app/outbound_settings.hpp"
#include "app/run_app.hpp"
#include "app/state.hpp"
#include "core/json.hpp"
#include "core/utf8.hpp"
#include "storage/layers.hpp"

namespace korv {
namespace {

namespace fs = std::filesystem;

// The texts a report and a ticket both read from the front end.
struct ReportArguments {
  std::optional<std::string> screenshot;
  std::optional<std::string> request_text;
  std::optional<std::string> contact_name;
  std::optional<std::string> contact_email;
};

std::expected<ReportArguments, Reply> report_arguments(const CommandCall& call) {
  ReportArguments out;
  // Pairs each key with the address of its slot in `out`, so one loop reads them in table order.
  // The first value that cannot be read ends the loop, and its error reply goes back as it is.
  const std::pair<const char*, std::optional<std::string>*> keys[] = {
      {"screenshotPngBase64", &out.screenshot},
      {"requestText", &out.request_text},
      {"contactName", &out.contact_name},
      {"contactEmail", &out.contact_email},
  };
  for (const auto& [key, slot] : keys) {
    auto value = read_optional_arg<std::string>(call, key);
    if (!value) return std::unexpected(std::move(value.error()));
    *slot = std::move(*value);
  }
  return out;
}

// The shell's package information and log folder.
SupportReportRequest report_request(const AppState& state, ReportArguments arguments, bool include_database) {
  // The output path is not set here; both handlers fill it in before the build job takes the
  // request.
  return SupportReportRequest{.app_name = std::string(product_name),
                              .app_version = std::string(app_version),
                              .screenshot_png_base64 = std::move(arguments.screenshot),
                              .request_text = std::move(arguments.request_text),
                              .contact_name = std::move(arguments.contact_name),
                              .contact_email = std::move(arguments.contact_email),
                              .log_dir = state.app_data_dir / "logs",
                              .include_database = include_database};
}

SupportBuildSeams product_seams() {
  // Sets just the channel; the reader, the usage wait and the entry bound keep the defaults of
  // SupportBuildSeams.
  return SupportBuildSeams{.channel = std::string(trim_white_space(release_channel()))};
}

Reply support_report_command(CommandCall& call) {
  auto state = call.state<AppState>("state");
  if (!state) return std::move(state.error());
  auto activity = call.state<ActivityLog>("activity");
  if (!activity) return std::move(activity.error());
  auto output = read_arg<std::string>(call, "outputPath");
  if (!output) return std::move(output.error());
  auto arguments = report_arguments(call);
  if (!arguments) return std::move(arguments.error());
  auto include_database = read_arg<bool>(call, "includeDatabase");
  if (!include_database) return std::move(include_database.error());
  // Comes before the job is spawned, so a refused path is never written to. The ticket handler has
  // no such step because it picks its own path.
  if (auto refused = refuse_open_project_file(**state, *output); !refused) return app_error_reply(refused.error());
  SupportReportRequest request = report_request(**state, std::move(*arguments), *include_database);
  request.output_path = std::move(*output);
  auto job = call.runtime().blocking.spawn(
      [request = std::move(request), state = *state, activity = *activity] {
        return build_support_zip(request, *state, *activity, product_seams());
      });
  auto built = await_job(std::move(job));
  if (!built) return app_error_reply(built.error());
  // The path goes through the JSON writer for its quotes and escapes, and doubled braces are
  // literal ones to fmt. A 120-byte /tmp/a.zip gives {"path":"/tmp/a.zip","bytes":120}.
  return Reply::success(fmt::format(R"({{"path":{},"bytes":{}}})", json::to_text(json::Value(built->path)), built->bytes));
}

// The ticket's archive: a new file of this user alone (0600) in the
// temporary folder, removed when the submission ends.
class TicketArchive {
 public:
  std::expected<void, AppError> create() {
    std::error_code error;
    // The error_code form hands a failure back as a value instead of throwing.
    const fs::path folder = fs::temp_directory_path(error);
    if (error) return std::unexpected(app_error_from_io(OsError::from(error)));
    // A clock before 1970 counts as 0, which keeps a minus sign out of the name.
    std::string pattern = (folder / ("korvel-support-" + std::to_string(std::max<std::int64_t>(now_ms(), 0)) +
                                     "-XXXXXX.zip")).string();
    // The 4 is the length of ".zip": mkstemps needs the six X just before that suffix and
    // overwrites them in `pattern` with the name it chose. The descriptor is closed at once
    // because the archive is later written by path.
    const int fd = ::mkstemps(pattern.data(), 4);
    if (fd < 0) return std::unexpected(app_error_from_io(OsError::from_errno()));
    ::close(fd);
    path_ = pattern;
    return {};
  }
  ~TicketArchive() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  const fs::path& path() const { return path_; }

 private:
  // Empty until create() has made the file, so the destructor removes nothing after a failed
  // create().
  fs::path path_;
};

Reply support_submit_ticket_command(CommandCall& call) {
  auto state = call.state<AppState>("state");
  if (!state) return std::move(state.error());
  auto activity = call.state<ActivityLog>("activity");
  if (!activity) return std::move(activity.error());
  auto outbound = call.state<OutboundSettings>("outbound");
  if (!outbound) return std::move(outbound.error());
  auto arguments = report_arguments(call);
  if (!arguments) return std::move(arguments.error());
  auto subject = read_optional_arg<std::string>(call, "subject");
  if (!subject) return std::move(subject.error());
  auto include_database = read_arg<bool>(call, "includeDatabase");
  if (!include_database) return std::move(include_database.error());

  // Copies the request text and the contact from `arguments`, and so must come before
  // report_request below, which moves them out.
  TicketText text{.product = std::string(product_name),
                  .version = std::string(app_version),
                  .channel = product_seams().channel,
                  .subject = std::move(*subject),
                  .request_text = arguments->request_text,
                  .contact_name = arguments->contact_name,
                  .contact_email = arguments->contact_email};
  // Lives in this frame, so every return below removes the file, whether the build failed, the
  // submission failed or both went well.
  TicketArchive archive;
  if (auto created = archive.create(); !created) return app_error_reply(created.error());
  SupportReportRequest request = report_request(**state, std::move(*arguments), *include_database);
  request.output_path = utf8_lossy(archive.path().string());
  auto built = await_job(call.runtime().blocking.spawn(
      [request = std::move(request), state = *state, activity = *activity] {
        return build_support_zip(request, *state, *activity, product_seams());
      }));
  if (!built) return app_error_reply(built.error());
  // Spawned after the build was awaited, so it finds the finished archive. It works on its own
  // copy of the outbound settings and gets the path alone; the file still belongs to `archive`.
  auto submitted = await_job(call.runtime().blocking.spawn(
      [outbound = **outbound, text = std::move(text), path = archive.path(),
       name = utf8_lossy(archive.path().filename().string())] { return submit_jira_ticket(outbound, text, path, name); }));
  if (!submitted) return app_error_reply(submitted.error());
  // A submission that succeeds without a key is still a success and answers null; a key AB-12
  // gives {"issueKey":"AB-12"}.
  return Reply::success(*submitted ? R"({"issueKey":)" + json::to_text(json::Value(**submitted)) + "}"
                                   : std::string(R"({"issueKey":null})"));
}

}  // namespace

std::vector<CommandRow> support_archive_command_rows() {
  return {
      {"support_report", CommandMode::Async, &support_report_command},
      {"support_submit_ticket", CommandMode::Async, &support_submit_ticket_command},
  };
}

}  // namespace korv

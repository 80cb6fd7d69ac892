/*
 * Turns a user's support request into a zip archive and files it with a Jira issue collector. The
 * command first reads its states and arguments, then builds the archive into a temporary file on
 * the blocking pool, and then files it from a second job. Filing takes two POSTs in a fixed order:
 * the upload returns a temporary attachment id, and the form post that opens the ticket names that
 * id. The temporary file is owned by a local object of the command, so it is deleted on success
 * and on early returns alike.
 */
#include "app/commands/support/support_ticket.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>

#include <fmt/format.h>

#include "app/acl.hpp"
#include "app/activity.hpp"
#include "app/bus_args.hpp"
#include "app/commands/support/support_archive.hpp"
#include "app/run_app.hpp"
#include "app/state.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/log_targets.hpp"
#include "core/utf8.hpp"
#include "storage/layers.hpp"

namespace korv {

namespace {

constexpr std::chrono::seconds kTicketRequestLimit{120};
constexpr std::string_view kNoMessage = "(no message provided)";

// A missing key and a value of another type both give none, so a number such as {"id": 7} is not
// taken as text. The object check is left to the callers.
std::optional<std::string> string_member(const json::Value& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// Text that is not JSON, the empty text included, gives none rather than an error; the two reply
// readers below rely on this.
std::optional<json::Value> parse_reply(std::string_view reply) {
  auto value = json::parse(reply);
  if (!value) return std::nullopt;
  return std::move(*value);
}

// Reads the whole file into memory, because the request body is a string and the upload's query
// must state its size beforehand.
std::expected<std::string, AppError> read_archive(const std::filesystem::path& archive) {
  std::ifstream in(archive, std::ios::binary);
  if (!in) return std::unexpected(app_error_from_io(OsError::from_errno()));
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (in.bad()) return std::unexpected(app_error_from_io(OsError::from_errno()));
  return std::move(bytes).str();
}

// The reply text, or the client's failure.
std::expected<std::string, HttpFailure> post(HttpClient& client, HttpRequest request) {
  // The pieces are joined as raw bytes and made valid UTF-8 only at the end. Converting piece by
  // piece would damage a character whose bytes arrive in two pieces.
  std::string reply;
  auto sent = client.send_next(request, [&reply](std::string_view piece) {
    reply.append(piece);
    return true;
  });
  if (!sent) return std::unexpected(std::move(sent.error()));
  return utf8_lossy(reply);
}

// Names and values are both encoded, so an "&" or "=" inside a value cannot split a field. The
// fields ("filename", "a b.zip") and ("size", "10") give filename=a+b.zip&size=10. It serves the
// upload's query as well as the form's body.
std::string form_body(const std::vector<std::pair<std::string_view, std::string>>& fields) {
  std::string body;
  for (const auto& [name, value] : fields) {
    if (!body.empty()) body += '&';
    body += form_encode(name);
    body += '=';
    body += form_encode(value);
  }
  return body;
}

}  // namespace

// Works on bytes, not characters: "a b&c" becomes a+b%26c, and a two-byte UTF-8 letter becomes two
// %XX groups. The ranges are spelled out so that the locale has no say in what is kept.
std::string form_encode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const bool kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' ||
                      c == '-' || c == '.' || c == '_';
    if (kept) {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      // The cast keeps bytes from 0x80 up positive where char is signed, so they print as exactly
      // two hex digits.
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
  }
  return out;
}

std::optional<std::string> trim_optional(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string_view kept = trim_white_space(*text);
  if (kept.empty()) return std::nullopt;
  return std::string(kept);
}

std::string issue_collector_product_key() { return "KORVEL"; }

// Jira's cross-site request check lets a post through when it carries this header. Both requests
// of a submission pass through here.
HttpRequest with_atlassian_token(HttpRequest request) {
  request.headers.emplace_back("X-Atlassian-Token", "no-check");
  return request;
}

// Accepts several reply shapes. In an object a string "id" wins, else the first string member
// found is taken, so {"size": 3, "name": "t1"} gives t1. In an array only the first element
// counts, and only its "id". Anything else gives none, which ends the submission.
std::optional<std::string> temp_id_from_response(std::string_view reply) {
  const auto value = parse_reply(reply);
  if (!value) return std::nullopt;
  if (value->is_object()) {
    if (auto id = string_member(*value, "id")) return id;
    for (const auto& [key, member] : value->items()) {
      if (member.is_string()) return member.get<std::string>();
    }
    return std::nullopt;
  }
  if (value->is_array() && !value->empty() && (*value)[0].is_object()) return string_member((*value)[0], "id");
  return std::nullopt;
}

std::optional<std::string> issue_key_from_response(std::string_view reply) {
  const auto value = parse_reply(reply);
  if (!value || !value->is_object()) return std::nullopt;
  return string_member(*value, "issueKey");
}

std::expected<std::optional<std::string>, AppError> submit_jira_ticket(const OutboundSettings& outbound,
                                                                       const TicketText& text,
                                                                       const std::filesystem::path& archive,
                                                                       std::string_view file_name) {
  // The archive is read before the client is built, so an unreadable file fails without any
  // request being sent.
  auto bytes = read_archive(archive);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  // Blank texts count as absent here, so a subject of only spaces still gets the default summary.
  const std::string summary = trim_optional(text.subject).value_or(std::string(kDefaultSummary));
  const std::string message = trim_optional(text.request_text).value_or(std::string(kNoMessage));
  // The user's message comes first, then a rule and one line such as "Product 1.2 (beta)" naming
  // the build.
  const std::string description =
      fmt::format("{}\n\n---\n{} {} ({})", message, text.product, text.version, text.channel);

  auto client = http_client_builder(outbound).total_limit(kTicketRequestLimit).build();
  if (!client) return std::unexpected(AppError::internal("http client: " + client.error().display()));
  const std::string base = outbound.issue_tracker_base_url;
  // Must be taken before the bytes are moved into the request body below; afterwards the size
  // would no longer be that of the archive.
  const std::string size = std::to_string(bytes->size());
  HttpRequest upload{.method = "POST",
                     .url = base + "/rest/collectors/1.0/tempattachment/" + outbound.issue_collector_id + "?" +
                            form_body({{"filename", std::string(file_name)}, {"size", size}}),
                     .body = std::move(*bytes)};
  upload = with_atlassian_token(std::move(upload));
  upload.headers.emplace_back("Content-Type", "application/zip");
  auto uploaded = post(*client, std::move(upload));
  if (!uploaded) return std::unexpected(AppError::internal("jira attachment upload: " + uploaded.error().display()));
  const auto temp_id = temp_id_from_response(*uploaded);
  // Without an id the form could not refer to the archive, so the submission stops here and the
  // reply goes into the error text for diagnosis.
  if (!temp_id) return std::unexpected(AppError::internal("jira attachment upload: no temp id in response: " + *uploaded));

  HttpRequest form{.method = "POST",
                   .url = base + "/rest/collectors/1.0/template/custom/" + outbound.issue_collector_id,
                   .body = form_body({{"customfield_12517", issue_collector_product_key()},
                                      {"summary", summary},
                                      {"description", description},
                                      {"fullname", trim_optional(text.contact_name).value_or("")},
                                      {"email", trim_optional(text.contact_email).value_or("")},
                                      {"filetoconvert", *temp_id}})};
  form = with_atlassian_token(std::move(form));
  form.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  auto submitted = post(*client, std::move(form));
  // A reply body that cannot be read counts as an empty one.
  if (!submitted && submitted.error().kind != HttpFailure::Kind::Body) {
    return std::unexpected(AppError::internal("jira submit: " + submitted.error().display()));
  }
  // From here on the submission counts as done. A reply without a readable key gives none, not an
  // error, since reporting a failure could lead the user to file the same ticket twice.
  const auto issue_key = issue_key_from_response(submitted ? *submitted : std::string());
  log::info(log::target::support_report, "support ticket submitted (issue={})",
            issue_key ? "Some(" + json::debug_string(*issue_key) + ")" : std::string("None"));
  return issue_key;
}

namespace {

namespace fs = std::filesystem;

// The ticket's archive: a new file of this user alone (0600) in the
// temporary folder, removed when the submission ends.
class TicketArchive {
 public:
  std::expected<void, AppError> create() {
    std::error_code error;
    const fs::path folder = fs::temp_directory_path(error);
    if (error) return std::unexpected(app_error_from_io(OsError::from(error)));
    // The clock is clamped at 0 to keep a minus sign out of the name. The six X characters are
    // replaced by mkstemps, which makes the name unique even for two submissions in the same
    // millisecond.
    std::string pattern = (folder / ("korvel-support-" + std::to_string(std::max<std::int64_t>(now_ms(), 0)) +
                                     "-XXXXXX.zip")).string();
    // The 4 is the length of ".zip", the ending that mkstemps must leave alone. It creates the
    // file and writes the final name back into pattern.
    const int fd = ::mkstemps(pattern.data(), 4);
    if (fd < 0) return std::unexpected(app_error_from_io(OsError::from_errno()));
    ::close(fd);
    // Set only once the file exists, so the destructor never unlinks a name this object did not
    // create.
    path_ = pattern;
    return {};
  }
  ~TicketArchive() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

Reply support_submit_ticket_command(CommandCall& call) {
  auto state = call.state<AppState>("state");
  if (!state) return std::move(state.error());
  auto activity = call.state<ActivityLog>("activity");
  if (!activity) return std::move(activity.error());
  auto outbound = call.state<OutboundSettings>("outbound");
  if (!outbound) return std::move(outbound.error());
  auto arguments = read_support_report_arguments(call);
  if (!arguments) return std::move(arguments.error());
  auto subject = read_optional_arg<std::string>(call, "subject");
  if (!subject) return std::move(subject.error());
  auto include_database = read_arg<bool>(call, "includeDatabase");
  if (!include_database) return std::move(include_database.error());

  // The texts are copied out of the arguments here because the arguments themselves are moved into
  // the report request further down.
  TicketText text{.product = std::string(product_name),
                  .version = std::string(app_version),
                  .channel = product_build_seams().channel,
                  .subject = std::move(*subject),
                  .request_text = arguments->request_text,
                  .contact_name = arguments->contact_name,
                  .contact_email = arguments->contact_email};
  // Declared ahead of both jobs and kept until the command returns, since the first job writes the
  // file by its path and the second reads it back.
  TicketArchive archive;
  if (auto created = archive.create(); !created) return app_error_reply(created.error());
  SupportReportRequest request =
      support_report_request(**state, std::move(*arguments), *include_database);
  request.output_path = utf8_lossy(archive.path().string());
  auto built = await_job(call.runtime().blocking.spawn(
      [request = std::move(request), state = *state, activity = *activity] {
        return build_support_zip(request, *state, *activity, product_build_seams());
      }));
  if (!built) return app_error_reply(built.error());
  // Started only after the build has succeeded. The job holds its own copies of the settings, path
  // and name.
  auto submitted = await_job(call.runtime().blocking.spawn(
      [outbound = **outbound, text = std::move(text), path = archive.path(),
       name = utf8_lossy(archive.path().filename().string())] { return submit_jira_ticket(outbound, text, path, name); }));
  if (!submitted) return app_error_reply(submitted.error());
  // The key goes through the JSON writer, which adds the quotes and escapes it: a key ABC-7 gives
  // {"issueKey":"ABC-7"}.
  return Reply::success(*submitted ? R"({"issueKey":)" + json::to_text(json::Value(**submitted)) + "}"
                                   : std::string(R"({"issueKey":null})"));
}

}  // namespace

std::vector<CommandRow> support_ticket_command_rows() {
  return {{"support_submit_ticket", CommandMode::Async, &support_submit_ticket_command}};
}

}  // namespace korv

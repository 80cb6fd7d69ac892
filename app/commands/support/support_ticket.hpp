#pragma once

// A support archive filed with the issue collector: the archive uploaded as
// a temporary attachment, then the collector's form posted with its id.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/bus.hpp"
#include "app/http.hpp"
#include "app/outbound_settings.hpp"
#include "core/app_error.hpp"

namespace korv {

inline constexpr std::string_view kDefaultSummary = "Korvel support request";

// application/x-www-form-urlencoded: A-Z a-z 0-9 * - . _ kept, a blank is
// "+", every other byte %XX in upper case.
std::string form_encode(std::string_view text);

// None when absent or only white space; else the trimmed text.
std::optional<std::string> trim_optional(const std::optional<std::string>& text);
std::string issue_collector_product_key();
HttpRequest with_atlassian_token(HttpRequest request);

// The upload reply's attachment id; none when there is none to take.
std::optional<std::string> temp_id_from_response(std::string_view reply);
// The form reply's string `issueKey`.
std::optional<std::string> issue_key_from_response(std::string_view reply);

// What the ticket says besides the archive; the texts as the user gave them.
struct TicketText {
  std::string product;
  std::string version;
  std::string channel;  // trimmed
  std::optional<std::string> subject;
  std::optional<std::string> request_text;
  std::optional<std::string> contact_name;
  std::optional<std::string> contact_email;
};

// Both requests on one client; blocks the calling thread. The archive is
// left for the caller to delete.
std::expected<std::optional<std::string>, AppError> submit_jira_ticket(const OutboundSettings& outbound,
                                                                       const TicketText& text,
                                                                       const std::filesystem::path& archive,
                                                                       std::string_view file_name);

// support_submit_ticket {includeDatabase, subject?, screenshotPngBase64?,
// requestText?, contactName?, contactEmail?}: the archive built into a
// temporary file, then filed.
std::vector<CommandRow> support_ticket_command_rows();

}  // namespace korv

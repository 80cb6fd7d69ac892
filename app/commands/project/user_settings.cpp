/*
 * Keeps three small files in the application-data folder and one value in the open project's
 * store, and exposes them as commands. A status call reads its record and compares it with the
 * current terms hash or tour version; accepting or marking seen writes a new record, and a reset
 * deletes the file. File reads go through read_utf8_file_if_present and writes through
 * write_settings_file, which creates the folder first. The command wrappers fetch the state and
 * arguments, call these functions and turn the result into a reply.
 */
#include "app/commands/project/user_settings.hpp"

#include <fmt/format.h>

#include "app/analytics.hpp"
#include "app/bus_args.hpp"
#include "app/commands/project/settings_files.hpp"
#include "core/decode.hpp"
#include "storage/layers.hpp"

namespace korv::embedded {
// Raw bytes with a separate size; no terminating zero is relied on.
extern const unsigned char terms_html[];
extern const std::size_t terms_html_size;
}  // namespace korv::embedded

namespace korv {
namespace {

constexpr std::uint64_t kFnvOffsetBasis = 14695981039346656037ull;
constexpr std::uint64_t kFnvPrime = 1099511628211ull;

std::filesystem::path tos_file(const std::filesystem::path& dir) { return dir / "tos.json"; }
std::filesystem::path onboarding_file(const std::filesystem::path& dir) { return dir / "onboarding.json"; }
std::filesystem::path ui_prefs_file(const std::filesystem::path& dir) { return dir / "ui_prefs.json"; }

// None when the file is absent; a damaged record is Internal, not repaired.
template <class Record>
std::expected<std::optional<Record>, AppError> read_record(const std::filesystem::path& file) {
  auto text = read_utf8_file_if_present(file);
  if (!text) return std::unexpected(app_error_from_io(text.error()));
  // Absence is a normal answer and is kept apart from the errors before and after it.
  if (!text->has_value()) return std::optional<Record>();
  auto parsed = decode::from_json<Record>(**text);
  if (!parsed) return std::unexpected(AppError::internal("parse " + file.string() + ": " + parsed.error().display()));
  return std::optional<Record>(std::move(*parsed));
}

std::expected<void, AppError> write_settings_file(const std::filesystem::path& app_data_dir,
                                                  const std::filesystem::path& file, std::string_view text) {
  // The folder may not exist before the first setting is saved, and the write needs it in place.
  if (auto created = create_folder_with_parents(app_data_dir); !created) {
    return std::unexpected(app_error_from_io(created.error()));
  }
  if (auto written = write_file_atomically(file, text); !written) {
    return std::unexpected(app_error_from_io(written.error()));
  }
  return {};
}

std::expected<void, AppError> remove_settings_file(const std::filesystem::path& file) {
  if (auto removed = remove_file_if_present(file); !removed) return std::unexpected(app_error_from_io(removed.error()));
  return {};
}

}  // namespace

// Each byte is XORed in first and the product taken after; swapping the two gives a different hash
// and no stored acceptance would match. The multiplication wraps modulo 2^64, which is well
// defined for unsigned integers.
std::uint64_t fnv1a_64(std::string_view bytes) {
  std::uint64_t hash = kFnvOffsetBasis;
  // Read as unsigned so that a byte above 0x7F changes the low eight bits only. Byte 0xC3 as a
  // signed char would be -61 and flip the upper 56 bits too.
  for (unsigned char byte : bytes) {
    hash ^= byte;
    hash *= kFnvPrime;
  }
  return hash;
}

// Zero padding keeps the width fixed, so 255 becomes 00000000000000ff. The hash is stored and
// compared as this text, so a change of format would undo earlier acceptances.
std::string hash_text(std::uint64_t hash) { return fmt::format("{:016x}", hash); }

std::string_view terms_text() {
  return {reinterpret_cast<const char*>(embedded::terms_html), embedded::terms_html_size};
}

// Computed from the embedded page on each call, so an edit to the page, even in white space, leads
// to a new hash without a version number to maintain.
std::string current_terms_hash() { return hash_text(fnv1a_64(terms_text())); }

// The keys must stay equal to those in describe for TosAcceptance, since tos_status reads this
// text back through it.
std::string tos_file_text(const TosAcceptance& acceptance) {
  return pretty_object({{"acceptedHash", json_string_text(acceptance.accepted_hash)},
                        {"acceptedAtMs", std::to_string(acceptance.accepted_at_ms)}});
}

// Read back by onboarding_status, so these keys must match describe for OnboardingState.
std::string onboarding_file_text(const OnboardingState& state) {
  return pretty_object({{"seenVersion", std::to_string(state.seen_version)},
                        {"seenAtMs", std::to_string(state.seen_at_ms)}});
}

std::expected<TermsStatus, AppError> tos_status(const std::filesystem::path& app_data_dir) {
  // The current hash is part of the answer whether or not the terms were accepted.
  TermsStatus status{false, current_terms_hash()};
  auto stored = read_record<TosAcceptance>(tos_file(app_data_dir));
  if (!stored) return std::unexpected(std::move(stored.error()));
  // An acceptance counts only for the exact page it was given for; a missing file or another hash
  // means not accepted.
  status.accepted = stored->has_value() && (*stored)->accepted_hash == status.current_hash;
  return status;
}

std::expected<void, AppError> tos_accept(const std::filesystem::path& app_data_dir) {
  // Records the hash of the page embedded now, not one passed in by the caller, and replaces an
  // earlier acceptance.
  const std::string text = tos_file_text(TosAcceptance{current_terms_hash(), now_ms()});
  return write_settings_file(app_data_dir, tos_file(app_data_dir), text);
}

std::expected<void, AppError> tos_reset(const std::filesystem::path& app_data_dir) {
  return remove_settings_file(tos_file(app_data_dir));
}

std::expected<OnboardingStatus, AppError> onboarding_status(const std::filesystem::path& app_data_dir) {
  auto stored = read_record<OnboardingState>(onboarding_file(app_data_dir));
  if (!stored) return std::unexpected(std::move(stored.error()));
  // With the current version at 2, a stored 1 shows the tour again, while 2 or a higher number
  // counts as seen.
  const bool seen = stored->has_value() && (*stored)->seen_version >= kOnboardingVersion;
  return OnboardingStatus{seen, kOnboardingVersion};
}

std::expected<void, AppError> onboarding_mark_seen(const std::filesystem::path& app_data_dir) {
  const std::string text = onboarding_file_text(OnboardingState{kOnboardingVersion, now_ms()});
  return write_settings_file(app_data_dir, onboarding_file(app_data_dir), text);
}

std::expected<void, AppError> onboarding_reset(const std::filesystem::path& app_data_dir) {
  return remove_settings_file(onboarding_file(app_data_dir));
}

// The text is returned unparsed; only its UTF-8 is checked, so the caller must cope with whatever
// was stored.
std::expected<std::optional<std::string>, AppError> ui_prefs_get(const std::filesystem::path& app_data_dir) {
  auto text = read_utf8_file_if_present(ui_prefs_file(app_data_dir));
  if (!text) return std::unexpected(app_error_from_io(text.error()));
  return std::move(*text);
}

// The value is written without being parsed or checked. Bytes that are not UTF-8 would be stored
// but then fail in ui_prefs_get.
std::expected<void, AppError> ui_prefs_set(const std::filesystem::path& app_data_dir, std::string_view value) {
  return write_settings_file(app_data_dir, ui_prefs_file(app_data_dir), value);
}

std::expected<std::optional<std::string>, AppError> ui_dialog_memory_get(AppState& state) {
  // The lock result stays in scope until the return, so the project cannot be let go while its
  // store is read.
  auto project = lock_open_project(state);
  if (!project) return std::unexpected(std::move(project.error()));
  auto value = project->store().get_meta(kDialogMemoryKey);
  if (!value) return std::unexpected(app_error_from_storage(std::move(value.error())));
  return std::move(*value);
}

std::expected<void, AppError> ui_dialog_memory_set(AppState& state, std::string_view value) {
  auto project = lock_open_project(state);
  if (!project) return std::unexpected(std::move(project.error()));
  // Runs under the lock taken above, as in ui_dialog_memory_get.
  if (auto stored = project->store().set_meta(kDialogMemoryKey, value); !stored) {
    return std::unexpected(app_error_from_storage(std::move(stored.error())));
  }
  return {};
}

namespace {

// The reply gets its own copy of the page as a string.
Reply tos_text_command(CommandCall&) { return result_reply(std::string(terms_text())); }

// The rows whose body needs only the application-data folder.
template <auto body>
Reply app_data_command(CommandCall& call) {
  auto state = call.state<AppState>("state");
  if (!state) return std::move(state.error());
  // `body` is a template argument, so each row has its own plain function and the table needs no
  // captured data.
  return result_reply(body((*state)->app_data_dir));
}

// Usage events follow the terms: sending starts when they are accepted and
// stops when the acceptance is withdrawn.
template <auto body, auto on_success>
Reply terms_command(CommandCall& call) {
  auto state = call.state<AppState>("state");
  if (!state) return std::move(state.error());
  auto done = body((*state)->app_data_dir);
  // Usage events change only after the file was written or removed. If that failed, sending stays
  // as it was; if there is no client, the command still succeeds.
  if (done) {
    if (auto client = analytics_client(**state)) on_success(*client);
  }
  return result_reply(std::move(done));
}

Reply ui_prefs_set_command(CommandCall& call) {
  auto state = call.state<AppState>("state");
  if (!state) return std::move(state.error());
  // An argument that cannot be read ends the call before the stored preferences are touched.
  auto value = read_arg<std::string>(call, "value");
  if (!value) return std::move(value.error());
  return result_reply(ui_prefs_set((*state)->app_data_dir, *value));
}

Reply ui_dialog_memory_get_command(CommandCall& call) {
  auto state = call.state<AppState>("state");
  if (!state) return std::move(state.error());
  return result_reply(ui_dialog_memory_get(**state));
}

Reply ui_dialog_memory_set_command(CommandCall& call) {
  auto state = call.state<AppState>("state");
  if (!state) return std::move(state.error());
  // Read before the project is locked, so a bad argument is answered without taking the lock.
  auto value = read_arg<std::string>(call, "value");
  if (!value) return std::move(value.error());
  return result_reply(ui_dialog_memory_set(**state, *value));
}

}  // namespace

std::vector<CommandRow> user_settings_command_rows() {
  constexpr auto queued = CommandMode::Queued;
  return {
      {"tos_text", queued, &tos_text_command},
      {"tos_status", queued, &app_data_command<&tos_status>},
      {"tos_accept", queued, &terms_command<&tos_accept, &analytics_terms_accepted>},
      {"tos_reset", queued, &terms_command<&tos_reset, &analytics_terms_withdrawn>},
      {"onboarding_status", queued, &app_data_command<&onboarding_status>},
      {"onboarding_mark_seen", queued, &app_data_command<&onboarding_mark_seen>},
      {"onboarding_reset", queued, &app_data_command<&onboarding_reset>},
      {"ui_prefs_get", queued, &app_data_command<&ui_prefs_get>},
      {"ui_prefs_set", queued, &ui_prefs_set_command},
      {"ui_dialog_memory_get", queued, &ui_dialog_memory_get_command},
      {"ui_dialog_memory_set", queued, &ui_dialog_memory_set_command},
  };
}

}  // namespace korv

#include "app/commands/project/user_settings.hpp"

#include <fmt/format.h>

#include "app/commands/project/settings_files.hpp"
#include "core/decode.hpp"
#include "storage/layers.hpp"

namespace korv::embedded {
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
  if (!text->has_value()) return std::optional<Record>();
  auto parsed = decode::from_json<Record>(**text);
  if (!parsed) return std::unexpected(AppError::internal("parse " + file.string() + ": " + parsed.error().display()));
  return std::optional<Record>(std::move(*parsed));
}

std::expected<void, AppError> write_settings_file(const std::filesystem::path& app_data_dir,
                                                  const std::filesystem::path& file, std::string_view text) {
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

std::uint64_t fnv1a_64(std::string_view bytes) {
  std::uint64_t hash = kFnvOffsetBasis;
  for (unsigned char byte : bytes) {
    hash ^= byte;
    hash *= kFnvPrime;
  }
  return hash;
}

std::string hash_text(std::uint64_t hash) { return fmt::format("{:016x}", hash); }

std::string_view terms_text() {
  return {reinterpret_cast<const char*>(embedded::terms_html), embedded::terms_html_size};
}

std::string current_terms_hash() { return hash_text(fnv1a_64(terms_text())); }

std::string tos_file_text(const TosAcceptance& acceptance) {
  return pretty_object({{"acceptedHash", json_string_text(acceptance.accepted_hash)},
                        {"acceptedAtMs", std::to_string(acceptance.accepted_at_ms)}});
}

std::string onboarding_file_text(const OnboardingState& state) {
  return pretty_object({{"seenVersion", std::to_string(state.seen_version)},
                        {"seenAtMs", std::to_string(state.seen_at_ms)}});
}

std::expected<TermsStatus, AppError> tos_status(const std::filesystem::path& app_data_dir) {
  TermsStatus status{false, current_terms_hash()};
  auto stored = read_record<TosAcceptance>(tos_file(app_data_dir));
  if (!stored) return std::unexpected(std::move(stored.error()));
  status.accepted = stored->has_value() && (*stored)->accepted_hash == status.current_hash;
  return status;
}

std::expected<void, AppError> tos_accept(const std::filesystem::path& app_data_dir) {
  const std::string text = tos_file_text(TosAcceptance{current_terms_hash(), now_ms()});
  return write_settings_file(app_data_dir, tos_file(app_data_dir), text);
}

std::expected<void, AppError> tos_reset(const std::filesystem::path& app_data_dir) {
  return remove_settings_file(tos_file(app_data_dir));
}

std::expected<OnboardingStatus, AppError> onboarding_status(const std::filesystem::path& app_data_dir) {
  auto stored = read_record<OnboardingState>(onboarding_file(app_data_dir));
  if (!stored) return std::unexpected(std::move(stored.error()));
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

std::expected<std::optional<std::string>, AppError> ui_prefs_get(const std::filesystem::path& app_data_dir) {
  auto text = read_utf8_file_if_present(ui_prefs_file(app_data_dir));
  if (!text) return std::unexpected(app_error_from_io(text.error()));
  return std::move(*text);
}

std::expected<void, AppError> ui_prefs_set(const std::filesystem::path& app_data_dir, std::string_view value) {
  return write_settings_file(app_data_dir, ui_prefs_file(app_data_dir), value);
}

std::expected<std::optional<std::string>, AppError> ui_dialog_memory_get(AppState& state) {
  auto project = lock_open_project(state);
  if (!project) return std::unexpected(std::move(project.error()));
  auto value = project->store().get_meta(kDialogMemoryKey);
  if (!value) return std::unexpected(app_error_from_storage(std::move(value.error())));
  return std::move(*value);
}

std::expected<void, AppError> ui_dialog_memory_set(AppState& state, std::string_view value) {
  auto project = lock_open_project(state);
  if (!project) return std::unexpected(std::move(project.error()));
  if (auto stored = project->store().set_meta(kDialogMemoryKey, value); !stored) {
    return std::unexpected(app_error_from_storage(std::move(stored.error())));
  }
  return {};
}

}  // namespace korv

/*
 * Pairs each settings record with the JSON names it is decoded by and declares the operations over
 * them. The stored records hold what the user did and when; the status records hold the outcome of
 * comparing that with the current terms hash or tour version. Functions given the folder work on
 * files there and need no project, while the dialog memory functions lock the open project and
 * fail when that fails.
 */
#pragma once

// The terms acceptance (tos.json), the onboarding tour (onboarding.json), the
// front end's preferences (ui_prefs.json) and the per-project dialog memory.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/bus.hpp"
#include "app/state.hpp"
#include "core/app_error.hpp"
#include "core/decode_declare.hpp"

namespace korv {

// Raise this to show the tour again to users whose stored version is lower.
inline constexpr std::uint32_t kOnboardingVersion = 2;
// The value lives in the project's store under this key; renaming it would leave values saved
// earlier unread.
inline constexpr std::string_view kDialogMemoryKey = "ui_dialog_memory";

// Ties the acceptance to the hash of the page, not to a version number. The time is stored but
// takes no part in the check.
struct TosAcceptance {
  std::string accepted_hash;
  std::int64_t accepted_at_ms = 0;
};

inline auto describe(decode::Tag<TosAcceptance>) {
  return decode::lenient_record("Record", decode::field("acceptedHash", &TosAcceptance::accepted_hash),
                                decode::field("acceptedAtMs", &TosAcceptance::accepted_at_ms));
}

// The version decides whether the tour counts as seen; the time is only kept.
struct OnboardingState {
  std::uint32_t seen_version = 0;
  std::int64_t seen_at_ms = 0;
};

inline auto describe(decode::Tag<OnboardingState>) {
  return decode::lenient_record("Record", decode::field("seenVersion", &OnboardingState::seen_version),
                                decode::field("seenAtMs", &OnboardingState::seen_at_ms));
}

// Derived on each request and not stored; the hash is that of the embedded page.
struct TermsStatus {
  bool accepted = false;
  std::string current_hash;
};

inline auto describe(decode::Tag<TermsStatus>) {
  return decode::strict_record("TermsStatus", decode::field("accepted", &TermsStatus::accepted),
                               decode::field("currentHash", &TermsStatus::current_hash));
}

struct OnboardingStatus {
  bool seen = false;
  std::uint32_t current_version = kOnboardingVersion;
};

inline auto describe(decode::Tag<OnboardingStatus>) {
  return decode::strict_record("OnboardingStatus", decode::field("seen", &OnboardingStatus::seen),
                               decode::field("currentVersion", &OnboardingStatus::current_version));
}

// 64-bit FNV-1a.
std::uint64_t fnv1a_64(std::string_view bytes);
// Exactly 16 lower-case hex digits.
std::string hash_text(std::uint64_t hash);

// The embedded HTML terms page, byte for byte.
std::string_view terms_text();
// hash_text over fnv1a_64 of terms_text, the value an acceptance is compared with.
std::string current_terms_hash();

// A missing record means not accepted; an unreadable or damaged one is an error.
std::expected<TermsStatus, AppError> tos_status(const std::filesystem::path& app_data_dir);
std::expected<void, AppError> tos_accept(const std::filesystem::path& app_data_dir);
// Succeeds when nothing was accepted before.
std::expected<void, AppError> tos_reset(const std::filesystem::path& app_data_dir);

std::expected<OnboardingStatus, AppError> onboarding_status(const std::filesystem::path& app_data_dir);
std::expected<void, AppError> onboarding_mark_seen(const std::filesystem::path& app_data_dir);
std::expected<void, AppError> onboarding_reset(const std::filesystem::path& app_data_dir);

// None until preferences have been saved; the text is not parsed.
std::expected<std::optional<std::string>, AppError> ui_prefs_get(const std::filesystem::path& app_data_dir);
std::expected<void, AppError> ui_prefs_set(const std::filesystem::path& app_data_dir, std::string_view value);

std::expected<std::optional<std::string>, AppError> ui_dialog_memory_get(AppState& state);
// Fails, storing nothing, when the open project cannot be locked.
std::expected<void, AppError> ui_dialog_memory_set(AppState& state, std::string_view value);

// The pretty file texts.
std::string tos_file_text(const TosAcceptance& acceptance);
std::string onboarding_file_text(const OnboardingState& state);

// The terms, the onboarding tour, the front end's preferences and the
// dialog memory: tos_*, onboarding_*, ui_prefs_* and ui_dialog_memory_*.
std::vector<CommandRow> user_settings_command_rows();

}  // namespace korv

#pragma once

// Updates: whether the download host offers a newer Linux build, with its
// address and the notes since the running version, and saving that file in
// the user's Downloads folder. Nothing downloaded is ever run or opened.

#include <chrono>
#include <compare>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/bus.hpp"
#include "app/folders.hpp"
#include "app/outbound_settings.hpp"
#include "core/app_error.hpp"
#include "core/decode.hpp"

namespace korv {

// The manifest entry this build reads.
inline constexpr std::string_view kPlatformKey = "linux-x86_64";
// A download that brings less than a byte a second over this span ends.
inline constexpr std::chrono::seconds kDownloadStallSpan{60};

struct VersionTriple {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  friend auto operator<=>(const VersionTriple&, const VersionTriple&) = default;
};

struct PlatformEntry {
  std::string url;
  friend bool operator==(const PlatformEntry&, const PlatformEntry&) = default;
};

// latest.json.
struct Manifest {
  std::string version;
  decode::TextMap<PlatformEntry> platforms;
};

// The answer of a check that found a newer version.
struct UpdateInfo {
  std::string version;  // as the manifest writes it
  std::string url;
  std::string notes;
};

inline auto describe(decode::Tag<PlatformEntry>) {
  return decode::lenient_record("PlatformEntry", decode::field("url", &PlatformEntry::url));
}
inline auto describe(decode::Tag<Manifest>) {
  return decode::lenient_record("Manifest", decode::field("version", &Manifest::version),
                                decode::field("platforms", &Manifest::platforms));
}
inline auto describe(decode::Tag<UpdateInfo>) {
  return decode::strict_record("UpdateInfo", decode::field("version", &UpdateInfo::version),
                               decode::field("url", &UpdateInfo::url), decode::field("notes", &UpdateInfo::notes));
}

// "v1.2.3" and "1.2.3.7" give (1, 2, 3); "1.2", "1.2.3-beta" give none.
std::optional<VersionTriple> parse_version_triple(std::string_view text);
// The sections of the notes headed by a version newer than `running`.
std::string release_notes_since(std::string_view notes, const VersionTriple& running);
const PlatformEntry* manifest_platform_entry(const Manifest& manifest);

// What a check or a download needs of the program.
struct UpdateContext {
  OutboundSettings outbound;
  std::string running_version;  // full text form
  std::shared_ptr<const Folders> folders;
  std::chrono::seconds stall_span = kDownloadStallSpan;
};

// Both block the calling thread on their transfers (the blocking pool).
std::expected<std::optional<UpdateInfo>, AppError> update_check(const UpdateContext& context);
// The saved file's path.
std::expected<std::string, AppError> update_download(const UpdateContext& context, std::string_view url);

// "update_check" and "update_download", with the outbound settings, the
// running version and the folders.
std::vector<CommandRow> update_command_rows();

}  // namespace korv

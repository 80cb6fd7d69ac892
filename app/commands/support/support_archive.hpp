#pragma once

// The support archive: one ZIP file with the manifest, the request text,
// the machine, the activity log, the layers, the log files, the window
// picture and, when asked, a consistent copy of the project database.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/bus.hpp"
#include "app/commands/support/system_info.hpp"
#include "core/app_error.hpp"
#include "core/json_value.hpp"

struct zip;

namespace korv {

struct AppState;
class ActivityLog;

// libzip writes ZIP64 records for deflated input above this many bytes; an
// entry never needs them below it.
inline constexpr std::uint64_t kZipEntryBound = 4'293'656'963;

// The one form of every entry: Deflate level 6, this DOS time, a regular
// file rw-r--r-- made by Unix.
struct ZipEntryOptions {
  std::uint16_t dos_time = 0;
  std::uint16_t dos_date = 0;
};

// The moment's UTC fields; outside 1980 to 2107, 1980-01-01 00:00:00.
ZipEntryOptions zip_entry_options(std::int64_t unix_ms);

// A ZIP file written at close into a ReplacingFile of the output, renamed
// over it; until then the output is left as it is. Each entry's data is
// read at close: buffers the writer keeps, files opened when added.
class ZipWriter {
 public:
  // Refused as ReplacingFile::create refuses the output, by
  // app_error_from_replace.
  static std::expected<ZipWriter, AppError> open(const std::string& output);
  ZipWriter(ZipWriter&& other) noexcept;
  ZipWriter& operator=(ZipWriter&&) = delete;
  // Without a close: nothing is written.
  ~ZipWriter();

  // Errors are the writer's texts ("File already exists").
  std::expected<void, std::string> add_bytes(std::string_view name, std::string bytes, const ZipEntryOptions& options);
  // Takes the file and `length` bytes from its start.
  std::expected<void, std::string> add_file(std::string_view name, std::FILE* file, std::uint64_t length,
                                            const ZipEntryOptions& options);
  // Io for a system failure, else Internal "finalize zip: {}".
  std::expected<void, AppError> close();

  // The file and the buffers, where libzip's callbacks find them.
  struct Parts;

 private:
  ZipWriter(zip* archive, std::unique_ptr<Parts> parts);
  std::expected<void, std::string> add_source(std::string_view name, void* source, const ZipEntryOptions& options);

  zip* archive_ = nullptr;
  std::unique_ptr<Parts> parts_;
};

// Pretty JSON of `value` as the entry `name`; "zip {name}: {}" when the
// entry cannot be started.
std::expected<void, AppError> zip_write_json(ZipWriter& writer, const ZipEntryOptions& options, std::string_view name,
                                             const json::Value& value);

struct SupportReportRequest {
  std::string output_path;
  std::string app_name;
  std::string app_version;
  std::optional<std::string> screenshot_png_base64;
  std::optional<std::string> request_text;
  std::optional<std::string> contact_name;
  std::optional<std::string> contact_email;
  std::optional<std::filesystem::path> log_dir;
  bool include_database = false;
};

struct SupportReportResult {
  std::string path;
  std::uint64_t bytes = 0;
};

// What a build reads besides its request; tests put in their own.
struct SupportBuildSeams {
  std::shared_ptr<SystemReader> system = proc_system_reader();
  std::chrono::milliseconds usage_wait = kUsageSampleWait;
  std::uint64_t entry_bound = kZipEntryBound;
  std::string channel;  // trimmed release channel
};

// Blocks the calling thread (a blocking-pool thread) for the build, at
// least the usage wait.
std::expected<SupportReportResult, AppError> build_support_zip(const SupportReportRequest& request, AppState& state,
                                                               ActivityLog& activity, const SupportBuildSeams& seams);

// The texts a report and a ticket both read from the front end.
struct SupportReportArguments {
  std::optional<std::string> screenshot;
  std::optional<std::string> request_text;
  std::optional<std::string> contact_name;
  std::optional<std::string> contact_email;
};

std::expected<SupportReportArguments, Reply> read_support_report_arguments(
    const CommandCall& call);

// The shell's package information and log folder.
SupportReportRequest support_report_request(const AppState& state, SupportReportArguments arguments,
                                            bool include_database);

// The seams of a build the product makes: the process's own readings and
// its trimmed release channel.
SupportBuildSeams product_build_seams();

// support_report {outputPath, includeDatabase, screenshotPngBase64?,
// requestText?, contactName?, contactEmail?}.
std::vector<CommandRow> support_archive_command_rows();

}  // namespace korv

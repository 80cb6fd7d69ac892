/*
 * Builds the support archive: a zip with a manifest, the user's message, system, activity and
 * layer summaries, and optionally logs, a screenshot and a copy of the project database. The
 * command checks its arguments and runs build_support_zip as a blocking job. ZipWriter first only
 * registers entries; libzip reads, compresses and writes them all in close, through
 * archive_file_source into a temporary that is then renamed over the output. Buffers, open files
 * and the database copy must therefore live until close, which decides the order of declarations
 * and who owns what.
 */
#include "app/commands/support/support_archive.hpp"

#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <ctime>
#include <deque>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "app/acl.hpp"
#include "app/activity.hpp"
#include "app/bus_args.hpp"
#include "app/commands/support/support_report.hpp"
#include "app/run_app.hpp"
#include "app/state.hpp"
#include "core/atomic_file.hpp"
#include "core/base64.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/log_targets.hpp"
#include "core/utf8.hpp"
#include "storage/layers.hpp"

namespace korv {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = log::target::support_report;
constexpr std::uint32_t kEntryMode = 0x81A4;  // a regular file, rw-r--r--
constexpr std::string_view kNoMessage = "(no message provided)";

AppError os_error(int code) { return app_error_from_io(OsError{code}); }

}  // namespace

// Packs a UTC time into the zip format's DOS fields, which have two-second steps and a seven-bit
// year counted from 1980. 2024-03-15 13:45:30 gives time 13<<11 | 45<<5 | 15 = 28079 and date
// 44<<9 | 3<<5 | 15 = 22639.
ZipEntryOptions zip_entry_options(std::int64_t unix_ms) {
  std::tm fields{};
  const std::time_t seconds = static_cast<std::time_t>(unix_ms / 1000);
  // tm_year counts from 1900, so 80 to 207 is 1980 to 2107, the span seven bits can hold. Anything
  // else becomes 1 January 1980 at midnight, since day and month zero are not valid dates.
  if (unix_ms < 0 || gmtime_r(&seconds, &fields) == nullptr || fields.tm_year < 80 || fields.tm_year > 207) {
    return {.dos_time = 0, .dos_date = (1 << 5) | 1};
  }
  return {.dos_time = static_cast<std::uint16_t>((fields.tm_hour << 11) | (fields.tm_min << 5) | (fields.tm_sec / 2)),
          .dos_date = static_cast<std::uint16_t>(((fields.tm_year - 80) << 9) | ((fields.tm_mon + 1) << 5) |
                                                 fields.tm_mday)};
}

// ---- the writer

struct ZipWriter::Parts {
  // Lives on the heap because libzip keeps a raw pointer to it as the source's user data; a
  // ZipWriter can then be moved without that pointer going stale.
  explicit Parts(ReplacingFile replacing) : file(std::move(replacing)) { zip_error_init(&error); }
  ~Parts() { zip_error_fini(&error); }
  Parts(const Parts&) = delete;
  Parts& operator=(const Parts&) = delete;

  ReplacingFile file;
  zip_error_t error;             // the last failure, for libzip to ask after
  // A deque, because adding to its end leaves earlier strings where they are. A vector would move
  // them when it grows, and the bytes of short strings lie inside the string object, so pointers
  // held by libzip would dangle.
  std::deque<std::string> kept;  // read by libzip at close
};

namespace {

// Keeps the system error code beside the libzip error, so that close can report the real cause,
// such as a full disk. The -1 is libzip's sign of failure in a source callback.
zip_int64_t failed_write(zip_error_t& error, const OsError& cause) {
  zip_error_set(&error, ZIP_ER_WRITE, cause.code);
  return -1;
}

// libzip's view of the archive file: the writer's temporary, written from
// its start at close and renamed over the output afterwards. It answers
// "no such file" to the stat, so libzip starts a new archive and never
// reads from it.
zip_int64_t archive_file_source(void* parts_pointer, void* data, zip_uint64_t length, zip_source_cmd_t command) {
  auto& parts = *static_cast<ZipWriter::Parts*>(parts_pointer);
  switch (command) {
    case ZIP_SOURCE_SUPPORTS:
      // Only the commands for a writable source are announced.
      return ZIP_SOURCE_SUPPORTS_WRITABLE;
    case ZIP_SOURCE_STAT:
      zip_error_set(&parts.error, ZIP_ER_READ, ENOENT);
      return -1;
    case ZIP_SOURCE_ERROR:
      // libzip asks for this after another command has answered -1, so each failing branch must
      // fill parts.error first.
      return zip_error_to_data(&parts.error, data, length);
    // Nothing to do at these points: the temporary is open already, the rename waits for
    // ZipWriter::close, and the Parts belong to the ZipWriter, so freeing the source must not
    // delete them.
    case ZIP_SOURCE_BEGIN_WRITE:
    case ZIP_SOURCE_COMMIT_WRITE:
    case ZIP_SOURCE_ROLLBACK_WRITE:
    case ZIP_SOURCE_FREE:
      return 0;
    case ZIP_SOURCE_WRITE: {
      // Answers with the whole length or a failure, never a partial count.
      auto written = parts.file.write(std::string_view(static_cast<const char*>(data), length));
      return written ? static_cast<zip_int64_t>(length) : failed_write(parts.error, written.error());
    }
    // libzip goes back to an entry's header once the sizes and checksum are known, so the file
    // must be seekable.
    case ZIP_SOURCE_SEEK_WRITE: {
      // Yields null and sets the error when the argument block is too small.
      const auto* seek = ZIP_SOURCE_GET_ARGS(zip_source_args_seek_t, data, length, &parts.error);
      if (seek == nullptr) return -1;
      auto moved = parts.file.seek(seek->offset, seek->whence);
      return moved ? 0 : failed_write(parts.error, moved.error());
    }
    case ZIP_SOURCE_TELL_WRITE: {
      // Moving by zero from the current position reports where the file stands.
      auto at = parts.file.seek(0, SEEK_CUR);
      return at ? static_cast<zip_int64_t>(*at) : failed_write(parts.error, at.error());
    }
    default:
      // Reading, and the removal of an archive left without entries, which
      // a support archive never is.
      zip_error_set(&parts.error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

}  // namespace

ZipWriter::ZipWriter(zip* archive, std::unique_ptr<Parts> parts) : archive_(archive), parts_(std::move(parts)) {}
// The source is left with a null archive, so its destructor does not discard what the new writer
// now owns.
ZipWriter::ZipWriter(ZipWriter&& other) noexcept
    : archive_(std::exchange(other.archive_, nullptr)), parts_(std::move(other.parts_)) {}
ZipWriter::~ZipWriter() {
  // An archive that was not closed is dropped without being written. This runs before the members
  // are destroyed, so the Parts are still there if libzip calls the source while it lets go.
  if (archive_ != nullptr) zip_discard(archive_);
}

std::expected<ZipWriter, AppError> ZipWriter::open(const std::string& output) {
  auto file = ReplacingFile::create(output);
  if (!file) return std::unexpected(app_error_from_replace(file.error(), output));
  auto parts = std::make_unique<Parts>(std::move(*file));
  zip_error_t error;
  zip_error_init(&error);
  // The source stores parts.get(), so the Parts must outlive it on each path, including the
  // failing ones below.
  zip_source_t* source = zip_source_function_create(archive_file_source, parts.get(), &error);
  zip* archive = source == nullptr ? nullptr : zip_open_from_source(source, ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (archive == nullptr) {
    // libzip takes over the source only when the open succeeds; after a failure it is still ours
    // to free.
    if (source != nullptr) zip_source_free(source);
    // The text is copied before zip_error_fini, which may release the string it points to.
    AppError failure = AppError::internal(std::string("zip open: ") + zip_error_strerror(&error));
    zip_error_fini(&error);
    return std::unexpected(std::move(failure));
  }
  zip_error_fini(&error);
  return ZipWriter(archive, std::move(parts));
}

std::expected<void, std::string> ZipWriter::add_source(std::string_view name, void* source,
                                                       const ZipEntryOptions& options) {
  // Takes ownership of the source: after a successful add it belongs to the archive, and after a
  // failed one it is freed here.
  auto* data = static_cast<zip_source_t*>(source);
  // Without ZIP_FL_OVERWRITE a name that is already in the archive is refused.
  const zip_int64_t index = zip_file_add(archive_, std::string(name).c_str(), data, ZIP_FL_ENC_GUESS);
  if (index < 0) {
    zip_source_free(data);
    return std::unexpected(std::string(zip_strerror(archive_)));
  }
  const auto entry = static_cast<zip_uint64_t>(index);
  // Deflate at level 6, with the shared timestamp. The upper 16 bits of the external attributes
  // hold the Unix mode, hence the shift. A failure here leaves the entry registered, so the caller
  // should give up the whole writer.
  if (zip_set_file_compression(archive_, entry, ZIP_CM_DEFLATE, 6) != 0 ||
      zip_file_set_dostime(archive_, entry, options.dos_time, options.dos_date, 0) != 0 ||
      zip_file_set_external_attributes(archive_, entry, 0, ZIP_OPSYS_UNIX, kEntryMode << 16) != 0) {
    return std::unexpected(std::string(zip_strerror(archive_)));
  }
  return {};
}

std::expected<void, std::string> ZipWriter::add_bytes(std::string_view name, std::string bytes,
                                                      const ZipEntryOptions& options) {
  // The bytes move into the Parts because libzip reads them only at close.
  const std::string& kept = parts_->kept.emplace_back(std::move(bytes));
  // The last argument, 0, tells libzip not to free the buffer; the string keeps ownership.
  zip_source_t* source = zip_source_buffer(archive_, kept.data(), kept.size(), 0);
  if (source == nullptr) return std::unexpected(std::string(zip_strerror(archive_)));
  return add_source(name, source, options);
}

std::expected<void, std::string> ZipWriter::add_file(std::string_view name, std::FILE* file, std::uint64_t length,
                                                     const ZipEntryOptions& options) {
  // Takes ownership of `file` whatever the outcome, so callers must not close it afterwards. Once
  // the source exists, libzip closes the file when the source is freed.
  zip_error_t error;
  zip_error_init(&error);
  // A non-empty log that grows after it was opened contributes only the bytes counted then.
  zip_source_t* source = zip_source_filep_create(file, 0, static_cast<zip_int64_t>(length), &error);
  if (source == nullptr) {
    std::fclose(file);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return std::unexpected(std::move(text));
  }
  zip_error_fini(&error);
  return add_source(name, source, options);
}

std::expected<void, AppError> ZipWriter::close() {
  // All compressing and reading of entries happens here, so a log or database copy that cannot be
  // read shows up now and not when it was added.
  if (zip_close(archive_) != 0) {
    zip_error_t* error = zip_get_error(archive_);
    // System failures keep their errno and become I/O errors; the rest are reported as Internal
    // with libzip's text. Both are read before the discard, which frees the error along with the
    // archive.
    AppError failure = zip_error_system_type(error) == ZIP_ET_SYS
                           ? os_error(zip_error_code_system(error))
                           : AppError::internal(std::string("finalize zip: ") + zip_error_strerror(error));
    // A failed zip_close leaves the archive allocated. It is discarded here and the pointer
    // cleared so that the destructor does not discard it again.
    zip_discard(std::exchange(archive_, nullptr));
    return std::unexpected(std::move(failure));
  }
  // A successful zip_close has freed the archive already.
  archive_ = nullptr;
  // The output is replaced only after the whole archive was written, so a failed build does not
  // leave half a zip under that name.
  if (auto committed = parts_->file.commit(); !committed) return std::unexpected(app_error_from_io(committed.error()));
  return {};
}

std::expected<void, AppError> zip_write_json(ZipWriter& writer, const ZipEntryOptions& options, std::string_view name,
                                             const json::Value& value) {
  if (auto added = writer.add_bytes(name, json::to_pretty_text(value), options); !added) {
    return std::unexpected(AppError::internal("zip " + std::string(name) + ": " + added.error()));
  }
  return {};
}

// ---- the build

namespace {

// Text made up of white space alone counts as not given.
std::optional<std::string> trimmed(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string_view kept = trim_white_space(*text);
  if (kept.empty()) return std::nullopt;
  return std::string(kept);
}

// Contact fields that were left out or blank appear as null, so the manifest has the same keys in
// each report.
json::Value manifest_json(const SupportReportRequest& request, const SupportBuildSeams& seams, std::int64_t generated) {
  const auto text_or_null = [](const std::optional<std::string>& text) {
    return text ? json::Value(*text) : json::Value();
  };
  return {{"app", request.app_name},
          {"buildType", "release"},
          {"channel", seams.channel},
          {"contactEmail", text_or_null(trimmed(request.contact_email))},
          {"contactName", text_or_null(trimmed(request.contact_name))},
          {"generatedAtMs", generated},
          {"schema", "korvel-support-report/1"},
          {"version", request.app_version}};
}

// A file read at close, opened now with its length now.
struct OpenedFile {
  // A plain pointer: whoever holds it must either close it or pass it to ZipWriter::add_file.
  std::FILE* file = nullptr;
  std::uint64_t length = 0;
};

std::optional<OpenedFile> open_for_entry(const fs::path& path) {
  std::FILE* file = std::fopen(path.c_str(), "rbe");
  if (file == nullptr) return std::nullopt;
  struct stat status {};
  // Asks the open descriptor and not the path, so length and bytes belong to the same file even if
  // a log is renamed in between.
  if (::fstat(::fileno(file), &status) != 0) {
    std::fclose(file);
    return std::nullopt;
  }
  return OpenedFile{file, static_cast<std::uint64_t>(status.st_size)};
}

std::expected<void, AppError> add_log_files(ZipWriter& writer, const ZipEntryOptions& options, const fs::path& folder,
                                            std::uint64_t bound) {
  std::error_code error;
  fs::directory_iterator listing(folder, error);
  // A folder that is missing or cannot be listed gives a report without logs, not a failure.
  if (error) return {};
  for (auto entry = fs::begin(listing); entry != fs::end(listing); entry.increment(error)) {
    if (error) break;
    std::error_code kind_error;
    // Subfolders are skipped, not searched. A link to a regular file counts, as this check follows
    // links.
    if (!entry->is_regular_file(kind_error)) continue;
    const std::string name = utf8_lossy(entry->path().filename().string());
    auto opened = open_for_entry(entry->path());
    // A log that cannot be opened is left out and the others are still added.
    if (!opened) continue;
    // A log of exactly `bound` bytes is accepted; one byte more fails the whole report. The file
    // is closed here because add_file has not taken it over yet.
    if (opened->length > bound) {
      std::fclose(opened->file);
      return std::unexpected(os_error(EFBIG));
    }
    if (auto added = writer.add_file(name, opened->file, opened->length, options); !added) {
      return std::unexpected(AppError::internal("zip log " + name + ": " + added.error()));
    }
  }
  return {};
}

void add_screenshot(ZipWriter& writer, const ZipEntryOptions& options, std::string_view text,
                    std::expected<void, AppError>& outcome) {
  // Accepts a data URL as well as bare base64: data:image/png;base64,AAAA is cut to AAAA, and text
  // without a comma is used whole. The comma is not a base64 character, so the cut cannot fall
  // inside the data.
  const std::size_t comma = text.rfind(',');
  auto decoded = base64_decode_strict(comma == std::string_view::npos ? text : text.substr(comma + 1));
  // A bad picture costs only the screenshot; `outcome` keeps its success and the report goes on.
  if (!decoded) {
    log::warn(kLogTarget, "support report: screenshot base64 decode failed: {}", decoded.error());
    return;
  }
  if (auto added = writer.add_bytes("screenshot.png", std::move(*decoded), options); !added) {
    outcome = std::unexpected(AppError::internal("zip screenshot: " + added.error()));
  }
}

// A private folder in the temporary folder for the database copy, removed
// with everything in it.
class PrivateFolder {
 public:
  PrivateFolder() = default;
  // mkdtemp: 0700, a name no one else holds. False with errno set.
  bool create() {
    std::error_code error;
    // mkdtemp replaces the six X characters in place, so the path has to be a writable string.
    std::string pattern = (fs::temp_directory_path(error) / "korvel-support-db-XXXXXX").string();
    if (error) {
      // The caller builds its message from errno, so the library's error code is copied there.
      errno = error.value();
      return false;
    }
    if (::mkdtemp(pattern.data()) == nullptr) return false;
    // Set only once the folder exists, so the destructor removes nothing after a failed create.
    path_ = pattern;
    return true;
  }
  ~PrivateFolder() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  // A copy would remove the same folder a second time, perhaps while the other still needs it.
  PrivateFolder(const PrivateFolder&) = delete;
  PrivateFolder& operator=(const PrivateFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Prefers the inner storage error's own text; other kinds of error are shown whole.
std::string storage_cause(const CoreError& error) {
  if (const auto* storage = error.get<CoreError::Storage>()) return storage->inner.display();
  return error.display();
}

// The open project's database as one consistent copy, taken under both
// locks; they are released before the copy is read. None with a warning
// when the copy fails; none silently with no project open.
std::optional<fs::path> snapshot_database(AppState& state, PrivateFolder& folder) {
  auto guard = lock_active_project(state);
  // A lock that cannot be taken is treated like having no open project: none, without a warning.
  if (!guard || !**guard) return std::nullopt;
  if (!folder.create()) {
    log::warn(kLogTarget, "support report: cannot read project.db: {}", OsError::from_errno().display());
    return std::nullopt;
  }
  // The folder belongs to the caller, so the copy stays in place after this function returns and
  // the locks are gone.
  const fs::path copy = folder.path() / "project.db";
  if (auto taken = (**guard)->store.snapshot_to(copy); !taken) {
    log::warn(kLogTarget, "support report: cannot read project.db: {}", storage_cause(taken.error()));
    return std::nullopt;
  }
  return copy;
}

std::expected<void, AppError> add_database(ZipWriter& writer, const ZipEntryOptions& options, AppState& state,
                                           PrivateFolder& folder, std::uint64_t bound) {
  const auto copy = snapshot_database(state, folder);
  // The database is an extra: without a copy the report is still built. Only a copy above the
  // bound or a failed add ends it.
  if (!copy) return {};
  auto opened = open_for_entry(*copy);
  if (!opened) {
    log::warn(kLogTarget, "support report: cannot read project.db: {}", OsError::from_errno().display());
    return {};
  }
  if (opened->length > bound) {
    std::fclose(opened->file);
    return std::unexpected(os_error(EFBIG));
  }
  if (auto added = writer.add_file("database/project.db", opened->file, opened->length, options); !added) {
    return std::unexpected(AppError::internal("zip db project.db: " + added.error()));
  }
  return {};
}

// Registers the entries one after another and stops at the first error; the caller then drops the
// writer. Problems with the optional parts are mostly tolerated in the helpers, so what arrives
// here as an error ends the report.
std::expected<void, AppError> add_entries(ZipWriter& writer, const ZipEntryOptions& options,
                                          const SupportReportRequest& request, AppState& state, ActivityLog& activity,
                                          const SupportBuildSeams& seams, std::int64_t generated,
                                          PrivateFolder& database_folder) {
  if (auto written = zip_write_json(writer, options, "manifest.json", manifest_json(request, seams, generated)); !written) {
    return written;
  }
  const auto message = trimmed(request.request_text);
  if (auto added = writer.add_bytes("request.txt", message ? *message : std::string(kNoMessage), options); !added) {
    return std::unexpected(AppError::internal("zip request: " + added.error()));
  }
  // Sampling may take up to the caller-chosen wait. With no system source a default sample is
  // used, so system.json is present either way.
  const SystemSample sample = seams.system ? seams.system->sample(seams.usage_wait) : SystemSample{};
  if (auto written = zip_write_json(writer, options, "system.json", system_info_json(sample)); !written) return written;
  const auto entries = activity.snapshot();
  if (auto written = zip_write_json(writer, options, "activity.json", activity_entry_serialize(entries)); !written) {
    return written;
  }
  if (auto written = zip_write_json(writer, options, "layers.json", layers_summary_json(state)); !written) {
    return written;
  }
  if (request.log_dir) {
    if (auto added = add_log_files(writer, options, *request.log_dir, seams.entry_bound); !added) return added;
  }
  // Starts as success; add_screenshot changes it only when the zip entry itself cannot be added.
  std::expected<void, AppError> outcome;
  if (request.screenshot_png_base64) add_screenshot(writer, options, *request.screenshot_png_base64, outcome);
  if (!outcome) return outcome;
  if (request.include_database) return add_database(writer, options, state, database_folder, seams.entry_bound);
  return {};
}

}  // namespace

std::expected<SupportReportResult, AppError> build_support_zip(const SupportReportRequest& request, AppState& state,
                                                               ActivityLog& activity, const SupportBuildSeams& seams) {
  // A clock set before 1970 would give a negative time; it is raised to 0. The same instant goes
  // into the manifest and, as a DOS time, onto each entry.
  const std::int64_t generated = std::max<std::int64_t>(now_ms(), 0);
  const ZipEntryOptions options = zip_entry_options(generated);
  // Declared first, removed last: the writer reads the copy at close.
  PrivateFolder database_folder;
  // Declared after the folder and so destroyed before it, on early returns too: libzip lets go of
  // the database copy before the folder is removed.
  auto writer = ZipWriter::open(request.output_path);
  if (!writer) return std::unexpected(std::move(writer.error()));
  if (auto added = add_entries(*writer, options, request, state, activity, seams, generated, database_folder); !added) {
    return std::unexpected(std::move(added.error()));
  }
  if (auto closed = writer->close(); !closed) return std::unexpected(std::move(closed.error()));
  std::error_code error;
  const std::uintmax_t size = fs::file_size(fs::path(request.output_path), error);
  // The archive is in place by now, so an unreadable size is reported as 0 and not as a failed
  // report.
  const std::uint64_t bytes = error ? 0 : static_cast<std::uint64_t>(size);
  log::info(kLogTarget, "support report written: {} ({} bytes)", request.output_path, bytes);
  return SupportReportResult{request.output_path, bytes};
}

std::expected<SupportReportArguments, Reply> read_support_report_arguments(
    const CommandCall& call) {
  SupportReportArguments out;
  // Pairs each argument name with the field it fills, so one loop covers them all. An absent
  // argument leaves its field empty, and the first unreadable one ends the reading with its error
  // reply.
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

// Leaves output_path unset; the caller must fill it in before build_support_zip opens the output.
SupportReportRequest support_report_request(const AppState& state, SupportReportArguments arguments,
                                            bool include_database) {
  return SupportReportRequest{.app_name = std::string(product_name),
                              .app_version = std::string(app_version),
                              .screenshot_png_base64 = std::move(arguments.screenshot),
                              .request_text = std::move(arguments.request_text),
                              .contact_name = std::move(arguments.contact_name),
                              .contact_email = std::move(arguments.contact_email),
                              .log_dir = state.app_data_dir / "logs",
                              .include_database = include_database};
}

SupportBuildSeams product_build_seams() {
  // Only the channel is set, trimmed of white space; the other seams keep their defaults.
  return SupportBuildSeams{.channel = std::string(trim_white_space(release_channel()))};
}

namespace {

Reply support_report_command(CommandCall& call) {
  auto state = call.state<AppState>("state");
  if (!state) return std::move(state.error());
  auto activity = call.state<ActivityLog>("activity");
  if (!activity) return std::move(activity.error());
  auto output = read_arg<std::string>(call, "outputPath");
  if (!output) return std::move(output.error());
  auto arguments = read_support_report_arguments(call);
  if (!arguments) return std::move(arguments.error());
  auto include_database = read_arg<bool>(call, "includeDatabase");
  if (!include_database) return std::move(include_database.error());
  // Checked before the job starts, so nothing is created or replaced at a refused path.
  if (auto refused = refuse_open_project_file(**state, *output); !refused) return app_error_reply(refused.error());
  SupportReportRequest request =
      support_report_request(**state, std::move(*arguments), *include_database);
  request.output_path = std::move(*output);
  auto job = call.runtime().blocking.spawn(
      [request = std::move(request), state = *state, activity = *activity] {
        return build_support_zip(request, *state, *activity, product_build_seams());
      });
  auto built = await_job(std::move(job));
  if (!built) return app_error_reply(built.error());
  // The path goes through the JSON writer so that quotes and backslashes are escaped. Doubled
  // braces stand for single ones, giving for example {"path":"a.zip","bytes":1234}.
  return Reply::success(fmt::format(R"({{"path":{},"bytes":{}}})", json::to_text(json::Value(built->path)), built->bytes));
}

}  // namespace

std::vector<CommandRow> support_archive_command_rows() {
  return {{"support_report", CommandMode::Async, &support_report_command}};
}

}  // namespace korv

/*
 * Checks the download host for a newer release and saves a release file in the Downloads folder.
 * update_check reads the manifest, compares version triples and fetches the notes only for a newer
 * version that has an entry for this platform. update_download tests the address and the file name
 * before any request; fetch_into then runs one download_hop per address, and each redirect must
 * pass the same host test. The body gathers in a PartFile, which takes its final name only after
 * the transfer has succeeded. The command functions at the end run this work on the blocking pool
 * and turn the result into a Reply.
 */
#include "app/commands/update/update.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "app/acl.hpp"
#include "app/bus_args.hpp"
#include "app/http.hpp"
#include "core/atomic_file.hpp"
#include "core/log.hpp"
#include "core/log_targets.hpp"
#include "core/utf8.hpp"

namespace korv {
namespace {

namespace fs = std::filesystem;

std::string triple_text(const VersionTriple& triple) {
  return fmt::format("{}.{}.{}", triple.major, triple.minor, triple.patch);
}

// An optional "+", then ASCII digits only, below 2^64.
std::optional<std::uint64_t> version_number(std::string_view piece) {
  // One sign at most is taken off, since from_chars accepts none itself; "++1" then fails the
  // digit loop.
  if (piece.starts_with('+')) piece.remove_prefix(1);
  if (piece.empty()) return std::nullopt;
  for (char c : piece) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
  // A number of 2^64 or more, such as 18446744073709551616, is reported as out of range here and
  // does not wrap.
  if (error != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<VersionTriple> parse_version_triple(std::string_view text) {
  text = trim_white_space(text);
  while (text.starts_with('v')) text.remove_prefix(1);
  std::array<std::uint64_t, 3> numbers{};
  for (std::size_t index = 0; index < numbers.size(); ++index) {
    const std::size_t dot = text.find('.');
    auto number = version_number(text.substr(0, dot));
    if (!number) return std::nullopt;
    numbers[index] = *number;
    if (dot == std::string_view::npos) {
      // "1.2" runs out of dots at index 1, and 1 + 1 < 3 means a number is missing; at index 2 the
      // end of the text is the normal finish.
      if (index + 1 < numbers.size()) return std::nullopt;
      break;
    }
    text.remove_prefix(dot + 1);
  }
  return VersionTriple{numbers[0], numbers[1], numbers[2]};
}

// One pass with one flag: each "## " heading sets it anew, and the heading and the lines below it
// are kept or dropped by it. Text before the first heading is dropped, and the order of the
// sections does not matter.
std::string release_notes_since(std::string_view notes, const VersionTriple& running) {
  std::string taken;
  bool in_newer_section = false;
  while (!notes.empty()) {
    const std::size_t end = notes.find('\n');
    std::string_view line = notes.substr(0, end);
    notes = end == std::string_view::npos ? std::string_view() : notes.substr(end + 1);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    // "### Fixes" does not match, as its third character is not a space, so subheadings stay with
    // their section.
    if (line.starts_with("## ")) {
      const auto version = parse_version_triple(line.substr(3));
      // A heading that is more than a version, such as "## Unreleased" or "## 1.3.0 (beta)", gives
      // no triple and so ends the section before it.
      in_newer_section = version && *version > running;
    }
    if (in_newer_section) {
      taken += line;
      taken += '\n';
    }
  }
  return std::string(trim_white_space(taken));
}

const PlatformEntry* manifest_platform_entry(const Manifest& manifest) {
  return manifest.platforms.find(kPlatformKey);
}

// An empty optional means there is nothing to offer; an error means the running version, the
// manifest or its version could not be fetched or read.
std::expected<std::optional<UpdateInfo>, AppError> update_check(const UpdateContext& context) {
  const auto running = parse_version_triple(context.running_version);
  if (!running) return std::unexpected(AppError::internal("unparseable app version: " + context.running_version));
  const std::string current = triple_text(*running);
  const std::string& base = context.outbound.download_base_url;

  auto manifest_text = fetch_text(context.outbound, base + "/latest.json");
  if (!manifest_text) return std::unexpected(std::move(manifest_text.error()));
  auto manifest = decode::from_json<Manifest>(*manifest_text);
  if (!manifest) return std::unexpected(AppError::internal("update check: bad manifest: " + manifest.error().display()));
  const auto latest = parse_version_triple(manifest->version);
  if (!latest) return std::unexpected(AppError::internal("update check: bad version in manifest: " + manifest->version));
  // An equal version counts as up to date, and an older one in the manifest is not offered.
  if (*latest <= *running) {
    log::info(log::target::update, "up to date (current {}, latest {})", current, manifest->version);
    return std::nullopt;
  }
  const PlatformEntry* entry = manifest_platform_entry(*manifest);
  // The caller gets the same answer as for "up to date"; only the log tells the two apart.
  if (entry == nullptr) {
    log::warn(log::target::update, "latest.json has no entry for {}", kPlatformKey);
    return std::nullopt;
  }

  std::string notes;
  // The notes are an extra: if they cannot be fetched, the update is still offered, with empty
  // notes.
  if (auto fetched = fetch_text(context.outbound, base + "/RELEASE_NOTES.md")) {
    notes = release_notes_since(*fetched, *running);
  } else {
    log::warn(log::target::update, "release notes fetch failed: {}", fetched.error().display());
  }
  log::info(log::target::update, "update available: {} -> {}", current, manifest->version);
  return UpdateInfo{manifest->version, entry->url, std::move(notes)};
}

// ---- the download

namespace {

std::string ascii_lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// Scheme and port equal, host equal ignoring case, the path inside the
// base's path.
bool on_download_host(const Url& base, const Url& url) {
  // One trailing slash is dropped here and one is added below, so the prefix ends at a folder
  // boundary: both "/app" and "/app/" admit "/app/x.bin" but not "/app-old/x.bin". A base path of
  // "/" becomes empty and admits every path.
  std::string base_path = base.path();
  if (base_path.ends_with('/')) base_path.pop_back();
  return url.scheme() == base.scheme() && ascii_lower(url.host()) == ascii_lower(base.host()) &&
         url.port() == base.port() && url.path().starts_with(base_path + "/");
}

// The last path segment, escapes kept; none when it could name something
// other than a plain new file in the folder.
std::optional<std::string> download_file_name(const Url& url) {
  const std::string path = url.path();
  std::string name = path.substr(path.rfind('/') + 1);
  // An address ending in "/" gives the empty name; the test for a leading dot also catches "." and
  // "..".
  if (name.empty() || name.starts_with('.') || name.find_first_of("\\:") != std::string::npos) return std::nullopt;
  return name;
}

// The body on its way into the Downloads folder under a TemporaryFile
// ".korvel-XXXXXX.part", put in place only when whole; removed otherwise. At
// most one exists at a time. The leading dot keeps its name apart from
// every name a download may take.
class PartFile {
 public:
  static constexpr std::string_view kSuffix = ".part";

  explicit PartFile(fs::path folder) : folder_(std::move(folder)) {}

  bool created() const { return file_.has_value(); }

  // A new one, replacing the one made before; 0666 less the umask.
  std::expected<void, AppError> create() {
    // The old file goes first, which also sets the counters back to zero for the new body.
    discard();
    auto made = TemporaryFile::create(folder_, 0666, kSuffix);
    if (!made) return std::unexpected(app_error_from_io(made.error()));
    file_.emplace(std::move(*made));
    return {};
  }

  // Removed; nothing when none was made.
  void discard() {
    file_.reset();
    written_ = 0;
    started_back_ = 0;
  }

  // Needs a file from create() that is neither discarded nor committed, because file_ is
  // dereferenced unchecked; download_hop sees to that with its `saving` flag.
  std::expected<void, AppError> write(std::string_view bytes) {
    if (auto written = file_->write(bytes); !written) return std::unexpected(app_error_from_io(written.error()));
    written_ += bytes.size();
    // Writing back as the body comes keeps the final sync short.
    if (written_ - started_back_ >= kWriteBackStep) {
      file_->start_writeback();
      // Set to the amount written rather than raised by one step: after a write-back at 9 MiB the
      // next is due at 17 MiB.
      started_back_ = written_;
    }
    return {};
  }

  // Renamed over `target` (a link there is replaced, not followed).
  std::expected<void, AppError> commit(const fs::path& target) {
    if (auto committed = file_->commit(target); !committed) return std::unexpected(app_error_from_io(committed.error()));
    // created() is false again after a successful rename; after a failed one the file stays held
    // until it is discarded or this object goes.
    file_.reset();
    return {};
  }

 private:
  static constexpr std::uint64_t kWriteBackStep = 8u << 20;
  fs::path folder_;
  std::optional<TemporaryFile> file_;
  std::uint64_t written_ = 0;
  std::uint64_t started_back_ = 0;
};

struct Hop {
  std::optional<Url> redirect;  // none: the body has been saved
};

bool is_redirect_status(long status) { return status >= 300 && status < 400; }

// One request of the download, redirects not followed: the file gets the
// body of a success status, a redirect answers its next address. A 3xx
// without a Location (or with an empty one) ends the download: its body is
// never saved.
std::expected<Hop, AppError> download_hop(const UpdateContext& context, std::string_view url_argument,
                                          const Url& base, const Url& current, PartFile& file) {
  auto client = http_client_builder(context.outbound).build();
  if (!client) return std::unexpected(AppError::internal("http client: " + client.error().display()));
  std::optional<AppError> file_error;
  bool saving = false;
  // Called when the final headers are in and before the body. Making the file here, not at the
  // first piece, gives an empty 200 response its empty file. A 3xx that gets this far returns true
  // without a file, and the sink below lets its body run past.
  const HttpBodyStart start = [&](long status) {
    if (is_redirect_status(status)) return true;
    auto created = file.create();
    if (!created) file_error = std::move(created.error());
    saving = created.has_value();
    return saving;
  };
  const HttpBodySink sink = [&](std::string_view piece) {
    if (!saving) return true;
    auto written = file.write(piece);
    if (!written) file_error = std::move(written.error());
    return written.has_value();
  };
  auto response = std::move(*client).send(
      HttpRequest{.target = current, .follow_redirects = false, .stall_limit = context.stall_span}, sink, start);
  // Looked at before the response, because a callback that returns false also makes the transfer
  // fail, with a general body error that would hide the file's own.
  if (file_error) return std::unexpected(std::move(*file_error));
  if (!response) {
    if (response.error().kind == HttpFailure::Kind::Body) {
      return std::unexpected(AppError::internal("download failed: " + response.error().display()));
    }
    return std::unexpected(AppError::internal(fmt::format("fetch {}: {}", url_argument, response.error().display())));
  }
  if (!is_redirect_status(response->status)) return Hop{};
  // Transfer::header_line has put the names in lower case, so a plain comparison is enough.
  const auto location = std::find_if(response->headers.begin(), response->headers.end(),
                                     [](const auto& header) { return header.first == "location" && !header.second.empty(); });
  if (location == response->headers.end()) {
    file.discard();
    const HttpFailure unusable{.kind = HttpFailure::Kind::Redirect, .url = current.text()};
    return std::unexpected(AppError::internal(fmt::format("fetch {}: {}", url_argument, unusable.display())));
  }
  // A relative Location is resolved against the address just asked, not against the base. The
  // result needs its own host test, since the first one covered only the address the caller gave.
  auto next = current.resolve(location->second);
  if (!next || !on_download_host(base, *next)) {
    const HttpFailure refused{.kind = HttpFailure::Kind::Redirect, .url = next ? next->text() : location->second};
    return std::unexpected(AppError::internal(fmt::format("fetch {}: {}", url_argument, refused.display())));
  }
  return Hop{std::move(next)};
}

std::expected<void, AppError> fetch_into(const UpdateContext& context, std::string_view url_argument, const Url& base,
                                         Url current, PartFile& file) {
  // Counts the redirects already followed: with a limit of 2, three requests may go out, and a
  // redirect in the third answer ends the download.
  for (long redirects = 0;; ++redirects) {
    auto hop = download_hop(context, url_argument, base, current, file);
    if (!hop) return std::unexpected(std::move(hop.error()));
    if (!hop->redirect) return {};
    if (redirects == kMaxRedirects) {
      const HttpFailure too_many{.kind = HttpFailure::Kind::Redirect, .url = hop->redirect->text()};
      return std::unexpected(AppError::internal(fmt::format("fetch {}: {}", url_argument, too_many.display())));
    }
    current = std::move(*hop->redirect);
  }
}

}  // namespace

std::expected<std::string, AppError> update_download(const UpdateContext& context, std::string_view url_argument) {
  const auto base = Url::parse(context.outbound.download_base_url);
  const auto url = Url::parse(url_argument);
  if (!base || !url || !on_download_host(*base, *url)) {
    return std::unexpected(AppError::internal(fmt::format("refusing to download from a foreign host: {}", url_argument)));
  }
  // Taken from the address asked for, so redirects do not change the name of the saved file.
  const auto name = download_file_name(*url);
  if (!name) return std::unexpected(AppError::internal(fmt::format("no file name in url: {}", url_argument)));
  auto folder = context.folders ? context.folders->downloads_dir()
                                : std::expected<fs::path, std::string>(std::unexpected("unknown path"));
  if (!folder) return std::unexpected(AppError::internal("Downloads folder unavailable: " + folder.error()));
  const fs::path target = *folder / *name;
  // For the log and the answer only; the file itself is made under `target`, whose bytes need not
  // be valid UTF-8.
  const std::string target_text = utf8_lossy(target.string());
  log::info(log::target::update, "downloading {} -> {}", url_argument, target_text);

  // Those of a download killed part way; a running one's is locked and stays.
  remove_stale_temporaries(*folder, PartFile::kSuffix);
  PartFile file(*folder);
  if (auto fetched = fetch_into(context, url_argument, *base, *url, file); !fetched) {
    return std::unexpected(std::move(fetched.error()));
  }
  if (!file.created()) {
    if (auto created = file.create(); !created) return std::unexpected(std::move(created.error()));
  }
  // Nothing has touched the final name before this step, so a failed transfer leaves an earlier
  // download of the same name as it was.
  if (auto committed = file.commit(target); !committed) return std::unexpected(std::move(committed.error()));
  log::info(log::target::update, "downloaded {}", target_text);
  return target_text;
}

namespace {

// The settings are copied and the folders shared, so the context can move into a job and does not
// lean on the call.
std::expected<UpdateContext, Reply> update_context(CommandCall& call) {
  auto outbound = call.state<OutboundSettings>("outbound");
  if (!outbound) return std::unexpected(std::move(outbound.error()));
  auto folders = call.state<Folders>("folders");
  if (!folders) return std::unexpected(std::move(folders.error()));
  return UpdateContext{.outbound = **outbound, .running_version = std::string(app_version), .folders = *folders};
}

Reply update_check_command(CommandCall& call) {
  auto context = update_context(call);
  if (!context) return std::move(context.error());
  auto job = call.runtime().blocking.spawn([context = std::move(*context)] { return update_check(context); });
  auto checked = await_job(std::move(job));
  if (!checked) return app_error_reply(checked.error());
  if (!*checked) return null_reply();
  return result_reply(**checked);
}

Reply update_download_command(CommandCall& call) {
  auto url = read_arg<std::string>(call, "url");
  if (!url) return std::move(url.error());
  auto context = update_context(call);
  if (!context) return std::move(context.error());
  auto job = call.runtime().blocking.spawn(
      [context = std::move(*context), url = std::move(*url)] { return update_download(context, url); });
  return text_reply(await_job(std::move(job)));
}

}  // namespace

std::vector<CommandRow> update_command_rows() {
  return {
      {"update_check", CommandMode::Async, &update_check_command},
      {"update_download", CommandMode::Async, &update_download_command},
  };
}

}  // namespace korv

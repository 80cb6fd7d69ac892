/*
 * Builds lists of parsed templates from two sources that share one parser but carry different
 * source tags. For a user folder, the entries are listed and sorted first, then filtered, read,
 * checked as UTF-8 and parsed one by one. The first failure ends either listing and drops the
 * templates parsed so far. Folder and file failures are also logged with their path before the
 * error is returned.
 */
#include "ingest/template_listing.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>
#include <system_error>

#include "core/log.hpp"
#include "core/utf8.hpp"
#include "ingest/builtin_template_texts.hpp"

namespace korv {
namespace {

namespace fs = std::filesystem;

// The text after the last dot decides, compared case-sensitively: "a.b.yml" passes, while "a.YAML"
// and ".yaml" (its only dot comes first) do not.
bool has_template_extension(const std::string& file_name) {
  const std::size_t dot = file_name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  const std::string_view extension = std::string_view(file_name).substr(dot + 1);
  return extension == "yaml" || extension == "yml";
}

// A regular file (after following links) with a template extension.
bool is_template_file(const fs::path& path) {
  std::error_code error;
  const fs::file_status status = fs::status(path, error);
  // An entry whose status cannot be read, such as a dangling link, is passed over and does not
  // fail the listing.
  if (error || !fs::is_regular_file(status)) return false;
  return has_template_extension(path.filename().string());
}

std::expected<std::string, IngestError> read_text(const fs::path& path) {
  const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"),
                                                             &std::fclose);
  if (!file) return std::unexpected(IngestError::os(OsError::from_errno()));
  std::string text;
  char buffer[1 << 14];
  // fread returns 0 both at the end of the file and on an error, so ferror must be asked
  // afterwards or a truncated text would pass as whole.
  while (const std::size_t got = std::fread(buffer, 1, sizeof buffer, file.get())) {
    text.append(buffer, got);
  }
  if (std::ferror(file.get())) return std::unexpected(IngestError::os(OsError::from_errno()));
  if (!is_valid_utf8(text)) return std::unexpected(IngestError::invalid_utf8());
  return text;
}

std::expected<std::vector<fs::path>, IngestError> list_folder(const fs::path& folder) {
  std::vector<fs::path> paths;
  std::error_code error;
  fs::directory_iterator it(folder, error);
  if (error == std::errc::no_such_file_or_directory) return paths;
  // A failed open skips this loop and a failed increment ends it; both reach the check below,
  // which discards the paths gathered so far.
  for (; !error && it != fs::directory_iterator(); it.increment(error)) {
    paths.push_back(it->path());
  }
  if (error) return std::unexpected(IngestError::os(OsError::from(error)));
  // The comparison ignores locale and case: "B.yml" comes before "a.yml".
  std::sort(paths.begin(), paths.end(), [](const fs::path& a, const fs::path& b) {
    return a.filename().native() < b.filename().native();
  });
  return paths;
}

std::expected<Template, IngestError> load_one(const fs::path& path) {
  auto text = read_text(path);
  if (!text) return std::unexpected(std::move(text.error()));
  return parse_template(*text, TemplateSource::User);
}

}  // namespace

std::expected<std::vector<Template>, IngestError> builtin_templates() {
  std::vector<Template> templates;
  for (const std::string_view text : builtin_template_texts()) {
    auto parsed = parse_template(text, TemplateSource::Bundled);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    templates.push_back(std::move(*parsed));
  }
  return templates;
}

std::expected<std::vector<Template>, IngestError> load_user_templates(const fs::path& folder) {
  auto paths = list_folder(folder);
  if (!paths) {
    log::warn(log::target::template_listing, "template folder {} cannot be listed: {}", folder.string(),
              paths.error().display());
    return std::unexpected(std::move(paths.error()));
  }
  std::vector<Template> templates;
  for (const fs::path& path : *paths) {
    if (!is_template_file(path)) continue;
    auto loaded = load_one(path);
    if (!loaded) {
      // The error texts are fixed; the log names the file that stops every listing.
      log::warn(log::target::template_listing, "template file {} cannot be used: {}", path.string(),
                loaded.error().display());
      return std::unexpected(std::move(loaded.error()));
    }
    templates.push_back(std::move(*loaded));
  }
  return templates;
}

}  // namespace korv

/*
 * Ranks templates by how much of a file's first lines their patterns match, and helps build a
 * pattern from a file's own header. For matching, a bounded window of raw lines is read once, then
 * searched with each template's compiled regex; longer matches rank higher. The header path is
 * separate: it parses one CSV record into names, which can then be turned into an escaped pattern.
 * Failures come back as IngestError values.
 */
#include "ingest/template_match.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "core/decode.hpp"
#include "core/json_write.hpp"
#include "core/utf8.hpp"
#include "ingest/csv_reader.hpp"
#include "ingest/input_file.hpp"

namespace korv {
namespace {

constexpr std::size_t kWindowReadChunk = 8192;
constexpr std::string_view kRegexSpecials = "\\.+*?()|[]{}^$#&-~";

IngestError line_too_long_error() {
  return {IngestError::Io{"InvalidData", 0,
                          "line longer than " + std::to_string(kMaxWindowLineBytes) + " bytes"}};
}

// Appends the line that starts the unread part of `chunk` to `line`; true
// when it ended with a line feed.
bool take_line_part(std::string_view& chunk, std::string& line) {
  // With "ab\ncd" in the chunk, "ab\n" goes to the line, "cd" stays for the next call and the
  // result is true. Without a feed the whole chunk is taken and the line continues in the next
  // one.
  const std::size_t feed = chunk.find('\n');
  const std::size_t length = feed == std::string_view::npos ? chunk.size() : feed + 1;
  line.append(chunk.substr(0, length));
  chunk.remove_prefix(length);
  return feed != std::string_view::npos;
}

}  // namespace

TemplateMatch TemplateMatch::of(const ScoredTemplate& scored) {
  const Template& t = scored.tmpl;
  std::optional<std::string> sensor_type;
  if (t.sensor_type) sensor_type = std::string(as_str(*t.sensor_type));
  return {t.name, t.layer_kind, t.primary_value, sensor_type, std::string(as_str(t.source)),
          scored.score};
}

void TemplateMatch::write(json::Writer& writer) const { decode::write(writer, *this); }

std::expected<std::string, IngestError> read_header_window(const std::filesystem::path& path,
                                                           std::size_t max_lines) {
  auto file = InputFile::open(path);
  if (!file) return std::unexpected(file.error());
  std::string window;
  std::string line;
  std::array<char, kWindowReadChunk> buffer{};
  // Lives outside the line loop because one chunk can hold several lines; what follows a feed
  // starts the next line.
  std::string_view unread;
  bool at_end = false;
  std::size_t lines = 0;
  while (lines < max_lines) {
    bool complete = false;
    while (!complete) {
      if (unread.empty() && !at_end) {
        auto got = file->read(buffer);
        if (!got) return std::unexpected(IngestError::os(got.error()));
        at_end = *got == 0;
        unread = std::string_view(buffer.data(), *got);
      }
      // Reached only at the end of the file. A last line without a feed is still in `line` and is
      // kept; if nothing is left, the check below ends the window.
      if (unread.empty()) break;
      complete = take_line_part(unread, line);
      // Checked after each part, so a file without line feeds is refused once it is at most one
      // chunk past the limit, not read whole into memory.
      if (line.size() > kMaxWindowLineBytes) return std::unexpected(line_too_long_error());
    }
    if (line.empty()) break;
    // Checked per whole line, since a multi-byte character may be split between two chunks.
    if (!is_valid_utf8(line)) return std::unexpected(IngestError::invalid_utf8());
    window += line;
    line.clear();
    ++lines;
  }
  return window;
}

std::expected<std::vector<ScoredTemplate>, IngestError> score_templates(
    std::string_view window, const std::vector<Template>& templates) {
  std::vector<ScoredTemplate> scored;
  for (const Template& tmpl : templates) {
    auto regex = compile_match_regex(tmpl);
    // One pattern that does not compile fails the scoring for the whole list.
    if (!regex) return std::unexpected(std::move(regex.error()));
    if (const std::optional<MatchSpan> span = regex->search(window)) {
      // A match from byte 4 to byte 19 scores 15. An empty match scores 0 but is still listed.
      scored.push_back({tmpl, span->end - span->begin});
    }
  }
  std::stable_sort(scored.begin(), scored.end(),
                   [](const ScoredTemplate& a, const ScoredTemplate& b) { return a.score > b.score; });
  return scored;
}

std::expected<std::vector<ScoredTemplate>, IngestError> match_templates(
    const std::filesystem::path& path, const std::vector<Template>& templates,
    std::size_t window_lines) {
  auto window = read_header_window(path, window_lines);
  if (!window) return std::unexpected(std::move(window.error()));
  return score_templates(*window, templates);
}

std::expected<std::vector<std::string>, IngestError> read_csv_headers(
    const std::filesystem::path& path) {
  auto file = InputFile::open(path);
  if (!file) return std::unexpected(file.error());
  CsvReader reader(std::move(*file), ",");
  CsvRecord header;
  auto read = reader.read_record(header);
  if (!read) {
    return std::unexpected(IngestError{IngestError::IngestSetup{"read headers: " + read.error().message}});
  }
  std::vector<std::string> names;
  // A file without a record gives an empty list, not an error; suggest_match_regex turns that into
  // ".*".
  if (!*read) return names;
  names.reserve(header.size());
  for (std::size_t i = 0; i < header.size(); ++i) names.emplace_back(header.field(i));
  return names;
}

// The names "lat" and "wind (m/s)" give lat.*wind \(m/s\), which needs them in this order but
// allows other text between them.
std::string suggest_match_regex(const std::vector<std::string>& names) {
  if (names.empty()) return ".*";
  std::string pattern;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) pattern += ".*";
    for (const char c : names[i]) {
      // The special characters are all ASCII, so escaping byte by byte never splits a multi-byte
      // UTF-8 character.
      if (kRegexSpecials.find(c) != std::string_view::npos) pattern += '\\';
      pattern += c;
    }
  }
  return pattern;
}

}  // namespace korv

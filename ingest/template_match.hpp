#pragma once

// Which templates recognise a file, and the header names of a file for the
// manual-mapping dialog. Nothing here reads a project.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/decode_declare.hpp"
#include "core/layer_kind_hint.hpp"
#include "ingest/errors/ingest_error.hpp"
#include "ingest/template.hpp"

namespace korv {

namespace json {
class Writer;
}

// The templates are searched in this many first lines of a file.
inline constexpr std::size_t kHeaderWindowLines = 50;
// A window line may hold at most this many bytes.
inline constexpr std::size_t kMaxWindowLineBytes = 16777216;

struct ScoredTemplate {
  Template tmpl;
  // Bytes of the pattern's leftmost match in the window.
  std::uint64_t score = 0;
};

// One template that matched, as the front end receives it.
struct TemplateMatch {
  std::string name;
  LayerKindHint layer_kind = LayerKindHint::Sensor;
  std::optional<std::string> primary_value;
  std::optional<std::string> sensor_type;  // "tdlas", "sniffer"
  std::string source;                      // "bundled", "user"
  std::uint64_t score = 0;

  static TemplateMatch of(const ScoredTemplate& scored);
  // {"name","layerKind","primaryValue","sensorType","source","score"}, nulls written.
  void write(json::Writer& writer) const;
};

inline auto describe(decode::Tag<TemplateMatch>) {
  using M = TemplateMatch;
  return decode::strict_record("TemplateMatch", decode::field("name", &M::name),
                               decode::field("layerKind", &M::layer_kind),
                               decode::field("primaryValue", &M::primary_value),
                               decode::field("sensorType", &M::sensor_type),
                               decode::field("source", &M::source),
                               decode::field("score", &M::score));
}

// The first `max_lines` lines, each up to and including its line feed,
// exactly as in the file. Only the lines taken must be UTF-8.
std::expected<std::string, IngestError> read_header_window(const std::filesystem::path& path,
                                                           std::size_t max_lines);

// Templates whose match-regex is found in the window, best first; equal
// scores keep the list order.
std::expected<std::vector<ScoredTemplate>, IngestError> score_templates(
    std::string_view window, const std::vector<Template>& templates);

std::expected<std::vector<ScoredTemplate>, IngestError> match_templates(
    const std::filesystem::path& path, const std::vector<Template>& templates,
    std::size_t window_lines);

// The first record's names, read with ',' whatever template may apply.
std::expected<std::vector<std::string>, IngestError> read_csv_headers(
    const std::filesystem::path& path);

// The names escaped as literals and joined by ".*"; ".*" for none.
std::string suggest_match_regex(const std::vector<std::string>& names);

}  // namespace korv

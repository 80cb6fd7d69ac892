#pragma once

// The validated ingest template. Every ingest path, the file matching and
// the template listings work on these values, never on YAML.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/layer_kind_hint.hpp"
#include "ingest/errors/ingest_error.hpp"
#include "ingest/match_regex.hpp"

namespace korv {

enum class SensorType : std::uint8_t { Tdlas, Sniffer };
enum class TemplateSource : std::uint8_t { Bundled, User };

// "tdlas", "bundled": the texts of the YAML and of the wire.
std::string_view as_str(SensorType type);
std::string_view as_str(TemplateSource source);

struct FileFormat {
  bool has_header = true;
  char32_t separator = U',';
  std::optional<std::string> comment_prefix;
  char32_t decimal_separator = U'.';
  friend bool operator==(const FileFormat&, const FileFormat&) = default;
};

struct ColumnRef {
  std::string header;
  std::optional<std::string> format;
  friend bool operator==(const ColumnRef&, const ColumnRef&) = default;
};

struct DataValue {
  std::string header;
  std::optional<std::string> semantic;
  std::optional<std::string> units;
  friend bool operator==(const DataValue&, const DataValue&) = default;
};

struct DataMapping {
  ColumnRef latitude;
  ColumnRef longitude;
  std::optional<ColumnRef> date;
  std::optional<ColumnRef> time;
  std::optional<ColumnRef> altitude;
  std::optional<ColumnRef> pitch;
  std::optional<ColumnRef> roll;
  std::optional<ColumnRef> heading;
  std::optional<ColumnRef> ground_speed;
  std::optional<ColumnRef> wind_speed;
  std::optional<ColumnRef> wind_direction;
  std::optional<ColumnRef> wind_height;
  std::vector<DataValue> data_values;
  friend bool operator==(const DataMapping&, const DataMapping&) = default;
};

struct SkipLinesTo {
  std::string match_regex;
  bool skip_matched_line = true;
  friend bool operator==(const SkipLinesTo&, const SkipLinesTo&) = default;
};

struct RowFilter {
  std::string header;
  std::vector<std::string> allowed_values;
  friend bool operator==(const RowFilter&, const RowFilter&) = default;
};

struct Template {
  std::string name;
  LayerKindHint layer_kind = LayerKindHint::Sensor;
  std::optional<SensorType> sensor_type;
  std::optional<std::string> primary_value;
  std::string match_regex;
  FileFormat file_format;
  DataMapping data_mapping;
  std::optional<SkipLinesTo> skip_lines_to;
  std::optional<RowFilter> row_filter;
  TemplateSource source = TemplateSource::User;
  friend bool operator==(const Template&, const Template&) = default;
};

struct WireRowFilter;

// One YAML document into a validated template carrying `source`.
std::expected<Template, IngestError> parse_template(std::string_view text, TemplateSource source);

// The one character of a separator value; `path` names the key in messages.
std::expected<char32_t, IngestError> check_single_char(std::string_view value,
                                                       std::string_view template_name,
                                                       std::string_view path);

std::expected<RowFilter, IngestError> validate_row_filter(std::string_view template_name,
                                                          const WireRowFilter& filter);

// Compiles afresh on every call; callers that only validate drop the result.
std::expected<MatchRegex, IngestError> compile_match_regex(const Template& tmpl);

// The name of a text that failed to read: its first "name:" line, or
// "<unknown>".
std::string scan_template_name(std::string_view text);

}  // namespace korv

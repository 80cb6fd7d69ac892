/*
 * Turns the YAML text of a template into a checked Template, or into the first error found.
 * parse_template decodes the text into its wire form, runs the checks on that form, copies the
 * fields over and finally compiles the match pattern as a test. The order of the checks decides
 * which error is reported when several apply, and the copying of the column mapping depends on the
 * latitude and longitude check having passed. Row filter entries are turned into text here because
 * the CSV reader compares them with cells as text.
 */
#include "ingest/template.hpp"

#include <cmath>

#include "core/debug_form.hpp"
#include "core/json_write.hpp"
#include "core/utf8.hpp"
#include "core/yaml.hpp"
#include "ingest/wire_template.hpp"

namespace korv {
namespace {

// A length of 0 is the only sign of failure, since a code of 0 is also what a valid NUL byte
// gives.
struct Decoded {
  char32_t code = 0;
  std::size_t length = 0;  // 0: not a valid sequence
};

// One UTF-8 sequence at the start of `text`.
Decoded decode_utf8(std::string_view text) {
  if (text.empty()) return {};
  const auto lead = static_cast<unsigned char>(text[0]);
  if (lead < 0x80) return {lead, 1};
  std::size_t length = 0;
  char32_t code = 0;
  // The high bits of the lead byte give the length and its low bits start the code. For the bytes
  // C3 A9 the lead leaves 3, and (3 << 6) | 0x29 gives 0xE9.
  if ((lead & 0xE0) == 0xC0) {
    length = 2;
    code = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    code = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    code = lead & 0x07;
  } else {
    return {};
  }
  // A sequence cut off by the end of the text is refused before its missing bytes could be read.
  if (text.size() < length) return {};
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[i]);
    // Each following byte must have the form 10xxxxxx and adds six bits to the code.
    if ((next & 0xC0) != 0x80) return {};
    code = (code << 6) | (next & 0x3F);
  }
  return {code, length};
}

// Removes whole runs of either quote mark from both ends without pairing them, which is enough for
// a name that is only shown in a message.
std::string_view strip_quotes(std::string_view text) {
  while (!text.empty() && (text.front() == '\'' || text.front() == '"')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == '\'' || text.back() == '"')) text.remove_suffix(1);
  return text;
}

std::optional<ColumnRef> column(const std::optional<WireColumnRef>& wire) {
  if (!wire) return std::nullopt;
  return ColumnRef{wire->header, wire->format};
}

// Latitude and longitude must be present in `wire`, because they are dereferenced without a test.
// parse_template checks both before it calls this.
DataMapping copy_mapping(const WireDataMapping& wire) {
  DataMapping mapping;
  mapping.latitude = *column(wire.latitude);
  mapping.longitude = *column(wire.longitude);
  mapping.date = column(wire.date);
  mapping.time = column(wire.time);
  mapping.altitude = column(wire.altitude);
  mapping.pitch = column(wire.pitch);
  mapping.roll = column(wire.roll);
  mapping.heading = column(wire.heading);
  mapping.ground_speed = column(wire.ground_speed);
  mapping.wind_speed = column(wire.wind_speed);
  mapping.wind_direction = column(wire.wind_direction);
  mapping.wind_height = column(wire.wind_height);
  for (const WireDataValue& value : wire.data_values) {
    mapping.data_values.push_back({value.header, value.semantic, value.units});
  }
  return mapping;
}

// A sensor type is accepted on SENSOR templates alone, and WIND templates need both wind columns.
// The primary value is compared with the data values for SENSOR templates only, as the other kinds
// return before that point.
std::expected<void, IngestError> check_layer_kind(const WireTemplate& wire) {
  const auto invalid = [&](std::string message) {
    return std::unexpected(IngestError::invalid_template(wire.name, std::move(message)));
  };
  const WireDataMapping& mapping = wire.data_mapping;
  constexpr std::string_view kSensorOnly = "sensor-type is only valid on SENSOR templates";
  switch (wire.layer_kind) {
    case LayerKindHint::Wind:
      if (!mapping.wind_speed || !mapping.wind_direction) {
        return invalid(
            "WIND layer template requires data-mapping.wind-speed and "
            "data-mapping.wind-direction");
      }
      if (wire.sensor_type) return invalid(std::string(kSensorOnly));
      return {};
    case LayerKindHint::Boundaries:
      if (wire.sensor_type) return invalid(std::string(kSensorOnly));
      return {};
    case LayerKindHint::Sensor:
      break;
  }
  if (!wire.primary_value) return {};
  for (const WireDataValue& value : mapping.data_values) {
    // The match is exact, so a difference in letter case or spacing counts as no match.
    if (value.header == *wire.primary_value) return {};
  }
  return invalid("primary-value '" + *wire.primary_value +
                 "' does not match any data-values entry");
}

// The debug rendering of a refused allowed-values entry.
std::string entry_debug(const json::Value& value) {
  // Null, booleans, lists and mappings are the kinds canonical_entry refuses, so they get a label.
  // Strings and numbers arrive here only inside a tagged entry and are shown as plain JSON text.
  if (value.is_null()) return "Null";
  if (value.is_boolean()) return value.get<bool>() ? "Bool(true)" : "Bool(false)";
  if (value.is_array()) return "Sequence(" + json::to_text(value) + ")";
  if (value.is_object()) return "Mapping(" + json::to_text(value) + ")";
  return json::to_text(value);
}

std::string entry_debug(const WireAnyValue& entry) {
  if (entry.tag.empty()) return entry_debug(entry.value);
  return debug_form::tuple("Tagged", {entry.tag, entry_debug(entry.value)}, false);
}

// A tagged entry is none of the plain kinds, whatever it holds.
std::optional<std::string> canonical_entry(const WireAnyValue& entry) {
  if (!entry.tag.empty()) return std::nullopt;
  // The result is compared with a trimmed cell character by character. An entry 5 becomes "5" and
  // matches the cell "5", but not "5.0" or "05".
  const json::Value& value = entry.value;
  if (value.is_string()) return value.get<std::string>();
  // Unsigned is asked first so that values above the signed range keep their digits.
  if (value.is_number_unsigned()) return std::to_string(value.get<std::uint64_t>());
  if (value.is_number_integer()) return std::to_string(value.get<std::int64_t>());
  if (!value.is_number_float()) return std::nullopt;
  const double number = value.get<double>();
  // NaN and the infinities get their YAML spellings, so only a cell written that way matches them.
  if (std::isnan(number)) return ".nan";
  if (std::isinf(number)) return number > 0 ? ".inf" : "-.inf";
  return json::float_description(number);
}

}  // namespace

std::string_view as_str(SensorType type) { return type == SensorType::Tdlas ? "tdlas" : "sniffer"; }

std::string_view as_str(TemplateSource source) {
  return source == TemplateSource::Bundled ? "bundled" : "user";
}

// Works on raw lines because the text may not be readable as YAML at all. Indentation is ignored,
// so the first line that starts with the key wins at whatever depth it stands, and a key with
// nothing after it gives an empty name.
std::string scan_template_name(std::string_view text) {
  constexpr std::string_view kKey = "name:";
  while (true) {
    const std::size_t end = text.find('\n');
    // On the last line `end` is npos, and substr then takes all that is left.
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::string_view trimmed = trim_white_space(line);
    if (trimmed.starts_with(kKey)) {
      return std::string(strip_quotes(trim_white_space(trimmed.substr(kKey.size()))));
    }
    if (end == std::string_view::npos) return "<unknown>";
    text.remove_prefix(end + 1);
  }
}

std::expected<char32_t, IngestError> check_single_char(std::string_view value,
                                                       std::string_view template_name,
                                                       std::string_view path) {
  const auto invalid = [&](std::string_view shown) {
    return std::unexpected(IngestError::invalid_template(
        std::string(template_name),
        std::string(path) + " must be a single character (got " + std::string(shown) + ")"));
  };
  // Has to come before the length comparison below: decoding an empty text gives length 0, which
  // would equal its size and pass as code 0.
  if (value.empty()) return invalid("empty string");
  const Decoded first = decode_utf8(value);
  // The one sequence must cover the whole value. ";;" decodes to length 1 against a size of 2 and
  // is refused, and an invalid sequence has length 0, which no non-empty value matches.
  if (first.length == value.size()) return first.code;
  return invalid(json::debug_string(value));
}

std::expected<RowFilter, IngestError> validate_row_filter(std::string_view template_name,
                                                          const WireRowFilter& filter) {
  const auto invalid = [&](std::string message) {
    return std::unexpected(
        IngestError::invalid_template(std::string(template_name), std::move(message)));
  };
  RowFilter out{filter.header, {}};
  for (const WireAnyValue& entry : filter.allowed_values) {
    std::optional<std::string> text = canonical_entry(entry);
    // The first entry that cannot be written as text fails the whole filter, so no entry is
    // dropped silently.
    if (!text) {
      return invalid("row-filter.allowed-values entries must be strings or numbers (got " +
                     entry_debug(entry) + ")");
    }
    out.allowed_values.push_back(std::move(*text));
  }
  // With an empty list no cell could match, and every row would be filtered out.
  if (out.allowed_values.empty()) return invalid("row-filter.allowed-values must not be empty");
  return out;
}

std::expected<MatchRegex, IngestError> compile_match_regex(const Template& tmpl) {
  auto compiled = MatchRegex::compile(tmpl.match_regex);
  if (!compiled) {
    return std::unexpected(IngestError{IngestError::InvalidRegex{tmpl.name, compiled.error()}});
  }
  return std::move(*compiled);
}

std::expected<Template, IngestError> parse_template(std::string_view text, TemplateSource source) {
  auto read = yaml::decode<WireTemplate>(text);
  // No name was decoded in this case, so the message takes one from the raw text.
  if (!read)
    return std::unexpected(
        IngestError::invalid_template(scan_template_name(text), read.error().display()));
  const WireTemplate& wire = *read;
  if (wire.file_type != WireFileType::CSV) {
    return std::unexpected(IngestError{IngestError::UnsupportedFileType{wire.name, "non-CSV"}});
  }
  // Latitude is tested first, so it is the one reported when both are missing.
  for (auto [column, path] : {std::pair{&wire.data_mapping.latitude, "data-mapping.latitude"},
                              std::pair{&wire.data_mapping.longitude, "data-mapping.longitude"}}) {
    if (!*column) return std::unexpected(IngestError{IngestError::MissingField{wire.name, path}});
  }
  auto separator =
      check_single_char(wire.file_format.separator, wire.name, "file-format.separator");
  if (!separator) return std::unexpected(std::move(separator.error()));
  auto decimal = check_single_char(wire.file_format.decimal_separator, wire.name,
                                   "file-format.decimal-separator");
  if (!decimal) return std::unexpected(std::move(decimal.error()));
  if (auto kind = check_layer_kind(wire); !kind) return std::unexpected(std::move(kind.error()));

  Template out;
  if (wire.row_filter) {
    auto filter = validate_row_filter(wire.name, *wire.row_filter);
    if (!filter) return std::unexpected(std::move(filter.error()));
    out.row_filter = std::move(*filter);
  }
  out.name = wire.name;
  out.layer_kind = wire.layer_kind;
  out.sensor_type = wire.sensor_type;
  out.primary_value = wire.primary_value;
  out.match_regex = wire.match_regex;
  // The values follow the member order of FileFormat, and the two characters are the decoded codes
  // rather than the wire texts.
  out.file_format = {wire.file_format.has_header, *separator, wire.file_format.comment_prefix,
                     *decimal};
  out.data_mapping = copy_mapping(wire.data_mapping);
  // The pattern is only stored here. open_template_csv compiles it when a file is opened.
  if (wire.skip_lines_to) {
    out.skip_lines_to =
        SkipLinesTo{wire.skip_lines_to->match_regex, wire.skip_lines_to->skip_matched_line};
  }
  out.source = source;
  // Needs `out.name` and `out.match_regex` to be set already. The compiled pattern is dropped, as
  // only its success matters here.
  if (auto compiled = compile_match_regex(out); !compiled) {
    return std::unexpected(std::move(compiled.error()));
  }
  return out;
}

}  // namespace korv

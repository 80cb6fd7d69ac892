/*
 * Defines plain structs for the template document and tells the decoding framework how to fill
 * them. Each describe overload pairs the keys of one struct with its members, and WireTemplate
 * reaches the nested structs through its member types. Two types have a hand-written Codec
 * instead: one must accept unknown text, the other must keep a tag beside the value. Defaults for
 * absent keys are stated in the describe functions, so a member's own initializer does not make
 * its key optional.
 */
#pragma once

// The template document as read from YAML, before validation. Kept out of
// template.hpp so that only the reader pulls in the decoding framework.

#include <optional>
#include <string>
#include <vector>

#include "core/decode.hpp"
#include "core/json.hpp"
#include "ingest/template.hpp"

namespace korv {

// Any text but "CSV" reads as Other without failing; validation refuses it.
enum class WireFileType : std::uint8_t { CSV, Other };

// An allowed-values entry as written: any value, with the local tag it
// carries ("!t"), empty when it has none. Validation refuses tagged ones.
struct WireAnyValue {
  std::string tag;
  json::Value value;
};

}  // namespace korv

namespace korv::decode {

// Written by hand so that an unknown file type is not a decoding error. Only a failure to read the
// text itself is passed on.
template <>
struct Codec<WireFileType> {
  static Status decode(Source& source, WireFileType& out) {
    std::string text;
    if (auto read = source.read_variant_name(text); !read) return read;
    // The match is exact, so "csv" in lower case also becomes Other.
    out = text == "CSV" ? WireFileType::CSV : WireFileType::Other;
    return {};
  }
  static void write(json::Writer& writer, WireFileType value) {
    // The text that was read is not kept: a document saying "TSV" is written back as "Other".
    writer.string(value == WireFileType::CSV ? "CSV" : "Other");
  }
};

// Fills the tag and the value in a single read, so that validation can still see a tag the value
// alone would not show.
template <>
struct Codec<WireAnyValue> {
  static Status decode(Source& source, WireAnyValue& out) {
    return source.read_tagged_value(out.tag, out.value);
  }
  static void write(json::Writer& writer, const WireAnyValue& value) {
    // The tag is left out of the output, so a tagged entry that is written and read again comes
    // back untagged.
    Codec<json::Value>::write(writer, value.value);
  }
};

}  // namespace korv::decode

namespace korv {

// Both separators stay text of any length at this stage. Their defaults exist only in the describe
// function, so an instance built directly in code starts with empty separators.
struct WireFileFormat {
  bool has_header = false;
  std::string separator;
  std::optional<std::string> comment_prefix;
  std::string decimal_separator;
  json::Value extra;  // keys outside the record, accepted and ignored
};

// Shared by the fixed columns of WireDataMapping. The header is mandatory once a column is given,
// the format is not.
struct WireColumnRef {
  std::string header;
  std::optional<std::string> format;
  json::Value extra;  // keys outside the record, accepted and ignored
};

struct WireDataValue {
  std::string header;
  std::optional<std::string> semantic;
  std::optional<std::string> units;
  json::Value extra;  // keys outside the record, accepted and ignored
};

// Each fixed column is optional here, so a mapping that names none of them still decodes, with an
// empty data_values list.
struct WireDataMapping {
  std::optional<WireColumnRef> latitude;
  std::optional<WireColumnRef> longitude;
  std::optional<WireColumnRef> date;
  std::optional<WireColumnRef> time;
  std::optional<WireColumnRef> altitude;
  std::optional<WireColumnRef> pitch;
  std::optional<WireColumnRef> roll;
  std::optional<WireColumnRef> heading;
  std::optional<WireColumnRef> ground_speed;
  std::optional<WireColumnRef> wind_speed;
  std::optional<WireColumnRef> wind_direction;
  std::optional<WireColumnRef> wind_height;
  std::vector<WireDataValue> data_values;
  json::Value extra;  // keys outside the record, accepted and ignored
};

struct WireSkipLinesTo {
  std::string match_regex;
  // The same default is repeated in the describe function below; change the two together, or
  // instances built in code and decoded ones will differ.
  bool skip_matched_line = true;
};

struct WireRowFilter {
  std::string header;
  std::vector<WireAnyValue> allowed_values;
};

struct WireTemplate {
  std::string name;
  // The initial CSV applies only to instances built in code. The key has no default in the
  // describe function, so leaving it out of a document is not read as CSV.
  WireFileType file_type = WireFileType::CSV;
  std::string match_regex;
  LayerKindHint layer_kind = LayerKindHint::Sensor;
  std::optional<std::string> primary_value;
  std::optional<SensorType> sensor_type;
  WireFileFormat file_format;
  WireDataMapping data_mapping;
  std::optional<WireSkipLinesTo> skip_lines_to;
  std::optional<WireRowFilter> row_filter;
  json::Value extra;  // keys outside the record, accepted and ignored
};

// Lists the two accepted spellings, with no catch-all entry like the one WireFileType has.
inline auto describe(decode::Tag<SensorType>) {
  return decode::enumeration<SensorType>(
      {{"tdlas", SensorType::Tdlas}, {"sniffer", SensorType::Sniffer}});
}

inline auto describe(decode::Tag<WireFileFormat>) {
  using R = WireFileFormat;
  // The wrapper names the member that receives keys the inner record does not list. A document
  // giving only has-header: true ends up with "," and "." as separators and no comment prefix,
  // while one without has-header lacks a mandatory key.
  return decode::with_extra(
      decode::lenient_record("WireFileFormat", decode::field("has-header", &R::has_header),
                             decode::field("separator", &R::separator, ","),
                             decode::field("comment-prefix", &R::comment_prefix),
                             decode::field("decimal-separator", &R::decimal_separator, ".")),
      &R::extra);
}

inline auto describe(decode::Tag<WireColumnRef>) {
  using R = WireColumnRef;
  return decode::with_extra(
      decode::lenient_record("WireColumnRef", decode::field("header", &R::header),
                             decode::field("format", &R::format)),
      &R::extra);
}

inline auto describe(decode::Tag<WireDataValue>) {
  using R = WireDataValue;
  return decode::with_extra(
      decode::lenient_record("WireDataValue", decode::field("header", &R::header),
                             decode::field("semantic", &R::semantic),
                             decode::field("units", &R::units)),
      &R::extra);
}

inline auto describe(decode::Tag<WireDataMapping>) {
  using R = WireDataMapping;
  // Only data-values needs an explicit default, an empty list, because a vector cannot be absent
  // the way the optional columns can.
  return decode::with_extra(
      decode::lenient_record(
          "WireDataMapping", decode::field("latitude", &R::latitude),
          decode::field("longitude", &R::longitude), decode::field("date", &R::date),
          decode::field("time", &R::time), decode::field("altitude", &R::altitude),
          decode::field("pitch", &R::pitch), decode::field("roll", &R::roll),
          decode::field("heading", &R::heading), decode::field("ground-speed", &R::ground_speed),
          decode::field("wind-speed", &R::wind_speed),
          decode::field("wind-direction", &R::wind_direction),
          decode::field("wind-height", &R::wind_height),
          decode::field("data-values", &R::data_values, std::vector<WireDataValue>{})),
      &R::extra);
}

inline auto describe(decode::Tag<WireSkipLinesTo>) {
  using R = WireSkipLinesTo;
  // No with_extra here, as the struct has no extra member: unlisted keys are skipped and not kept.
  // The row filter below works the same way.
  return decode::lenient_record("WireSkipLinesTo", decode::field("match-regex", &R::match_regex),
                                decode::field("skip-matched-line", &R::skip_matched_line, true));
}

inline auto describe(decode::Tag<WireRowFilter>) {
  using R = WireRowFilter;
  // Neither key has a default, so a filter must give both its header and its list of values.
  return decode::lenient_record("WireRowFilter", decode::field("header", &R::header),
                                decode::field("allowed-values", &R::allowed_values));
}

inline auto describe(decode::Tag<WireTemplate>) {
  using R = WireTemplate;
  // A document must give name, file-type, match-regex, file-format and data-mapping. An absent
  // layer-kind becomes Sensor, and the remaining keys fill optional members that stay empty when
  // absent.
  return decode::with_extra(
      decode::lenient_record("WireTemplate", decode::field("name", &R::name),
                             decode::field("file-type", &R::file_type),
                             decode::field("match-regex", &R::match_regex),
                             decode::field("layer-kind", &R::layer_kind, LayerKindHint::Sensor),
                             decode::field("primary-value", &R::primary_value),
                             decode::field("sensor-type", &R::sensor_type),
                             decode::field("file-format", &R::file_format),
                             decode::field("data-mapping", &R::data_mapping),
                             decode::field("skip-lines-to", &R::skip_lines_to),
                             decode::field("row-filter", &R::row_filter)),
      &R::extra);
}

}  // namespace korv

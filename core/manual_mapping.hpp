#pragma once

// The column mapping a user makes by hand for a CSV file that no ingest
// template matches, and the text stored with the file it was used for.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/decode_declare.hpp"
#include "core/json_error.hpp"
#include "core/json_value.hpp"
#include "core/layer_kind_hint.hpp"

namespace korv {

namespace json {
class Writer;
}

// A column together with the pattern its cells are written in.
struct ColumnTime {
  std::string header;
  std::string format;

  // null gives an absent value.
  static std::expected<std::optional<ColumnTime>, json::Error> deserialize(
      const json::Value& value);
  // One field of an open object: `key`, then null or {"header":…,"format":…}.
  static void serialize(json::Writer& writer, std::string_view key,
                        const std::optional<ColumnTime>& value);

  friend bool operator==(const ColumnTime&, const ColumnTime&) = default;
};

inline auto describe(decode::Tag<ColumnTime>) {
  return decode::lenient_record("ColumnTime", decode::field("header", &ColumnTime::header),
                                decode::field("format", &ColumnTime::format));
}

struct ManualMapping {
  LayerKindHint layer_kind = LayerKindHint::Sensor;
  std::string latitude;
  std::string longitude;
  std::optional<ColumnTime> date;
  std::optional<ColumnTime> time;
  std::optional<std::string> altitude;
  std::optional<std::string> pitch;
  std::optional<std::string> roll;
  std::optional<std::string> heading;
  std::optional<std::string> ground_speed;
  std::optional<std::string> wind_speed;
  std::optional<std::string> wind_direction;
  std::optional<std::string> wind_height;
  std::optional<std::string> primary_value;

  static std::expected<ManualMapping, json::Error> deserialize(const json::Value& value);

  friend bool operator==(const ManualMapping&, const ManualMapping&) = default;
};

// The optional fields may also be left off the end of the array form.
inline auto describe(decode::Tag<ManualMapping>) {
  using R = ManualMapping;
  return decode::lenient_record(
      "ManualMapping", decode::field("layerKind", &R::layer_kind),
      decode::field("latitude", &R::latitude), decode::field("longitude", &R::longitude),
      decode::field("date", &R::date, std::nullopt), decode::field("time", &R::time, std::nullopt),
      decode::field("altitude", &R::altitude, std::nullopt),
      decode::field("pitch", &R::pitch, std::nullopt),
      decode::field("roll", &R::roll, std::nullopt),
      decode::field("heading", &R::heading, std::nullopt),
      decode::field("groundSpeed", &R::ground_speed, std::nullopt),
      decode::field("windSpeed", &R::wind_speed, std::nullopt),
      decode::field("windDirection", &R::wind_direction, std::nullopt),
      decode::field("windHeight", &R::wind_height, std::nullopt),
      decode::field("primaryValue", &R::primary_value, std::nullopt));
}

// One field of an open object: `key`, then the text as a string or null.
void write_optional_text_field(json::Writer& writer, std::string_view key,
                               const std::optional<std::string>& value);

// The text kept in the source file's column_mapping_json: all fourteen keys,
// compact.
std::string manual_mapping_stored_text(const ManualMapping& mapping);

}  // namespace korv

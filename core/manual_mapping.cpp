/*
 * Reads a hand-made column mapping from JSON and writes it back as text. Reading goes through the
 * field lists that describe() gives, while writing spells out each key by hand in the same order
 * as that list. The two sides are tied only by their key names, so a field added to one must be
 * added to the other, or it is read but lost from the stored text.
 */
#include "core/manual_mapping.hpp"

#include "core/decode.hpp"
#include "core/json_write.hpp"

namespace korv {

std::expected<std::optional<ColumnTime>, json::Error> ColumnTime::deserialize(
    const json::Value& value) {
  return decode::from_value<std::optional<ColumnTime>>(value);
}

void ColumnTime::serialize(json::Writer& writer, std::string_view key,
                           const std::optional<ColumnTime>& value) {
  writer.key(key);
  // The key is already out, so an absent column still needs a value here for the object to stay
  // valid JSON.
  if (!value) {
    writer.null();
    return;
  }
  writer.begin_object();
  writer.key("header").string(value->header);
  writer.key("format").string(value->format);
  writer.end_object();
}

std::expected<ManualMapping, json::Error> ManualMapping::deserialize(const json::Value& value) {
  return decode::from_value<ManualMapping>(value);
}

void write_optional_text_field(json::Writer& writer, std::string_view key,
                               const std::optional<std::string>& value) {
  writer.key(key);
  // Only absence gives null; a present but empty string is written as "", so the two stay distinct
  // in the text.
  if (value) {
    writer.string(*value);
  } else {
    writer.null();
  }
}

std::string manual_mapping_stored_text(const ManualMapping& mapping) {
  std::string out;
  json::Writer writer(out);
  writer.begin_object();
  writer.key("layerKind");
  decode::write(writer, mapping.layer_kind);
  writer.key("latitude").string(mapping.latitude);
  writer.key("longitude").string(mapping.longitude);
  ColumnTime::serialize(writer, "date", mapping.date);
  ColumnTime::serialize(writer, "time", mapping.time);
  write_optional_text_field(writer, "altitude", mapping.altitude);
  write_optional_text_field(writer, "pitch", mapping.pitch);
  write_optional_text_field(writer, "roll", mapping.roll);
  write_optional_text_field(writer, "heading", mapping.heading);
  write_optional_text_field(writer, "groundSpeed", mapping.ground_speed);
  write_optional_text_field(writer, "windSpeed", mapping.wind_speed);
  write_optional_text_field(writer, "windDirection", mapping.wind_direction);
  write_optional_text_field(writer, "windHeight", mapping.wind_height);
  write_optional_text_field(writer, "primaryValue", mapping.primary_value);
  writer.end_object();
  return out;
}

}  // namespace korv

/*
 * JSON decoding and key lookup for the three override records, both going through the shared
 * decode templates, so no field is named in this code.
 */
#include "core/run_overrides.hpp"

#include "core/decode.hpp"

namespace korv {
namespace {

// The declaration's own key list is the one recogniser.
template <class R>
std::size_t field_number(std::string_view key) {
  // Numbers count from 0, and a key that is not listed gives the number of keys: for
  // PlumeOverrides "bufferM" gives 1 and "speed" gives 7. Matching is against the JSON spelling,
  // so "buffer_m" also gives 7.
  return decode::detail::find_key(decode::Codec<R>::spec().keys, key);
}

}  // namespace

std::expected<PlumeOverrides, json::Error> PlumeOverrides::deserialize(const json::Value& value) {
  return decode::from_value<PlumeOverrides>(value);
}
std::size_t PlumeOverrides::field_from_name(std::string_view key) {
  return field_number<PlumeOverrides>(key);
}

std::expected<TrackSegmentationOverrides, json::Error> TrackSegmentationOverrides::deserialize(
    const json::Value& value) {
  return decode::from_value<TrackSegmentationOverrides>(value);
}
std::size_t TrackSegmentationOverrides::field_from_name(std::string_view key) {
  return field_number<TrackSegmentationOverrides>(key);
}

std::expected<LeakDetectionOverrides, json::Error> LeakDetectionOverrides::deserialize(
    const json::Value& value) {
  return decode::from_value<LeakDetectionOverrides>(value);
}
std::size_t LeakDetectionOverrides::field_from_name(std::string_view key) {
  return field_number<LeakDetectionOverrides>(key);
}

}  // namespace korv

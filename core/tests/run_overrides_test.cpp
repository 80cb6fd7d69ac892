/*
 * Pins how three override records decode from JSON text, and which key name belongs to which field
 * index. The decoding table sends each text through a JSON parse and a record decode, then writes
 * the record back, so one string comparison covers accepted values and refusal messages alike. The
 * second table asks the name lookup directly. Both tables carry a tag for the record type, because
 * a row cannot hold a type.
 */
#include "core/run_overrides.hpp"

#include <gtest/gtest.h>

#include <cstdint>

#include "core/decode.hpp"
#include "core/json.hpp"

namespace korv {
namespace {

enum class Which { Plume, Track, Leak };

// The decoded record written back through its declaration, or the message.
std::string outcome_of(Which which, std::string_view text) {
  // No row expects "unparsed", so a row with malformed JSON fails by comparison and the missing
  // value is never dereferenced.
  auto value = json::parse(text);
  if (!value) return "unparsed";
  // Generic because each record's deserialize returns its own result type; success and failure
  // both end as one string.
  auto show = [](const auto& decoded) -> std::string {
    return decoded ? decode::to_json(*decoded) : decoded.error().display();
  };
  switch (which) {
    case Which::Plume:
      return show(PlumeOverrides::deserialize(*value));
    case Which::Track:
      return show(TrackSegmentationOverrides::deserialize(*value));
    case Which::Leak:
      return show(LeakDetectionOverrides::deserialize(*value));
  }
  return {};
}

// What a record with nothing set looks like when written: each field is present with the value
// null. Rows that should decode to nothing compare against it.
const std::string kEmptyPlume = decode::to_json(PlumeOverrides{});
const std::string kEmptyTrack = decode::to_json(TrackSegmentationOverrides{});
const std::string kEmptyLeak = decode::to_json(LeakDetectionOverrides{});

// A comma goes before each item but the first, so nulls(3) gives [null,null,null] and nulls(0)
// gives [].
std::string nulls(int count) {
  std::string text = "[";
  for (int i = 0; i < count; ++i) text += i ? ",null" : "null";
  return text + "]";
}

// Records are also read from arrays by position, and the length must match: 7 items suit the plume
// record, while 6 are refused. Ten items for the nine leak fields give a different message from
// too few. Number rules depend on the field: 15 is fine for an f64 and comes back as 15.0, but 1e2
// is refused for a u32 although it is whole. Written keys follow declaration order, not input
// order.
TEST(RunOverrides, DecodingTable) {
  const struct {
    Which which;
    std::string text;
    std::string outcome;
  } cases[] = {
      // empty records
      {Which::Plume, "{}", kEmptyPlume},
      {Which::Track, R"({"foo":[1]})", kEmptyTrack},
      {Which::Plume, R"({"nplanes":3})", kEmptyPlume},
      {Which::Plume, nulls(7), kEmptyPlume},
      // accepted
      {Which::Plume, R"({"nPlanes":12,"bufferM":null})",
       R"({"nPlanes":12,"bufferM":null,"binWidthM":null,"backgroundQuantile":null,)"
       R"("minWindSpeedMs":null,"minSamples":null,"minMeanAngleDeg":null})"},
      {Which::Plume, R"({"bufferM":15})",
       R"({"nPlanes":null,"bufferM":15.0,"binWidthM":null,"backgroundQuantile":null,)"
       R"("minWindSpeedMs":null,"minSamples":null,"minMeanAngleDeg":null})"},
      {Which::Leak,
       R"({"dbscanMinSamples":4294967295,"secondaryMaxFraction":2.0,"dbscanEpsM":-1.0})",
       R"({"thresholdPpmM":null,"dbscanEpsM":-1.0,"dbscanMinSamples":4294967295,)"
       R"("windSkipThresholdMs":null,"windPositionDClampM":null,"downwindConeFullWidthDeg":null,)"
       R"("secondaryMaxDistanceM":null,"secondaryMaxFraction":2.0,"spatialPrecisionBufferM":null})"},
      // refused values
      {Which::Plume, R"({"nPlanes":12.0})", "invalid type: floating point `12.0`, expected u32"},
      {Which::Plume, R"({"nPlanes":1e2})", "invalid type: floating point `100.0`, expected u32"},
      {Which::Plume, R"({"minSamples":-1})", "invalid value: integer `-1`, expected u32"},
      {Which::Leak, R"({"dbscanMinSamples":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {Which::Plume, R"({"bufferM":"15"})", "invalid type: string \"15\", expected f64"},
      {Which::Plume, R"({"bufferM":true})", "invalid type: boolean `true`, expected f64"},
      // shapes
      {Which::Plume, nulls(6), "invalid length 6, expected struct PlumeOverrides with 7 elements"},
      {Which::Track, nulls(7),
       "invalid length 7, expected struct TrackSegmentationOverrides with 8 elements"},
      {Which::Leak, nulls(10), "invalid length 10, expected fewer elements in array"},
      {Which::Plume, "null", "invalid type: null, expected struct PlumeOverrides"},
      {Which::Track, "null", "invalid type: null, expected struct TrackSegmentationOverrides"},
      {Which::Leak, "null", "invalid type: null, expected struct LeakDetectionOverrides"},
  };
  // Rows have no names, so the input text is streamed to identify the one that failed.
  for (const auto& [which, text, outcome] : cases) {
    EXPECT_EQ(outcome_of(which, text), outcome) << text;
  }
}

// An unknown name gives the field count, one past the last index: 7, 8 or 9 depending on the
// record. Matching is exact, so other case, a leading blank or a snake_case spelling misses.
TEST(RunOverrides, FieldFromName) {
  const struct {
    Which which;
    std::string_view key;
    std::size_t field;
  } cases[] = {
      {Which::Plume, "nPlanes", 0},
      {Which::Plume, "minMeanAngleDeg", 6},
      {Which::Plume, "nplanes", 7},
      {Which::Plume, " nPlanes", 7},
      {Which::Track, "headingMinDeviationDeg", 0},
      {Which::Track, "decimationStepM", 7},
      {Which::Track, "nPlanes", 8},
      {Which::Leak, "thresholdPpmM", 0},
      {Which::Leak, "spatialPrecisionBufferM", 8},
      {Which::Leak, "threshold_ppm_m", 9},
  };
  for (const auto& [which, key, field] : cases) {
    // Whatever is neither Plume nor Track goes to the leak record, so a new enumerator needs its
    // own branch here.
    const std::size_t found = which == Which::Plume ? PlumeOverrides::field_from_name(key)
                              : which == Which::Track
                                  ? TrackSegmentationOverrides::field_from_name(key)
                                  : LeakDetectionOverrides::field_from_name(key);
    EXPECT_EQ(found, field) << key;
  }
}

}  // namespace
}  // namespace korv

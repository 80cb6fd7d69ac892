/*
 * Checks the JSON form of a quality-check result and the orderings used around it. A result is
 * written by qc_result_json and read back by parsing the text and passing the value to
 * QcResult::deserialize; the tests compare texts or exact error messages. The ordering tests cover
 * the rank of check groups, the stable sorts of checks and records, and the median of readings.
 * kWritten is the common base: the refusal cases are mostly made by changing one piece of it.
 */
#include "core/qc_result.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "core/decode.hpp"
#include "core/json.hpp"

namespace korv {
namespace {

// The expected text of sample_result. Its valueMin is null because the sample holds a NaN there,
// which JSON cannot express.
const std::string kWritten =
    R"({"layerName":"Flight 1","sensorModel":null,"sensorTypeLabel":"TDLAS","dataTimeUtc":null,)"
    R"("dataTimeLocal":null,"totalRecords":3,"valueFrequencyHz":1.0,"valueMin":null,)"
    R"("valueMax":2.5,"checks":[{"status":"warning","group":"Positioning","name":"Coordinates",)"
    R"("observation":"o","reference":"r","explanation":"e"}],"overallOk":false})";

QcResult sample_result() {
  QcResult result;
  result.layer_name = "Flight 1";
  result.sensor_type_label = "TDLAS";
  result.total_records = 3;
  result.value_frequency_hz = 1.0;
  result.value_min = std::nan("");
  result.value_max = 2.5;
  result.checks = {{QcStatus::Warning, "Positioning", "Coordinates", "o", "r", "e"}};
  result.overall_ok = false;
  return result;
}

// Gives one string for each of three outcomes: a parse error with a prefix, a refusal by the
// reader, or the result written again. The prefix keeps a broken test text from being mistaken for
// a refusal.
std::string read_outcome(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return "unparsed: " + value.error().display();
  auto result = QcResult::deserialize(*value);
  return result ? qc_result_json(*result) : result.error().display();
}

TEST(QcResult, Writing) {
  QcResult result = sample_result();
  EXPECT_EQ(qc_result_json(result), kWritten);

  // Infinity has no JSON form either and is written as null, just like NaN.
  result.value_max = std::numeric_limits<double>::infinity();
  EXPECT_NE(qc_result_json(result).find(R"("valueMax":null)"), std::string::npos);
}

TEST(QcResult, ReadingBack) {
  // Only the text survives the round trip unchanged. The result itself does not: the NaN was
  // written as null and comes back as an absent value, which is checked below.
  EXPECT_EQ(read_outcome(kWritten), kWritten);

  auto value = json::parse(kWritten);
  ASSERT_TRUE(value.has_value());
  auto read = QcResult::deserialize(*value);
  ASSERT_TRUE(read.has_value());
  EXPECT_FALSE(read->sensor_model.has_value());
  EXPECT_FALSE(read->value_min.has_value());
  // Fatal, because the next line reads the first element.
  ASSERT_EQ(read->checks.size(), 1u);
  EXPECT_EQ(read->checks[0], sample_result().checks[0]);

  // Missing optionals and unknown keys at both levels.
  const std::string sparse =
      R"({"layerName":"L","sensorTypeLabel":"T","totalRecords":0,"extra":[1],"overallOk":true,)"
      R"("checks":[{"explanation":"e","reference":"r","observation":"o","name":"n",)"
      R"("group":"Wind","status":"skipped","more":{}}]})";
  // Missing optional fields come back as null and unknown keys disappear. The members of the check
  // were given in a different order and are written in the fixed one.
  EXPECT_EQ(read_outcome(sparse),
            R"({"layerName":"L","sensorModel":null,"sensorTypeLabel":"T","dataTimeUtc":null,)"
            R"("dataTimeLocal":null,"totalRecords":0,"valueFrequencyHz":null,"valueMin":null,)"
            R"("valueMax":null,"checks":[{"status":"skipped","group":"Wind","name":"n",)"
            R"("observation":"o","reference":"r","explanation":"e"}],"overallOk":true})");
}

// Replaces only the first occurrence in a copy of kWritten. If the piece is not found, the test
// fails but the text is returned unchanged, since replace would throw for a position of npos.
std::string with(std::string_view from, std::string_view to) {
  std::string text = kWritten;
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(QcResult, ReadingRefused) {
  const std::string unknown_status = ", expected one of `good`, `warning`, `skipped`";
  // 4294967296 is 2^32, one past the range of a u32. In the checks case the real array is moved
  // under the unknown key "x", so the text remains valid JSON and only the type of checks is
  // wrong. Status names are matched with their case, so "Warning" is refused like any unknown
  // word.
  const struct {
    std::string text;
    std::string message;
  } cases[] = {
      {R"({"layerName":"L","sensorTypeLabel":"T","totalRecords":0,"overallOk":true})",
       "missing field `checks`"},
      {with(R"("totalRecords":3)", R"("totalRecords":4294967296)"),
       "invalid value: integer `4294967296`, expected u32"},
      {with(R"("checks":[)", R"("checks":{},"x":[)"), "invalid type: map, expected a sequence"},
      {with(R"(,"explanation":"e")", ""), "missing field `explanation`"},
      {with(R"("name":"Coordinates")", R"("name":5)"),
       "invalid type: integer `5`, expected a string"},
      {with(R"("status":"warning")", R"("status":"warn")"),
       "unknown variant `warn`" + unknown_status},
      {with(R"("status":"warning")", R"("status":"Warning")"),
       "unknown variant `Warning`" + unknown_status},
  };
  for (const auto& [text, message] : cases) EXPECT_EQ(read_outcome(text), message) << text;
}

TEST(QcResult, KeyGivenTwiceInArgumentsIsRefused) {
  const std::string arguments =
      R"({"result":{"layerName":"a","layerName":"b","sensorTypeLabel":"T","totalRecords":0,)"
      R"("checks":[],"overallOk":true}})";
  auto value = json::parse(arguments);
  // The parser accepts the repeated key; it is refused only when the value is read as a QcResult.
  // The parse must therefore succeed for the rest to mean anything.
  ASSERT_TRUE(value.has_value()) << value.error().display();
  auto read = decode::argument<QcResult>(*value, "result");
  ASSERT_FALSE(read.has_value());
  // Only the start is compared, so further text may follow the field name in the message.
  EXPECT_TRUE(read.error().display().starts_with("duplicate field `layerName`"))
      << read.error().display();

  // Reads the same member without the argument helper, to show that the refusal comes from
  // QcResult::deserialize itself.
  auto member = decode::detail::find_member(*value, "result");
  ASSERT_NE(member, nullptr);
  auto direct = QcResult::deserialize(*member);
  ASSERT_FALSE(direct.has_value());
  EXPECT_TRUE(direct.error().display().starts_with("duplicate field `layerName`"));
}

TEST(QcOrderings, GroupRank) {
  // Known groups have a fixed rank and come before unknown ones. Custom and Other are not less
  // than each other in either direction, so they tie. Names are matched with their case:
  // "positioning" counts as unknown and sorts after Wind.
  const struct {
    std::string_view a, b;
    bool less;
  } cases[] = {{"Positioning", "Readings", true}, {"Readings", "Positioning", false},
               {"Wind", "Custom", true},          {"Custom", "Other", false},
               {"Other", "Custom", false},        {"Altitude", "Wind", true},
               {"Wind", "positioning", true}};
  for (const auto& [a, b, less] : cases) EXPECT_EQ(qc_group_less(a, b), less) << a << " " << b;
}

TEST(QcOrderings, ChecksByGroupAreStable) {
  auto check = [](std::string group, std::string name) {
    return QcCheck{QcStatus::Good, std::move(group), std::move(name), "", "", ""};
  };
  std::vector<QcCheck> checks = {check("Wind", "w"),     check("Positioning", "a"),
                                 check("Custom", "c"),   check("positioning", "lower"),
                                 check("Readings", "r"), check("Positioning", "b")};
  sort_checks_by_group(checks);
  std::vector<std::string> names;
  for (const auto& c : checks) names.push_back(c.name);
  // The two Positioning checks keep their order a, b although another group stood between them.
  // Custom and "positioning" are both unknown, so c stays ahead of lower as it was given.
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "r", "w", "c", "lower"}));
}

TEST(QcOrderings, RecordsByTime) {
  // The marker records the position in which a record was read, so the result shows how ties were
  // settled.
  auto record = [](std::optional<std::int64_t> ts, double marker) {
    SensorPointRecord r;
    r.ts_ms = ts;
    r.value = marker;
    return r;
  };
  const std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
  std::vector<SensorPointRecord> records = {record(30, 1), record(std::nullopt, 2), record(10, 3),
                                            record(lowest, 4), record(std::nullopt, 5)};
  // Records without a time sort as if they had the lowest possible one, so markers 2, 4 and 5 come
  // first, followed by 3 at time 10 and 1 at time 30.
  sort_records_by_time(records);
  std::vector<double> markers;
  for (const auto& r : records) markers.push_back(*r.value);
  // -2^63 ties with no time, so read order holds among the three.
  EXPECT_EQ(markers, (std::vector<double>{2, 4, 5, 3, 1}));
}

TEST(QcOrderings, ReadingsAndMedian) {
  std::vector<double> readings = {4, 1, 3, 2};
  sort_readings_ascending(readings);
  EXPECT_EQ(readings, (std::vector<double>{1, 2, 3, 4}));
  // The input need not be sorted. For an even count the upper of the two middle values is taken,
  // not their mean: of 1, 2, 3, 4 the element at index 4 / 2 = 2 is 3, where a mean would give
  // 2.5.
  EXPECT_EQ(median_reading({4, 1, 3, 2}), 3.0);
  EXPECT_EQ(median_reading({3, 1, 2}), 2.0);
  // With no readings there is no median, and the answer is absent rather than zero.
  EXPECT_EQ(median_reading({}), std::nullopt);
}

}  // namespace
}  // namespace korv

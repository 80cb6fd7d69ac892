// Hostile inputs to the JSON and YAML readers fail with their own message,
// without growing memory or time with the expansion they describe.

#include <gtest/gtest.h>

#include <string>

#include "core/decode.hpp"
#include "core/json.hpp"
#include "core/json_value.hpp"
#include "core/layer_id_arg.hpp"
#include "core/yaml.hpp"
#include "testsupport/bounded_run.hpp"

namespace korv {
namespace {

using testing::kMiB;
using testing::run_bounded;

constexpr std::uint64_t kNestingAndAliasRssCap = 256 * kMiB;
constexpr double kSecondsCap = 2.0;

// Nine anchors of nine aliases each: 9^9 (about 387 million) strings once
// expanded, from under a kilobyte of text.
std::string yaml_alias_bomb() {
  std::string text =
      "a: &a [\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\"]\n";
  for (char name = 'b'; name <= 'i'; ++name) {
    const char previous = static_cast<char>(name - 1);
    text += std::string(1, name) + ": &" + name + " [";
    for (int i = 0; i < 9; ++i) text += std::string(i ? ",*" : "*") + previous;
    text += "]\n";
  }
  return text;
}

std::string nested_layer_id_argument(int depth) {
  return "{\"layerId\":" + std::string(depth, '[') + std::string(depth, ']') + "}";
}

void expect_bounded(const testing::BoundedRun& run, std::string_view message) {
  ASSERT_TRUE(run.exited);
  EXPECT_NE(run.result.find(message), std::string::npos) << run.result;
  EXPECT_LT(run.rss_growth_bytes, kNestingAndAliasRssCap);
  EXPECT_LT(run.cpu_seconds, kSecondsCap);
}

TEST(BoundedInput, YamlAliasBombStopsAtTheRepetitionLimit) {
  const std::string text = yaml_alias_bomb();
  ASSERT_LT(text.size(), 1024u);
  const auto run = run_bounded([&] {
    auto value = yaml::decode<json::Value>(text);
    return value ? std::string("decoded") : value.error().display();
  });
  expect_bounded(run, "repetition limit exceeded");
}

TEST(BoundedInput, DeeplyNestedJsonArgumentHitsTheRecursionLimit) {
  const std::string text = nested_layer_id_argument(200);
  // Both ways an argument is read: parsed whole, and decoded straight from text.
  const auto parsed = run_bounded([&] {
    auto value = json::parse(text);
    return value ? std::string("parsed") : value.error().display();
  });
  expect_bounded(parsed, "recursion limit exceeded at line 1 column");
  // A typed field refuses the first bracket; a free value descends to the limit.
  const auto typed = run_bounded([&] {
    auto value = decode::from_json<LayerIdArg>(text);
    return value ? std::string("decoded") : value.error().display();
  });
  expect_bounded(typed, "invalid type: sequence, expected i64 at line 1 column 11");
  const auto free = run_bounded([&] {
    auto value = decode::from_json<json::Value>(text);
    return value ? std::string("decoded") : value.error().display();
  });
  expect_bounded(free, "recursion limit exceeded");
}

}  // namespace
}  // namespace korv

// The JSON reader and the record decoders that read command arguments.
// Properties: nothing crashes; a parsed value writes back to text that parses
// again; a decoded record writes to JSON that decodes to the same JSON.

#include <string>
#include <string_view>

#include "core/config.hpp"
#include "core/decode.hpp"
#include "core/json.hpp"
#include "core/layer_id_arg.hpp"
#include "core/layer_style.hpp"
#include "core/manual_mapping.hpp"
#include "core/qc_result.hpp"
#include "core/run_overrides.hpp"
#include "fuzz/fuzz_input.hpp"

namespace {

using korv::fuzz::check;

// Reads one text as T by three routes. value is null when the text is not JSON; from_json still
// runs then, to exercise its error path. Results of the two value routes are dropped, since those
// calls are only tried for crashes.
template <class T>
void decode_both_ways(std::string_view text, const korv::json::Value* value) {
  auto from_text = korv::decode::from_json<T>(text);
  if (value != nullptr) {
    (void)korv::decode::from_value<T>(*value, korv::decode::Duplicates::Refuse);
    (void)korv::decode::argument<T>(*value, "args");
  }
  if (!from_text) {
    (void)from_text.error().display();
    return;
  }
  // The input may differ in spacing or key order from what is written, so the first written text
  // is the reference: decoding and writing it again must give the same bytes.
  const std::string written = korv::decode::to_json(*from_text);
  auto again = korv::decode::from_json<T>(written);
  check(again.has_value(), "a written record decodes again");
  check(korv::decode::to_json(*again) == written, "a record's JSON is stable");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = korv::json::parse(text);
  // Points into parsed, which outlives the calls below; it stays null after a failed parse.
  const korv::json::Value* value = nullptr;
  if (parsed) {
    value = &*parsed;
    const std::string written = korv::json::to_text(*parsed);
    check(korv::json::parse(written).has_value(), "written JSON parses again");
    (void)korv::json::describe(*parsed);
  } else {
    (void)parsed.error().display();
  }
  // Every record type gets the same input, whether or not it parsed as JSON.
  decode_both_ways<korv::LayerIdArg>(text, value);
  decode_both_ways<korv::ManualMapping>(text, value);
  decode_both_ways<korv::LeakDetectionOverrides>(text, value);
  decode_both_ways<korv::QcResult>(text, value);
  decode_both_ways<korv::AppConfig>(text, value);
  (void)korv::AppConfig::from_json(text);
  (void)korv::LayerStyle::deserialize(text);
  return 0;
}

// The template YAML reader: a user template text into a validated template,
// its match regex compiled, and the same text read as a free YAML value.

#include <string_view>

#include "core/json.hpp"
#include "core/yaml.hpp"
#include "fuzz/fuzz_input.hpp"
#include "ingest/template.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = korv::parse_template(text, korv::TemplateSource::User);
  if (parsed) {
    (void)korv::compile_match_regex(*parsed);
  } else {
    (void)parsed.error().display();
    (void)korv::scan_template_name(text);
  }
  auto free_value = korv::yaml::decode<korv::json::Value>(text);
  if (!free_value) (void)free_value.error().display();
  return 0;
}

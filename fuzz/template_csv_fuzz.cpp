// The CSV reader under each built-in template, with its time and number
// parsing: the first byte picks the template, the rest is the file.
// Every row is read to the end or to the first error, whichever comes first.

#include <cstdint>
#include <vector>

#include "fuzz/fuzz_input.hpp"
#include "ingest/template_csv_reader.hpp"
#include "ingest/template_listing.hpp"

namespace {

const std::vector<korv::Template>& templates() {
  static const std::vector<korv::Template> all = [] {
    auto loaded = korv::builtin_templates();
    korv::fuzz::check(loaded.has_value() && !loaded->empty(), "built-in templates load");
    return *loaded;
  }();
  return all;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  korv::fuzz::ByteSource input(data, size);
  const auto& all = templates();
  const korv::Template& tmpl = all[input.byte() % all.size()];
  const auto& path = korv::fuzz::write_scratch(input.rest(), ".csv");
  auto reader = korv::open_template_csv(path, tmpl);
  if (!reader) {
    (void)reader.error().display();
    return 0;
  }
  std::uint64_t rows = 0;
  for (;;) {
    auto row = korv::next_template_row(*reader);
    if (!row) {
      (void)row.error().display();
      korv::fuzz::check(!korv::next_template_row(*reader).value_or(nullptr),
                        "the reader ends after an error");
      break;
    }
    if (*row == nullptr) break;
    ++rows;
  }
  (void)rows;
  return 0;
}

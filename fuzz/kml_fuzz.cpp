// The boundary import's reader: KML text, or a KMZ archive when the input
// starts with "PK", with a small member cap so inflation stays cheap.

#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_input.hpp"
#include "ingest/kml_features.hpp"
#include "ingest/kmz_reader.hpp"

namespace {

constexpr std::uint64_t kFuzzMemberCap = std::uint64_t{4} << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto& path = korv::fuzz::write_scratch(bytes, ".kmz");
  auto features = korv::read_kml_features(path, kFuzzMemberCap);
  if (!features) {
    (void)features.error().display();
    return 0;
  }
  for (const auto& ignored : features->ignored) (void)korv::ignored_warning(ignored);
  (void)korv::is_kml_member_name(bytes);
  return 0;
}

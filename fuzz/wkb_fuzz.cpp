// The WKB decoders. Whatever decodes is encoded again and must decode to
// the same rings, bit for bit; the two polygon readers must agree.

#include <cstring>
#include <span>

#include "fuzz/fuzz_input.hpp"
#include "ingest/wkb/wkb.hpp"

namespace {

using korv::fuzz::check;

// Comparing bytes lets a NaN equal itself and tells -0.0 from 0.0, which == on doubles would not.
// Empty rings skip memcmp, as their data pointer may be null.
bool same_bits(const korv::Ring& a, const korv::Ring& b) {
  return a.size() == b.size() &&
         (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(korv::RingPoint)) == 0);
}

bool same_rings(const korv::PolygonRings& a, const korv::PolygonRings& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!same_bits(a[i], b[i])) return false;
  }
  return true;
}

// Polygons are encoded one at a time, so exactly one must come back; that check aborts before
// front() could touch an empty result.
void round_trip_polygons(const std::vector<korv::PolygonRings>& polygons) {
  for (const auto& rings : polygons) {
    const auto encoded = korv::encode_wkb_polygon(rings);
    auto again = korv::decode_wkb_polygons(encoded);
    check(again.has_value() && again->size() == 1, "an encoded polygon decodes as one");
    check(same_rings(rings, again->front()), "a polygon survives encoding");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::byte> bytes(reinterpret_cast<const std::byte*>(data), size);
  auto for_ingest = korv::decode_wkb_polygons(bytes);
  auto for_views = korv::decode_wkb_polygon(bytes);
  // The two readers must accept or refuse the same input, so for_views can be used below once
  // for_ingest holds a value.
  check(for_ingest.has_value() == for_views.has_value(), "both polygon readers agree");
  if (for_ingest) {
    check(for_ingest->size() == for_views->size(), "both readers find the same polygons");
    round_trip_polygons(*for_ingest);
  } else {
    (void)for_ingest.error().display();
  }
  if (auto chord = korv::decode_wkb_line_string(bytes)) {
    auto again = korv::decode_wkb_line_string(korv::encode_wkb_line_string(*chord));
    check(again.has_value() && same_bits(*chord, *again), "a chord survives encoding");
  }
  // The first byte picks a start from 0 to size, the end included: with 10 bytes and a first byte
  // of 25, 25 % 11 = 3.
  std::size_t position = size > 0 ? data[0] % (size + 1) : 0;
  const std::size_t before = position;
  auto body = korv::read_wkb_rings(bytes, position);
  // A failed read must leave the position where it was; a successful one may move it up to the
  // end.
  check(body.has_value() ? position <= size : position == before, "the position stays in bounds");
  return 0;
}

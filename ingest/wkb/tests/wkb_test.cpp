/*
 * Checks the WKB writers and readers against each other, against exact lengths and against bytes
 * built here without the codec. `Wkb` and `from_hex` make the input, `hex` and `same_bits` compare
 * results, and most tests are tables of named cases, with `ingest_text` and `view_text` turning
 * the outcomes of the two polygon readers into strings. The replaced global allocation operators
 * serve one test, the last, which switches `g_tracking` on around its decode calls and then reads
 * `g_largest`.
 */
#include "ingest/wkb/wkb.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <new>
#include <string>
#include <vector>

// Largest single allocation while tracking is on: a damaged count must never
// turn into a request for memory the input could not fill.
namespace {
// Off except around the measured calls, so that allocations by the test framework and by building
// the inputs are not counted.
std::atomic<bool> g_tracking{false};
// A maximum, not a sum: many small allocations do not raise it. It has to be reset before each
// measurement.
std::atomic<std::size_t> g_largest{0};
}  // namespace

// Replaces the global operator for the whole test program, so the vectors and strings allocated
// inside the codec pass through here too.
void* operator new(std::size_t size) {
  if (g_tracking.load(std::memory_order_relaxed)) {
    std::size_t seen = g_largest.load(std::memory_order_relaxed);
    // A failed exchange reloads `seen` with the current value, so the loop ends once this size is
    // stored or another thread has stored one at least as large.
    while (size > seen && !g_largest.compare_exchange_weak(seen, size)) {
    }
  }
  // malloc(0) may return null, which would look like a failure here; asking for one byte avoids
  // that.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// Kept out of line: inlined, GCC pairs the malloc/free inside with every
// new/delete of this file and warns of a mismatch.
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
// The compiler may call this sized form where it knows the size. The memory came from malloc, so
// free needs no size.
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace korv {
namespace {

using Bytes = std::vector<std::byte>;

// A WKB byte builder independent of the codec's writer.
struct Wkb {
  // A plain public member, so `Wkb{square}` starts a builder from bytes that already exist.
  Bytes bytes;
  // Keeps the low eight bits of `v`. Like the other methods it returns the builder, so calls chain
  // in the order of the bytes.
  Wkb& u8(unsigned v) {
    bytes.push_back(static_cast<std::byte>(v));
    return *this;
  }
  // Shifts put the least significant byte first whatever the host's byte order: u32(6) gives 06 00
  // 00 00.
  Wkb& u32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) u8((v >> (8 * i)) & 0xff);
    return *this;
  }
  // Works on the bit pattern, so NaN payloads and the sign of zero would go out unchanged.
  Wkb& f64(double v) {
    auto bits = std::bit_cast<std::uint64_t>(v);
    for (int i = 0; i < 8; ++i) u8((bits >> (8 * i)) & 0xff);
    return *this;
  }
  Wkb& point(double x, double y) { return f64(x).f64(y); }
  // Used to place a finished polygon, header included, as a member behind a MultiPolygon header.
  Wkb& append(const Bytes& more) {
    bytes.insert(bytes.end(), more.begin(), more.end());
    return *this;
  }
};

// Two lower-case digits per byte with one space between bytes, the layout that `from_hex` reads.
std::string hex(std::span<const std::byte> bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    auto v = std::to_integer<unsigned>(b);
    if (!out.empty()) out += ' ';
    out += digits[v >> 4];
    out += digits[v & 15];
  }
  return out;
}

// Steps by three, two digits and one separator: "aa bb" is read at 0 and 3. The text must have
// exactly one character between pairs.
Bytes from_hex(std::string_view text) {
  Bytes out;
  for (std::size_t i = 0; i < text.size(); i += 3)
    out.push_back(static_cast<std::byte>(std::stoul(std::string(text.substr(i, 2)), nullptr, 16)));
  return out;
}

// Five points, the last repeating the first. As a polygon with one ring it takes 9 + 4 + 16 * 5 =
// 93 bytes, the 93 in the length tables below.
Ring closed_square(double x0 = 0, double y0 = 0) {
  return {{x0, y0}, {x0 + 1, y0}, {x0 + 1, y0 + 1}, {x0, y0 + 1}, {x0, y0}};
}

// x becomes the longitude and y the latitude. The altitude is the same for all points, or absent
// from all of them.
std::vector<KmlCoord> kml_ring(const Ring& ring, bool with_altitude) {
  std::vector<KmlCoord> coords;
  for (auto p : ring) coords.push_back({p.x, p.y, with_altitude ? std::optional(12.5) : std::nullopt});
  return coords;
}

// Compares bit patterns because == would call equal NaNs different and 0.0 and -0.0 the same.
// Sizes are compared at each level before anything is indexed.
bool same_bits(const std::vector<PolygonRings>& a, const std::vector<PolygonRings>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t p = 0; p < a.size(); ++p) {
    if (a[p].size() != b[p].size()) return false;
    for (std::size_t r = 0; r < a[p].size(); ++r) {
      if (a[p][r].size() != b[p][r].size()) return false;
      for (std::size_t i = 0; i < a[p][r].size(); ++i) {
        auto x = a[p][r][i], y = b[p][r][i];
        if (std::bit_cast<std::uint64_t>(x.x) != std::bit_cast<std::uint64_t>(y.x) ||
            std::bit_cast<std::uint64_t>(x.y) != std::bit_cast<std::uint64_t>(y.y))
          return false;
      }
    }
  }
  return true;
}

// Gives "ok" or the displayed error, so a table can hold the expected outcome of the ingest reader
// as one string.
std::string ingest_text(std::span<const std::byte> bytes) {
  auto decoded = decode_wkb_polygons(bytes);
  return decoded ? "ok" : decoded.error().display();
}

// The same for the map views' reader, whose error is already a string.
std::string view_text(std::span<const std::byte> bytes) {
  auto decoded = decode_wkb_polygon(bytes);
  return decoded ? "ok" : decoded.error();
}

// No rings at all differs from one ring without points, which takes 13 bytes. Reading the header
// back gives one polygon with an empty ring list, not an empty list of polygons.
TEST(WkbCodec, EmptyRingListIsTheNineByteHeader) {
  auto bytes = encode_wkb_polygon({});
  EXPECT_EQ(hex(bytes), "01 03 00 00 00 00 00 00 00");
  auto decoded = decode_wkb_polygons(bytes);
  ASSERT_TRUE(decoded);
  ASSERT_EQ(decoded->size(), 1u);
  EXPECT_TRUE(decoded->front().empty());
  ASSERT_TRUE(decode_wkb_polygon(bytes));
  EXPECT_EQ(decode_wkb_polygon(bytes)->size(), 1u);
}

// Each case goes through both polygon readers, which must return the same rings bit for bit.
TEST(WkbCodec, PolygonsRoundTripWithTheirExactLength) {
  struct Case {
    const char* name;
    PolygonRings rings;
    // Worked out from the layout: 9 for the header, 4 for each ring's point count and 16 per
    // point. The last case has three rings with 5 + 3 + 0 points, so 9 + 12 + 128 = 149.
    std::size_t length;
  };
  const std::vector<Case> cases = {
      {"closed square", {closed_square()}, 93},
      {"three points", {{{0, 0}, {1, 0}, {0, 1}}}, 9 + 4 + 48},
      {"one point", {{{5.5, -3.25}}}, 9 + 4 + 16},
      {"no points", {{}}, 9 + 4},
      {"outer and two holes", {closed_square(), {{0.2, 0.2}, {0.4, 0.2}, {0.2, 0.2}}, {}}, 9 + 12 + 16 * 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = encode_wkb_polygon(c.rings);
    EXPECT_EQ(bytes.size(), c.length);
    EXPECT_EQ(bytes.capacity(), c.length);  // allocated once, at the exact length
    auto decoded = decode_wkb_polygons(bytes);
    ASSERT_TRUE(decoded) << decoded.error().display();
    EXPECT_TRUE(same_bits(*decoded, {c.rings}));
    auto viewed = decode_wkb_polygon(bytes);
    ASSERT_TRUE(viewed) << viewed.error();
    EXPECT_TRUE(same_bits(*viewed, {c.rings}));
  }
  // x before y, little-endian.
  auto one = encode_wkb_polygon(std::vector<Ring>{{{1.0, 2.0}}});
  // Header, one ring, one point. 1.0 has the bits 3ff0000000000000 and 2.0 has 4000000000000000,
  // each written from its low end, so the telling bytes come last.
  EXPECT_EQ(hex(one), "01 03 00 00 00 01 00 00 00 01 00 00 00 "
                      "00 00 00 00 00 00 f0 3f 00 00 00 00 00 00 00 40");
}

// The KML writer picks the geometry by the number of polygons: none gives no bytes, one gives a
// plain Polygon, two or more give a MultiPolygon.
TEST(WkbCodec, PlacemarkGeometryFromKmlPolygons) {
  KmlPolygon first{kml_ring(closed_square(), false), {}};
  KmlPolygon second{kml_ring(closed_square(10, 10), false), {}};

  auto single = kml_polygons_to_wkb(std::vector{first});
  EXPECT_EQ(single, encode_wkb_polygon(std::vector<Ring>{closed_square()}));
  EXPECT_TRUE(kml_polygons_to_wkb({}).empty());

  auto multi = kml_polygons_to_wkb(std::vector{first, second});
  // The MultiPolygon header and two squares: 9 + 93 + 93.
  ASSERT_EQ(multi.size(), 195u);
  EXPECT_EQ(hex(std::span(multi).first(9)), "01 06 00 00 00 02 00 00 00");
  // Each member carries a full polygon header of its own. The first starts at offset 9, the second
  // 93 bytes later at 102.
  EXPECT_EQ(hex(std::span(multi).subspan(9, 9)), "01 03 00 00 00 01 00 00 00");
  EXPECT_EQ(hex(std::span(multi).subspan(9 + 93, 9)), "01 03 00 00 00 01 00 00 00");

  // The same bytes by hand: header, then each member appended.
  Bytes by_hand;
  // The member count is written before any member, so the caller must know it in advance and
  // append just that many polygons.
  append_wkb_multipolygon_header(by_hand, 2);
  kml_polygon_to_wkb(by_hand, first);
  kml_polygon_to_wkb(by_hand, second);
  EXPECT_EQ(by_hand, multi);

  auto decoded = decode_wkb_polygons(multi);
  ASSERT_TRUE(decoded);
  EXPECT_TRUE(same_bits(*decoded, {{closed_square()}, {closed_square(10, 10)}}));
}

// `encode_wkb_multipolygon` keeps the outer header for any number of polygons, unlike the KML
// writer: no polygons still give 9 bytes, and a single one still has type 6.
TEST(WkbCodec, MultiPolygonsRoundTripWithTheirExactLength) {
  const PolygonRings with_hole = {closed_square(), {{0.2, 0.2}, {0.4, 0.2}}};
  const PolygonRings far_square = {closed_square(10, 10)};
  struct Case {
    const char* name;
    std::vector<PolygonRings> polygons;
    std::size_t length;
  };
  // In the third case the first member has two rings with 5 + 2 points, 9 + 8 + 112 = 129 bytes,
  // so the whole is 9 + 129 + 93 = 231.
  const std::vector<Case> cases = {
      {"none", {}, 9},
      {"one", {far_square}, 9 + 93},
      {"with a hole, then a square", {with_hole, far_square}, 9 + (9 + 8 + 16 * 7) + 93},
      {"a polygon without rings", {{}, far_square}, 9 + 9 + 93},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = encode_wkb_multipolygon(c.polygons);
    EXPECT_EQ(bytes.size(), c.length);
    EXPECT_EQ(bytes.capacity(), c.length);
    EXPECT_EQ(hex(std::span(bytes).first(5)), "01 06 00 00 00");
    auto decoded = decode_wkb_polygons(bytes);
    ASSERT_TRUE(decoded) << decoded.error().display();
    EXPECT_TRUE(same_bits(*decoded, c.polygons));
  }
  // The same bytes as the KML writer gives a placemark of two polygons.
  KmlPolygon first{kml_ring(closed_square(), false), {kml_ring({{0.2, 0.2}, {0.4, 0.2}}, false)}};
  KmlPolygon second{kml_ring(closed_square(10, 10), false), {}};
  EXPECT_EQ(encode_wkb_multipolygon(std::vector{with_hole, far_square}),
            kml_polygons_to_wkb(std::vector{first, second}));
}

// Two polygons that differ only in their altitudes must give the same bytes, and the buffer is not
// cleared first.
TEST(WkbCodec, KmlWriterAppendsAndDropsAltitudes) {
  KmlPolygon with_hole{kml_ring(closed_square(), true), {kml_ring({{0.5, 0.5}, {0.6, 0.5}}, true)}};
  KmlPolygon flat{kml_ring(closed_square(), false), {kml_ring({{0.5, 0.5}, {0.6, 0.5}}, false)}};
  Bytes with_alt = from_hex("aa bb");
  Bytes without_alt = from_hex("aa bb");
  kml_polygon_to_wkb(with_alt, with_hole);
  kml_polygon_to_wkb(without_alt, flat);
  EXPECT_EQ(with_alt, without_alt);
  EXPECT_EQ(hex(std::span(with_alt).first(2)), "aa bb");  // what was there stays
  // The two bytes already there, then a header, two ring counts and seven points: 2 + 9 + 8 + 112
  // = 131.
  EXPECT_EQ(with_alt.size(), 2 + 9 + 8 + 16 * 7u);

  // The outer boundary is written even without coordinates.
  Bytes empty_outer;
  // The ring count is 1 plus the inner boundaries, so a default polygon has one ring of zero
  // points. `encode_wkb_polygon({})` writes a ring count of 0 instead.
  kml_polygon_to_wkb(empty_outer, KmlPolygon{});
  EXPECT_EQ(hex(empty_outer), "01 03 00 00 00 01 00 00 00 00 00 00 00");
}

// Pins down what both readers accept: bytes after the geometry are ignored, and a member is read
// as a polygon whatever type it declares.
TEST(WkbCodec, MultiPolygonMembersTrailingBytesAndMemberTypes) {
  Bytes square = encode_wkb_polygon(std::vector<Ring>{closed_square()});
  struct Case {
    const char* name;
    Bytes bytes;
    std::size_t polygons;
  };
  Bytes member_as_point = square;
  // Index 1 is the low byte of the little-endian type word, so this one byte turns type 3 into
  // type 1.
  member_as_point[1] = std::byte{1};  // declares type 1, carries a polygon body
  const std::vector<Case> cases = {
      {"no members", from_hex("01 06 00 00 00 00 00 00 00"), 0},
      {"polygon then trailing bytes", Wkb{square}.u8(0xff).u32(7).bytes, 1},
      {"member declaring type 1", Wkb{}.u8(1).u32(6).u32(1).append(member_as_point).bytes, 1},
      {"members then trailing bytes", Wkb{}.u8(1).u32(6).u32(2).append(square).append(square).u8(9).bytes, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decode_wkb_polygons(c.bytes);
    ASSERT_TRUE(decoded) << decoded.error().display();
    ASSERT_EQ(decoded->size(), c.polygons);
    for (const auto& polygon : *decoded) EXPECT_TRUE(same_bits({polygon}, {{closed_square()}}));
    auto viewed = decode_wkb_polygon(c.bytes);
    ASSERT_TRUE(viewed);
    EXPECT_EQ(viewed->size(), c.polygons);
  }
}

// The two readers refuse the same inputs with different texts: the ingest error names the type
// number, the view text does not.
TEST(WkbCodec, ByteOrderAndTypeFaults) {
  // A valid big-endian polygon with one empty ring.
  Bytes big_endian = from_hex("00 00 00 00 03 00 00 00 01 00 00 00 00");
  Bytes square = encode_wkb_polygon(std::vector<Ring>{closed_square()});
  Bytes member_big_endian = Wkb{}.u8(1).u32(6).u32(1).append(square).bytes;
  // Offset 9 is the member's byte order, the first byte after the 9-byte outer header.
  member_big_endian[9] = std::byte{0};
  struct Case {
    const char* name;
    Bytes bytes;
    const char* ingest;
    const char* view;
  };
  // The type word is compared as a whole, so 1003 is not reduced to 3 and is refused. The
  // big-endian polygon fails at its first byte, before its type is looked at.
  const std::vector<Case> cases = {
      {"first byte 0", big_endian, "kml parse error: only little-endian WKB is supported",
       "only little-endian WKB is supported"},
      {"member byte order 0", member_big_endian,
       "kml parse error: only little-endian WKB is supported",
       "only little-endian WKB is supported"},
      {"point", Wkb{}.u8(1).u32(1).point(1, 2).bytes, "kml parse error: unsupported WKB type 1",
       "unsupported WKB type"},
      {"line string", Wkb{}.u8(1).u32(2).u32(0).bytes, "kml parse error: unsupported WKB type 2",
       "unsupported WKB type"},
      {"collection", Wkb{}.u8(1).u32(7).u32(0).bytes, "kml parse error: unsupported WKB type 7",
       "unsupported WKB type"},
      {"polygon Z", Wkb{}.u8(1).u32(1003).u32(0).bytes,
       "kml parse error: unsupported WKB type 1003", "unsupported WKB type"},
      {"type word 2^32-1", Wkb{}.u8(1).u32(0xffffffffu).bytes,
       "kml parse error: unsupported WKB type 4294967295", "unsupported WKB type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ingest_text(c.bytes), c.ingest);
    EXPECT_EQ(view_text(c.bytes), c.view);
  }
  auto error = decode_wkb_polygons(big_endian).error();
  ASSERT_TRUE(error.is<IngestError::Kml>());
}

// Cuts both geometries at every length from zero to one byte short of whole. Each cut must be
// reported as truncated, never as a wrong byte order or type, and never give a partial result.
TEST(WkbCodec, EveryPrefixIsTruncatedInput) {
  Bytes polygon = encode_wkb_polygon(std::vector<Ring>{closed_square(), {{0.5, 0.5}, {0.7, 0.5}}});
  KmlPolygon kml{kml_ring(closed_square(), false), {}};
  Bytes multi = kml_polygons_to_wkb(std::vector{kml, kml});
  for (const Bytes* whole : {&polygon, &multi}) {
    for (std::size_t length = 0; length < whole->size(); ++length) {
      SCOPED_TRACE(length);
      // The rest of the geometry still lies behind the span in memory, so a reader that ignored
      // the span's end could decode it, and the check for failure would notice.
      std::span<const std::byte> prefix(whole->data(), length);
      auto decoded = decode_wkb_polygons(prefix);
      ASSERT_FALSE(decoded);
      EXPECT_EQ(decoded.error().display(), "io: failed to fill whole buffer");
      const auto* io = decoded.error().get<IngestError::Io>();
      ASSERT_NE(io, nullptr);
      EXPECT_EQ(io->kind, "UnexpectedEof");
      EXPECT_EQ(view_text(prefix), "truncated WKB");
    }
  }
  // The one ring present reads as empty. The second has no bytes left for its point count, so
  // reading stops there despite a count of 2^32-1.
  Bytes huge_ring_count = Wkb{}.u8(1).u32(3).u32(0xffffffffu).u32(0).bytes;
  ASSERT_EQ(huge_ring_count.size(), 13u);
  EXPECT_EQ(ingest_text(huge_ring_count), "io: failed to fill whole buffer");
}

TEST(WkbCodec, NonFiniteCoordinatesKeepTheirBits) {
  // Both are NaNs that differ in their bits: this one has the quiet bit set and a payload of
  // 0x123, the next has the quiet bit clear. Arithmetic on them could change those bits, a plain
  // copy of the bits does not.
  const double quiet_with_payload = std::bit_cast<double>(std::uint64_t{0x7ff8000000000123});
  const double signalling = std::bit_cast<double>(std::uint64_t{0x7ff0000000000001});
  const double inf = std::numeric_limits<double>::infinity();
  PolygonRings rings = {{{quiet_with_payload, -inf}, {inf, signalling}, {-0.0, std::nan("")}}};
  auto bytes = encode_wkb_polygon(rings);
  auto decoded = decode_wkb_polygons(bytes);
  ASSERT_TRUE(decoded);
  EXPECT_TRUE(same_bits(*decoded, {rings}));
}

// The map views' reader: its own texts, the same checks in the same order.
TEST(WkbViewReader, FaultTable) {
  Bytes square = encode_wkb_polygon(std::vector<Ring>{closed_square()});
  Bytes member_big_endian = Wkb{}.u8(1).u32(6).u32(1).append(square).bytes;
  // As above, offset 9 is the byte order of the first member.
  member_big_endian[9] = std::byte{0};
  Bytes ring_count_million = Wkb{}.u8(1).u32(3).u32(1'000'000).u32(2).point(0, 0).bytes;
  // Cuts 29 bytes down to 20. The first ring then claims two points, 32 bytes, with 7 left.
  ring_count_million.resize(20);
  struct Case {
    const char* name;
    Bytes bytes;
    const char* message;
  };
  // Several cases end inside a field. With the polygon count of 2^32-1, the member has its byte
  // order but three of the four type bytes; in the last case 24 bytes remain where two points need
  // 32.
  const std::vector<Case> cases = {
      {"empty", {}, "truncated WKB"},
      {"first byte 0", from_hex("00 03 00 00 00 00 00 00 00"), "only little-endian WKB is supported"},
      {"01 03 00", from_hex("01 03 00"), "truncated WKB"},
      {"polygon without ring count", from_hex("01 03 00 00 00"), "truncated WKB"},
      {"point", from_hex("01 01 00 00 00 00 00 00 00"), "unsupported WKB type"},
      {"multipolygon in 8 bytes", from_hex("01 06 00 00 00 01 00 00"), "truncated WKB"},
      {"member at the end", from_hex("01 06 00 00 00 01 00 00 00"), "truncated WKB"},
      {"member byte order 0", member_big_endian, "only little-endian WKB is supported"},
      {"member with 4 bytes left", Wkb{}.u8(1).u32(6).u32(1).u8(1).u32(3).bytes, "truncated WKB"},
      {"ring count 1,000,000 in 20 bytes", ring_count_million, "truncated WKB"},
      {"polygon count 2^32-1 in 13 bytes",
       Wkb{}.u8(1).u32(6).u32(0xffffffffu).u8(1).u8(3).u8(0).u8(0).bytes,
       "truncated WKB"},
      {"point count 2^32-1", Wkb{}.u8(1).u32(3).u32(1).u32(0xffffffffu).point(1, 2).bytes,
       "truncated WKB"},
      {"last point half there", Wkb{}.u8(1).u32(3).u32(1).u32(2).point(1, 2).f64(3).bytes,
       "truncated WKB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(view_text(c.bytes), c.message);
  }
}

// A line string has no ring level: the point count follows the type directly. Byte order and type
// are judged before the count.
TEST(WkbViewReader, LineStrings) {
  struct Case {
    const char* name;
    Bytes bytes;
    const char* message;  // nullptr: reads two points
  };
  // The polygon case is well formed and still refused, since this reader takes type 2 alone.
  // Trailing bytes are ignored, as with polygons.
  const std::vector<Case> cases = {
      {"two points and trailing bytes", Wkb{}.u8(1).u32(2).u32(2).point(1, 2).point(3, 4).u8(0).bytes,
       nullptr},
      {"written by the encoder", encode_wkb_line_string(Ring{{1, 2}, {3, 4}}), nullptr},
      {"empty", {}, "truncated WKB"},
      {"big-endian", from_hex("00 00 00 00 02"), "only little-endian WKB is supported"},
      {"short type", from_hex("01 02 00"), "truncated WKB"},
      {"polygon", encode_wkb_polygon({}), "expected LineString WKB (type 2)"},
      {"no point count", from_hex("01 02 00 00 00 00 00 00"), "truncated WKB"},
      {"point count 2^32-1", Wkb{}.u8(1).u32(2).u32(0xffffffffu).point(1, 2).bytes, "truncated WKB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto line = decode_wkb_line_string(c.bytes);
    if (c.message == nullptr) {
      ASSERT_TRUE(line) << line.error();
      ASSERT_EQ(line->size(), 2u);
      // The second point is the telling one: it is right only if the reader moved on by exactly 16
      // bytes.
      EXPECT_EQ((*line)[1].x, 3.0);
      EXPECT_EQ((*line)[1].y, 4.0);
    } else {
      ASSERT_FALSE(line);
      EXPECT_EQ(line.error(), c.message);
    }
  }
}

TEST(WkbViewReader, ReadRingsAdvancesOnlyOnSuccess) {
  // A 0xee byte on each side marks the limits of the ring list. Between them are 4 + (4 + 16) + 4
  // = 28 bytes, so the position goes from 1 to 29, onto the closing marker.
  Bytes bytes = Wkb{}.u8(0xee).u32(2).u32(1).point(1, 2).u32(0).u8(0xee).bytes;
  std::size_t position = 1;
  auto rings = read_wkb_rings(bytes, position);
  ASSERT_TRUE(rings);
  EXPECT_EQ(rings->size(), 2u);
  EXPECT_EQ(position, bytes.size() - 1);

  // One byte is left here, too few for the four of a ring count, so the call fails and must leave
  // the position alone.
  std::size_t at_end = bytes.size() - 1;
  EXPECT_EQ(read_wkb_rings(bytes, at_end).error(), "truncated WKB");
  EXPECT_EQ(at_end, bytes.size() - 1);
}

TEST(WkbViewReader, DamagedCountsAllocateNoMoreThanTheInputCouldHold) {
  // Inputs of at most 177 bytes, with huge counts at each level: rings, members, both at once, and
  // points. The last one is a valid polygon, so a normal decode is held to the same limit.
  std::vector<Bytes> inputs = {
      Wkb{}.u8(1).u32(3).u32(1'000'000).u32(2).point(0, 0).bytes,
      Wkb{}.u8(1).u32(3).u32(0xffffffffu).u32(0).bytes,
      Wkb{}.u8(1).u32(6).u32(0xffffffffu).u32(0).bytes,
      Wkb{}.u8(1).u32(6).u32(0xffffffffu).u8(1).u32(3).u32(0xffffffffu).bytes,
      Wkb{}.u8(1).u32(3).u32(1).u32(0xffffffffu).point(1, 2).bytes,
      Wkb{}.u8(1).u32(2).u32(0xffffffffu).point(1, 2).bytes,
      encode_wkb_polygon(std::vector<Ring>{closed_square(), closed_square()}),
  };
  for (const auto& input : inputs) {
    // Reset before tracking starts, and tracking stops before the check, so the strings made by
    // `hex` and the framework stay out of the figure.
    g_largest = 0;
    g_tracking = true;
    auto view = decode_wkb_polygon(input);
    auto ingest = decode_wkb_polygons(input);
    auto line = decode_wkb_line_string(input);
    g_tracking = false;
    // Ample for inputs this small, but far below what reserving for the stated counts would ask
    // for: a million rings at the size of one `Ring` each already run to megabytes.
    EXPECT_LE(g_largest.load(), 4096u) << hex(input);
  }
}

}  // namespace
}  // namespace korv

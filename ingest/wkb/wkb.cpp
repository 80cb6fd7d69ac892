/*
 * Writes polygons, multipolygons and line strings as little-endian WKB and reads them back. The
 * writers of whole geometries add up the exact size, reserve once and then append through
 * `put_header` and the point writers. Both polygon readers share `read_polygons`, which passes one
 * `ByteReader` down through header, members, rings and points. A failure travels up as a `Fault`,
 * and the public functions turn it into an `IngestError` or a view text. Bytes left over after the
 * geometry are not an error.
 */
#include "ingest/wkb/wkb.hpp"

#include <bit>
#include <cassert>
#include <cstring>
#include <limits>
#include <optional>

namespace korv {
namespace {

constexpr std::uint8_t kLittleEndian = 1;
constexpr std::size_t kHeaderBytes = 9;     // byte order, type, count
constexpr std::size_t kCountBytes = 4;      // the least a ring needs
constexpr std::size_t kPointBytes = 16;
// Byte order 1, type 4 and ring count 4, for a member without rings.
constexpr std::size_t kMemberMinBytes = 9;  // the least a MultiPolygon member needs

// The one little-endian reader: every read checks the bytes left first.
class ByteReader {
 public:
  // A position past the end is moved back to the end. Without that, `remaining()` would wrap round
  // to a huge number and every check would pass.
  ByteReader(std::span<const std::byte> bytes, std::size_t position)
      : bytes_(bytes), position_(position < bytes.size() ? position : bytes.size()) {}

  std::size_t position() const { return position_; }
  std::size_t remaining() const { return bytes_.size() - position_; }

  std::optional<std::uint8_t> u8() {
    if (remaining() < 1) return std::nullopt;
    return std::to_integer<std::uint8_t>(bytes_[position_++]);
  }
  // Built by shifts, so the host's byte order does not matter: 06 00 00 00 gives 6. With fewer
  // than four bytes left the position stays where it is.
  std::optional<std::uint32_t> u32() {
    if (remaining() < 4) return std::nullopt;
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i)
      value |= std::to_integer<std::uint32_t>(bytes_[position_ + i]) << (8 * i);
    position_ += 4;
    return value;
  }
  // The caller has checked that 8 bytes remain.
  double f64_unchecked() {
    std::uint64_t bits = 0;
    // Copied rather than read through a double pointer, because the bytes may start at an
    // unaligned address.
    std::memcpy(&bits, bytes_.data() + position_, sizeof bits);
    if constexpr (std::endian::native == std::endian::big) bits = std::byteswap(bits);
    position_ += 8;
    return std::bit_cast<double>(bits);
  }
  // Compares with what is left instead of adding to the position first, so a large count cannot
  // overflow the sum.
  bool skip(std::size_t count) {
    if (remaining() < count) return false;
    position_ += count;
    return true;
  }

 private:
  std::span<const std::byte> bytes_;
  std::size_t position_;
};

enum class FaultKind : std::uint8_t { Truncated, NotLittleEndian, UnsupportedType, NotLineString };

// `type` is filled in for UnsupportedType only, where the ingest text prints it.
struct Fault {
  FaultKind kind = FaultKind::Truncated;
  std::uint32_t type = 0;
};

// Converts to an expected of any value type with `Fault` as its error, so one constant serves all
// the readers.
const std::unexpected<Fault> kTruncated{Fault{FaultKind::Truncated}};

// Room to reserve for `count` items of at least `item_bytes` each: never
// more than the bytes left could describe.
std::size_t capped_count(std::uint32_t count, std::size_t remaining, std::size_t item_bytes) {
  // A count of 1,000,000 with 20 bytes left and 4 per item gives 5. The result never exceeds
  // `remaining`, so the cast back to size_t loses nothing.
  return static_cast<std::size_t>(
      std::min<std::uint64_t>(count, static_cast<std::uint64_t>(remaining) / item_bytes));
}

std::expected<Ring, Fault> read_points(ByteReader& reader) {
  auto point_count = reader.u32();
  if (!point_count) return kTruncated;
  // Checked whole up front: a count the bytes cannot hold is truncated input.
  if (static_cast<std::uint64_t>(*point_count) * kPointBytes > reader.remaining())
    return kTruncated;
  Ring ring;
  // The check above ran in 64 bits, where even (2^32-1) * 16 fits. It limits the count to points
  // that are present, so this request stays in proportion to the input and the unchecked reads
  // below have their bytes.
  ring.reserve(*point_count);
  for (std::uint32_t i = 0; i < *point_count; ++i) {
    double x = reader.f64_unchecked();
    double y = reader.f64_unchecked();
    ring.push_back({x, y});
  }
  return ring;
}

// The rings cannot be checked as a whole up front, since each length is known only once its own
// count is read. A count that is too high ends at the first ring that lacks bytes, and the rings
// read so far are dropped.
std::expected<PolygonRings, Fault> read_rings(ByteReader& reader) {
  auto ring_count = reader.u32();
  if (!ring_count) return kTruncated;
  PolygonRings rings;
  // Only a reservation: the loop still goes by the stated count. An empty ring takes 4 bytes, so
  // no valid input holds more rings than this.
  rings.reserve(capped_count(*ring_count, reader.remaining(), kCountBytes));
  for (std::uint32_t i = 0; i < *ring_count; ++i) {
    auto ring = read_points(reader);
    if (!ring) return std::unexpected(ring.error());
    rings.push_back(std::move(*ring));
  }
  return rings;
}

// Byte order and type word; returns the type.
std::expected<std::uint32_t, Fault> read_header(ByteReader& reader) {
  auto order = reader.u8();
  if (!order) return kTruncated;
  if (*order != kLittleEndian) return std::unexpected(Fault{FaultKind::NotLittleEndian});
  auto type = reader.u32();
  if (!type) return kTruncated;
  return *type;
}

// A member's type word is skipped unread: every member is a polygon.
std::expected<PolygonRings, Fault> read_member(ByteReader& reader) {
  auto order = reader.u8();
  if (!order) return kTruncated;
  if (*order != kLittleEndian) return std::unexpected(Fault{FaultKind::NotLittleEndian});
  // The value is ignored, but its four bytes must be there.
  if (!reader.skip(4)) return kTruncated;
  return read_rings(reader);
}

// One bad member fails the whole geometry; the members already read are not returned.
std::expected<std::vector<PolygonRings>, Fault> read_multipolygon(ByteReader& reader) {
  auto member_count = reader.u32();
  if (!member_count) return kTruncated;
  std::vector<PolygonRings> polygons;
  polygons.reserve(capped_count(*member_count, reader.remaining(), kMemberMinBytes));
  for (std::uint32_t i = 0; i < *member_count; ++i) {
    auto polygon = read_member(reader);
    if (!polygon) return std::unexpected(polygon.error());
    polygons.push_back(std::move(*polygon));
  }
  return polygons;
}

// A single polygon comes back as a list of one, so callers handle both types alike. A polygon
// without rings still counts as one entry, while a MultiPolygon without members gives an empty
// list.
std::expected<std::vector<PolygonRings>, Fault> read_polygons(std::span<const std::byte> bytes) {
  ByteReader reader(bytes, 0);
  auto type = read_header(reader);
  if (!type) return std::unexpected(type.error());
  if (*type == kWkbPolygon) {
    auto rings = read_rings(reader);
    if (!rings) return std::unexpected(rings.error());
    std::vector<PolygonRings> polygons;
    polygons.push_back(std::move(*rings));
    return polygons;
  }
  if (*type == kWkbMultiPolygon) return read_multipolygon(reader);
  return std::unexpected(Fault{FaultKind::UnsupportedType, *type});
}

std::string view_message(const Fault& fault) {
  switch (fault.kind) {
    case FaultKind::Truncated: return "truncated WKB";
    case FaultKind::NotLittleEndian: return "only little-endian WKB is supported";
    case FaultKind::UnsupportedType: return "unsupported WKB type";
    case FaultKind::NotLineString: return "expected LineString WKB (type 2)";
  }
  // Reached only if `kind` holds a value outside the enum; the switch covers every named one.
  return "truncated WKB";
}

// Truncated input becomes an I/O error, the other faults a KML error. `read_polygons` never yields
// NotLineString, so that case just shares the last return.
IngestError ingest_error(const Fault& fault) {
  switch (fault.kind) {
    case FaultKind::NotLittleEndian:
      return {IngestError::Kml{"only little-endian WKB is supported"}};
    case FaultKind::UnsupportedType:
      return {IngestError::Kml{"unsupported WKB type " + std::to_string(fault.type)}};
    case FaultKind::Truncated:
    case FaultKind::NotLineString: break;
  }
  return {IngestError::Io{"UnexpectedEof", 0, "failed to fill whole buffer"}};
}

// --- Writing ---

// Lists this long exhaust memory long before they reach the format's limit.
std::uint32_t count32(std::size_t count) {
  assert(count <= std::numeric_limits<std::uint32_t>::max());
  return static_cast<std::uint32_t>(count);
}

void put_u8(std::vector<std::byte>& out, std::uint8_t value) { out.push_back(std::byte{value}); }

// Appends the value's bytes, least significant first, in one insert.
template <class Unsigned>
void put_little_endian(std::vector<std::byte>& out, Unsigned value) {
  std::byte bytes[sizeof(Unsigned)];
  for (std::size_t i = 0; i < sizeof(Unsigned); ++i) {
    bytes[i] = static_cast<std::byte>((value >> (8 * i)) & 0xffu);
  }
  out.insert(out.end(), bytes, bytes + sizeof(Unsigned));
}

void put_u32(std::vector<std::byte>& out, std::uint32_t value) { put_little_endian(out, value); }

// Passes the bit pattern on, so NaN payloads, infinities and -0.0 are written as they are.
void put_f64(std::vector<std::byte>& out, double value) {
  put_little_endian(out, std::bit_cast<std::uint64_t>(value));
}

// The same nine bytes open every geometry; the count means rings, members or points depending on
// the type.
void put_header(std::vector<std::byte>& out, std::uint32_t type, std::size_t count) {
  put_u8(out, kLittleEndian);
  put_u32(out, type);
  put_u32(out, count32(count));
}

// Points go out as given: a ring is neither closed nor checked for closure.
void put_ring(std::vector<std::byte>& out, const Ring& ring) {
  put_u32(out, count32(ring.size()));
  for (const auto& point : ring) {
    put_f64(out, point.x);
    put_f64(out, point.y);
  }
}

// Longitude is written as x and latitude as y. Leaving out the altitude keeps a point at 16 bytes,
// which `kml_polygon_bytes` relies on.
void put_kml_ring(std::vector<std::byte>& out, const std::vector<KmlCoord>& coords) {
  put_u32(out, count32(coords.size()));
  for (const auto& coord : coords) {
    put_f64(out, coord.lon);
    put_f64(out, coord.lat);
  }
}

// A square of five points in one ring: 9 + 4 * 1 + 16 * 5 = 93.
std::size_t polygon_bytes(std::size_t ring_count, std::size_t point_count) {
  return kHeaderBytes + kCountBytes * ring_count + kPointBytes * point_count;
}

// Must count as `kml_polygon_to_wkb` writes: the outer boundary is always a ring, even when empty,
// hence the 1.
std::size_t kml_polygon_bytes(const KmlPolygon& polygon) {
  std::size_t points = polygon.outer.size();
  for (const auto& inner : polygon.inner) points += inner.size();
  return polygon_bytes(1 + polygon.inner.size(), points);
}

}  // namespace

std::vector<std::byte> encode_wkb_polygon(std::span<const Ring> rings) {
  std::size_t points = 0;
  for (const auto& ring : rings) points += ring.size();
  std::vector<std::byte> out;
  out.reserve(polygon_bytes(rings.size(), points));
  put_header(out, kWkbPolygon, rings.size());
  for (const auto& ring : rings) put_ring(out, ring);
  return out;
}

std::vector<std::byte> encode_wkb_multipolygon(std::span<const PolygonRings> polygons) {
  // Starts with the outer header; each member then adds its own nine bytes through
  // `polygon_bytes`. Two squares give 9 + 93 + 93 = 195.
  std::size_t total = kHeaderBytes;
  for (const auto& rings : polygons) {
    std::size_t points = 0;
    for (const auto& ring : rings) points += ring.size();
    total += polygon_bytes(rings.size(), points);
  }
  std::vector<std::byte> out;
  out.reserve(total);
  put_header(out, kWkbMultiPolygon, polygons.size());
  for (const auto& rings : polygons) {
    put_header(out, kWkbPolygon, rings.size());
    for (const auto& ring : rings) put_ring(out, ring);
  }
  return out;
}

// There is no ring count between header and points, so two points take 9 + 32 = 41 bytes.
std::vector<std::byte> encode_wkb_line_string(std::span<const RingPoint> points) {
  std::vector<std::byte> out;
  out.reserve(kHeaderBytes + kPointBytes * points.size());
  put_header(out, kWkbLineString, points.size());
  for (const auto& point : points) {
    put_f64(out, point.x);
    put_f64(out, point.y);
  }
  return out;
}

// Appends without reserving, so a caller that writes several polygons can reserve for all of them
// at once.
void kml_polygon_to_wkb(std::vector<std::byte>& buffer, const KmlPolygon& polygon) {
  put_header(buffer, kWkbPolygon, 1 + polygon.inner.size());
  put_kml_ring(buffer, polygon.outer);
  for (const auto& inner : polygon.inner) put_kml_ring(buffer, inner);
}

// The count is not checked against what follows; the caller must append that many polygons.
void append_wkb_multipolygon_header(std::vector<std::byte>& buffer, std::uint32_t member_count) {
  put_header(buffer, kWkbMultiPolygon, member_count);
}

std::vector<std::byte> kml_polygons_to_wkb(std::span<const KmlPolygon> polygons) {
  std::vector<std::byte> out;
  // No polygons give no bytes at all, not an empty MultiPolygon. The decoders report such an empty
  // buffer as truncated.
  if (polygons.empty()) return out;
  // The outer header is written for two or more polygons only, so it is counted under the same
  // condition as below.
  std::size_t total = polygons.size() > 1 ? kHeaderBytes : 0;
  for (const auto& polygon : polygons) total += kml_polygon_bytes(polygon);
  out.reserve(total);
  if (polygons.size() > 1) append_wkb_multipolygon_header(out, count32(polygons.size()));
  for (const auto& polygon : polygons) kml_polygon_to_wkb(out, polygon);
  return out;
}

std::expected<std::vector<PolygonRings>, IngestError> decode_wkb_polygons(
    std::span<const std::byte> bytes) {
  auto polygons = read_polygons(bytes);
  if (!polygons) return std::unexpected(ingest_error(polygons.error()));
  // The list is moved into an expected with another error type; without the move it would be
  // copied.
  return std::move(*polygons);
}

std::expected<std::vector<PolygonRings>, std::string> decode_wkb_polygon(
    std::span<const std::byte> bytes) {
  auto polygons = read_polygons(bytes);
  if (!polygons) return std::unexpected(view_message(polygons.error()));
  return std::move(*polygons);
}

// Starts at a ring count, with no header before it. The reader works on its own copy of the
// position, and the caller's is updated only after success, so a failed call leaves it unchanged.
std::expected<PolygonRings, std::string> read_wkb_rings(std::span<const std::byte> bytes,
                                                        std::size_t& position) {
  ByteReader reader(bytes, position);
  auto rings = read_rings(reader);
  if (!rings) return std::unexpected(view_message(rings.error()));
  position = reader.position();
  return std::move(*rings);
}

std::expected<Ring, std::string> decode_wkb_line_string(std::span<const std::byte> bytes) {
  ByteReader reader(bytes, 0);
  auto type = read_header(reader);
  if (!type) return std::unexpected(view_message(type.error()));
  // Comes after the header checks, so a wrong byte order or a short header is reported first.
  if (*type != kWkbLineString) return std::unexpected(view_message({FaultKind::NotLineString}));
  auto points = read_points(reader);
  if (!points) return std::unexpected(view_message(points.error()));
  return std::move(*points);
}

}  // namespace korv

#pragma once

// Polygons as stored in the geom_wkb columns: little-endian, two-dimensional
// WKB of type 3 (Polygon) or 6 (MultiPolygon), x = longitude, y = latitude.
// Flux-plane chords are type 2 (LineString). Every reader here goes through
// one bounds-checked byte reader; counts are never trusted for reserving.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "ingest/errors/ingest_error.hpp"
#include "ingest/wkb/kml_polygon.hpp"

namespace korv {

struct RingPoint {
  double x = 0.0;  // longitude
  double y = 0.0;  // latitude
};

// Taken as given: neither closed nor opened, values not examined.
using Ring = std::vector<RingPoint>;
// Outer ring first, then the holes.
using PolygonRings = std::vector<Ring>;

inline constexpr std::uint32_t kWkbLineString = 2;
inline constexpr std::uint32_t kWkbPolygon = 3;
inline constexpr std::uint32_t kWkbMultiPolygon = 6;

// --- Writing (never fails) ---

// One Polygon, allocated once at its exact length.
std::vector<std::byte> encode_wkb_polygon(std::span<const Ring> rings);
// One MultiPolygon (type 6) of the polygons in order, each member a Polygon
// with its own header, allocated once at its exact length.
std::vector<std::byte> encode_wkb_multipolygon(std::span<const PolygonRings> polygons);
// A flux-plane chord (type 2), allocated once at its exact length.
std::vector<std::byte> encode_wkb_line_string(std::span<const RingPoint> points);
// Appends one Polygon to `buffer`; altitudes are dropped.
void kml_polygon_to_wkb(std::vector<std::byte>& buffer, const KmlPolygon& polygon);
// Appends the MultiPolygon header; the members follow with kml_polygon_to_wkb.
void append_wkb_multipolygon_header(std::vector<std::byte>& buffer, std::uint32_t member_count);
// A placemark's geometry: one polygon alone, two or more as a MultiPolygon,
// none as an empty buffer (no BLOB).
std::vector<std::byte> kml_polygons_to_wkb(std::span<const KmlPolygon> polygons);

// --- Reading for the ingest side and the analyses ---

// Polygon → one element; MultiPolygon → its members in stored order (maybe
// none). Truncation is Io UnexpectedEof "failed to fill whole buffer"; a
// byte order other than 1 and a top-level type other than 3 or 6 are Kml.
std::expected<std::vector<PolygonRings>, IngestError> decode_wkb_polygons(
    std::span<const std::byte> bytes);

// --- Reading for the map views (plain message texts) ---

// The same reading with the texts "truncated WKB", "only little-endian WKB
// is supported" and "unsupported WKB type".
std::expected<std::vector<PolygonRings>, std::string> decode_wkb_polygon(
    std::span<const std::byte> bytes);
// A polygon body (ring count, rings) at `position`, which advances past it;
// "truncated WKB" when the bytes run out, and then `position` is unchanged.
std::expected<PolygonRings, std::string> read_wkb_rings(std::span<const std::byte> bytes,
                                                        std::size_t& position);
// A flux-plane chord; a type other than 2 is "expected LineString WKB (type 2)".
std::expected<Ring, std::string> decode_wkb_line_string(std::span<const std::byte> bytes);

}  // namespace korv

/*
 * Turns the stored rows of a layer into one KML document, streamed so that the whole text is not
 * gathered in memory. The two write functions at the end choose a store read and a placemark
 * builder, and a shared template drives them: declaration, opening tags, one placemark per row,
 * closing tags. Tags and text go through an XmlWriter that appends to the output's own buffer, so
 * the buffer may be flushed between placemarks while the writer still remembers which elements are
 * open. A row that cannot be turned into a placemark ends the read, and its error becomes the
 * answer.
 */
#include "app/commands/export/kml_export.hpp"

#include <optional>
#include <utility>

#include <fmt/format.h>

#include "app/commands/export/point_rows.hpp"
#include "core/json_write.hpp"
#include "storage/boundaries.hpp"
#include "storage/plumes.hpp"

namespace korv {
namespace {

// Each source character is replaced at most once, so an ampersand produced by an escape is not
// escaped again: a<b & c becomes a&lt;b &amp; c. Bytes of multi-byte UTF-8 characters match no
// case and pass through as they are.
void append_escaped(std::string& out, std::string_view text) {
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
}

// Points pass false, because KML gives Point no tessellate element. The order extrude, tessellate,
// altitudeMode is the one the KML schema lays down.
void fixed_properties(XmlWriter& xml, bool tessellate) {
  xml.element("extrude", "0");
  if (tessellate) xml.element("tessellate", "0");
  xml.element("altitudeMode", "clampToGround");
}

// KML wants longitude before latitude, so x must be the longitude.
void append_coordinate(std::string& out, double x, double y) {
  json::append_plain_number(out, x);
  out += ',';
  json::append_plain_number(out, y);
}

// An empty ring still gives a LinearRing with its fixed properties, only without a coordinates
// element. Points are written exactly as given, with no closing point added.
void linear_ring(XmlWriter& xml, const Ring& ring) {
  xml.open("LinearRing");
  fixed_properties(xml, true);
  if (!ring.empty()) {
    xml.open("coordinates");
    for (std::size_t i = 0; i < ring.size(); ++i) {
      // The line feed separates points and does not end them: (1,2) and (3,4) become 1,2 LF 3,4.
      if (i > 0) xml.out() += '\n';
      append_coordinate(xml.out(), ring[i].x, ring[i].y);
    }
    xml.close();
  }
  xml.close();
}

void rate_text(std::string& out, const std::optional<double>& rate) {
  if (!rate) {
    out += "n/a";
    return;
  }
  json::append_fixed_decimal(out, *rate, 2);
  out += " kg/hr";
}

// The first character of `text` that no XML 1.0 document may hold: a C0
// control other than tab, line feed and carriage return, U+FFFE or U+FFFF.
// The text is UTF-8, so a byte scan finds them.
std::optional<char32_t> character_xml_forbids(std::string_view text) {
  for (std::size_t at = 0; at < text.size(); ++at) {
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r') return byte;
    // U+FFFE and U+FFFF are EF BF BE and EF BF BF in UTF-8. EF can only be a lead byte there, so
    // the match cannot start in the middle of another character, and the size test keeps the two
    // lookahead reads inside the text.
    if (byte == 0xEF && at + 2 < text.size() && static_cast<unsigned char>(text[at + 1]) == 0xBF) {
      const auto last = static_cast<unsigned char>(text[at + 2]);
      if (last == 0xBE) return char32_t{0xFFFE};
      if (last == 0xBF) return char32_t{0xFFFF};
    }
  }
  return std::nullopt;
}

// Such characters cannot be written in XML 1.0 even as an escape, so the name is refused rather
// than altered, and that one row ends the export. The message gives the code point in at least
// four hex digits, U+0001 for byte 1, and the idx as stored, without the one added in leak names.
std::expected<void, IngestError> name_kml_can_hold(const std::optional<std::string>& name, std::uint32_t idx) {
  if (!name) return {};
  const auto forbidden = character_xml_forbids(*name);
  if (!forbidden) return {};
  return std::unexpected(IngestError(IngestError::Kml{
      fmt::format("KML cannot hold U+{:04X} in the name of feature {}", static_cast<std::uint32_t>(*forbidden), idx)}));
}

// Gives a failed write the error type that row writers answer with, so stream_rows can carry it
// out like a placemark's own failure.
std::expected<void, IngestError> xml_written(std::expected<void, OsError> written) {
  if (!written) return std::unexpected(IngestError(IngestError::Kml{written.error().display()}));
  return {};
}

// The declaration straight to the file, the placemarks as `visit` yields
// them (`placemark` appends one or answers why not), then the closing tags.
template <class Row, class Visit, class Placemark>
std::expected<std::uint64_t, AppError> write_kml_document(ExportOutput& output, Visit&& visit,
                                                          Placemark&& placemark) {
  // This bypasses the buffer, so it has to come before any flush, or the declaration would land
  // behind the tags.
  if (auto declared = output.write_direct(kKmlDeclaration); !declared) {
    return std::unexpected(app_error_from_ingest(IngestError::os(declared.error())));
  }
  XmlWriter xml(output.text());
  xml.open("kml", "xmlns", "http://www.opengis.net/kml/2.2").open("Document");
  auto rows = stream_rows<Row>(std::forward<Visit>(visit), [&](Row&& row) -> std::expected<void, IngestError> {
    if (auto added = placemark(xml, std::move(row)); !added) return added;
    // Checked after a whole placemark, so the buffer can pass the block size by that placemark's
    // length: 8,000 bytes plus one of 500 are written together as 8,500.
    return xml_written(output.flush_full());
  });
  // On failure the closing tags are not added and text still in the buffer is not written; the
  // caller must discard the file.
  if (!rows) return rows;
  // Closes Document, then kml; the flush that follows is needed because the tail is usually
  // shorter than a block.
  xml.close().close();
  if (auto flushed = xml_written(output.flush()); !flushed) {
    return std::unexpected(app_error_from_ingest(std::move(flushed.error())));
  }
  return rows;
}

}  // namespace

XmlWriter& XmlWriter::open(std::string_view name) {
  out_ += '<';
  out_ += name;
  out_ += '>';
  // Only a view of the name is kept until the matching close, so the name must outlive the
  // element. The callers here pass string literals.
  open_.push_back(name);
  return *this;
}

XmlWriter& XmlWriter::open(std::string_view name, std::string_view attribute,
                           std::string_view value) {
  out_ += '<';
  out_ += name;
  out_ += ' ';
  out_ += attribute;
  out_ += "=\"";
  // Only the value is escaped; the element and attribute names must already be valid XML names.
  append_escaped(out_, value);
  out_ += "\">";
  open_.push_back(name);
  return *this;
}

// The end tag takes its name from the most recent open, so calls must nest. At least one element
// must be open, since the stack is read without a check.
XmlWriter& XmlWriter::close() {
  out_ += "</";
  out_ += open_.back();
  out_ += '>';
  open_.pop_back();
  return *this;
}

XmlWriter& XmlWriter::text(std::string_view text) {
  append_escaped(out_, text);
  return *this;
}

XmlWriter& XmlWriter::element(std::string_view name, std::string_view text) {
  return open(name).text(text).close();
}

LeakPlacemark leak_placemark(std::uint32_t idx, const SensorPointRecord& point) {
  // Widened before adding one, so the largest 32-bit idx gives Leak 4294967296 instead of wrapping
  // to Leak 0.
  LeakPlacemark placemark{"Leak " + std::to_string(std::uint64_t{idx} + 1), std::nullopt, point.lon,
                          point.lat};
  if (point.value) {
    placemark.description = "value: ";
    json::append_plain_number(*placemark.description, *point.value);
  }
  return placemark;
}

std::string plume_description(const PlumeRow& plume) {
  // The median alone decides: without it the other figures are left out even when present. With a
  // median of 12.5, a mean of 13 and nothing else, the text is "Flow rate (median): 12.50 kg/hr",
  // then "mean 13.00 kg/hr, min n/a, max n/a, spread n/a" on the next line.
  if (!plume.flow_rate_kg_per_hour) return "Flow rate: not computed";
  std::string text = "Flow rate (median): ";
  json::append_fixed_decimal(text, *plume.flow_rate_kg_per_hour, 2);
  text += " kg/hr\nmean ";
  rate_text(text, plume.flow_rate_mean_kg_per_hour);
  text += ", min ";
  rate_text(text, plume.flow_rate_min_kg_per_hour);
  text += ", max ";
  rate_text(text, plume.flow_rate_max_kg_per_hour);
  text += ", spread ";
  if (plume.flow_rate_spread_pct) {
    json::append_fixed_decimal(text, *plume.flow_rate_spread_pct, 0);
    text += '%';
  } else {
    text += "n/a";
  }
  return text;
}

void kml_polygon_from_rings(XmlWriter& xml, const PolygonRings& rings) {
  xml.open("Polygon");
  fixed_properties(xml, true);
  xml.open("outerBoundaryIs");
  // A polygon without rings still gets an outer boundary, around an empty LinearRing.
  linear_ring(xml, rings.empty() ? Ring{} : rings.front());
  xml.close();
  if (rings.size() > 1) {
    xml.open("innerBoundaryIs");
    for (std::size_t hole = 1; hole < rings.size(); ++hole) linear_ring(xml, rings[hole]);
    xml.close();
  }
  xml.close();
}

void kml_geometry_for_polygons(XmlWriter& xml, std::span<const PolygonRings> polygons) {
  // A single polygon stands directly in its placemark; an empty span falls through and leaves an
  // empty MultiGeometry.
  if (polygons.size() == 1) {
    kml_polygon_from_rings(xml, polygons.front());
    return;
  }
  xml.open("MultiGeometry");
  for (const PolygonRings& polygon : polygons) kml_polygon_from_rings(xml, polygon);
  xml.close();
}

void append_feature_placemark(XmlWriter& xml, const KmlFeature& feature) {
  xml.open("Placemark");
  if (feature.name) xml.element("name", *feature.name);
  if (feature.description) xml.element("description", *feature.description);
  kml_geometry_for_polygons(xml, feature.polygons);
  xml.close();
}

void append_leak_placemark(XmlWriter& xml, const LeakPlacemark& placemark) {
  xml.open("Placemark");
  xml.element("name", placemark.name);
  if (placemark.description) xml.element("description", *placemark.description);
  xml.open("Point");
  fixed_properties(xml, false);
  xml.open("coordinates");
  append_coordinate(xml.out(), placemark.lon, placemark.lat);
  // Closes coordinates, Point and Placemark in that order.
  xml.close().close().close();
}

std::expected<std::uint64_t, AppError> write_features_kml(ExportOutput& output,
                                                          const ProjectStore& store, LayerId layer,
                                                          LayerKind kind) {
  // The name is checked before the geometry is decoded, so a row with both faults reports the
  // name.
  const auto feature_of = [](std::uint32_t idx, std::optional<std::string> name, std::span<const std::byte> wkb,
                             std::optional<std::string> description)
      -> std::expected<KmlFeature, IngestError> {
    if (auto held = name_kml_can_hold(name, idx); !held) return std::unexpected(std::move(held.error()));
    auto polygons = decode_wkb_polygons(wkb);
    if (!polygons) return std::unexpected(std::move(polygons.error()));
    return KmlFeature{std::move(*polygons), std::move(name), std::move(description)};
  };
  // The feature arrives complete or as an error, so a failed row adds nothing to the buffer, not
  // even an opening tag.
  const auto append = [](XmlWriter& xml, std::expected<KmlFeature, IngestError> feature)
      -> std::expected<void, IngestError> {
    if (!feature) return std::unexpected(std::move(feature.error()));
    append_feature_placemark(xml, *feature);
    return {};
  };
  // Any kind other than Boundaries is read as plumes, so the caller must have sorted out the
  // remaining kinds.
  if (kind == LayerKind::Boundaries) {
    return write_kml_document<BoundaryRecord>(
        output,
        [&](const ProjectStore::RowVisitor<BoundaryRecord>& visit) {
          return store.visit_boundaries(layer, visit);
        },
        [&](XmlWriter& xml, BoundaryRecord&& boundary) {
          return append(xml, feature_of(boundary.idx, std::move(boundary.feature.name), boundary.feature.geom_wkb,
                                        std::nullopt));
        });
  }
  return write_kml_document<PlumeRecord>(
      output,
      [&](const ProjectStore::RowVisitor<PlumeRecord>& visit) { return store.visit_plumes(layer, visit); },
      [&](XmlWriter& xml, PlumeRecord&& plume) {
        std::string description = plume_description(plume.row);
        return append(xml, feature_of(plume.idx, std::move(plume.row.name), plume.row.geom_wkb, std::move(description)));
      });
}

std::expected<std::uint64_t, AppError> write_leaks_kml(ExportOutput& output,
                                                       const ProjectStore& store, LayerId layer) {
  return write_kml_document<IndexedPoint>(
      output,
      [&](const ProjectStore::RowVisitor<IndexedPoint>& visit) {
        return visit_indexed_points(store, layer, visit);
      },
      [](XmlWriter& xml, IndexedPoint&& point) -> std::expected<void, IngestError> {
        append_leak_placemark(xml, leak_placemark(point.first, point.second));
        return {};
      });
}

}  // namespace korv

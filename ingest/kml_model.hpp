#pragma once

// The part of KML 2.2 that the boundary import reads: containers, placemarks
// with their name and geometry, and polygons with their coordinates. Other
// elements are kept only as placeholders so that document order survives.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ingest/wkb/kml_polygon.hpp"

namespace korv::kml {

enum class GeometryKind { Point, LineString, LinearRing, Polygon, MultiGeometry, Other };

// A ring's <coordinates> text, already checked; it lies in the Document's text.
struct Ring {
  std::string_view coordinates;
};

struct Polygon {
  Ring outer;
  std::vector<Ring> inner;
};

struct Geometry {
  GeometryKind kind = GeometryKind::Other;
  Polygon polygon;                // Polygon only
  std::vector<Geometry> members;  // MultiGeometry only, in document order
};

struct Placemark {
  std::optional<std::string> name;
  std::optional<Geometry> geometry;
};

enum class ElementKind { Kml, Document, Folder, Placemark, Other };

struct Element {
  ElementKind kind = ElementKind::Other;
  std::vector<Element> children;  // Kml, Document and Folder only
  Placemark placemark;            // Placemark only
};

// The top-level elements of a KML text, in order, with the text they point
// into. The text is parsed in place as an XML fragment without DOCTYPE
// processing, so no entity is ever fetched or expanded beyond the five
// predefined ones and character references. Elements match by local name,
// whatever their prefix. Every ring's coordinates are checked here, so
// reading them later cannot fail; the XML tree itself is freed once the
// elements are built. Errors are the reader's texts ("Coordinate empty",
// "Encountered malformed XML: …", …).
class Document {
 public:
  static std::expected<Document, std::string> parse(std::string text);

  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;
  ~Document();

  const std::vector<Element>& elements() const { return elements_; }
  std::vector<Element>& elements() { return elements_; }

 private:
  struct Texts;
  explicit Document(std::unique_ptr<Texts> texts);

  std::unique_ptr<Texts> texts_;
  std::vector<Element> elements_;
};

// A checked ring's coordinates (tuples split on XML white space, parts on
// ',') into `out`, which is cleared first.
void read_ring(const Ring& ring, std::vector<KmlCoord>& out);

}  // namespace korv::kml

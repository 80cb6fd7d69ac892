#pragma once

// The part of KML 2.2 that the boundary import reads: containers, placemarks
// with their name and geometry, and polygons with their coordinates. Other
// elements are kept only as placeholders so that document order survives.

#include <cmath>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ingest/wkb/wkb.hpp"

namespace korv {

// Bounds over the coordinates, holes included; NaN never replaces a bound.
// A coordinate with an infinite part is left out whole, so no box holds an
// infinity, and a box is empty until one coordinate has both parts finite.
struct LatLonBox {
  double min_lat;
  double max_lat;
  double min_lon;
  double max_lon;
  bool has_finite_point = false;

  static LatLonBox empty();
  void include(double lat, double lon) {
    if (std::isinf(lat) || std::isinf(lon)) return;
    widen(min_lat, max_lat, lat);
    widen(min_lon, max_lon, lon);
    has_finite_point = has_finite_point || (lat == lat && lon == lon);
  }
  bool is_empty() const { return !has_finite_point; }

 private:
  // As the C library's fmin and fmax give it, inline: a NaN leaves the
  // bounds, and of two equal values (0 and -0) the newer one is kept.
  static void widen(double& low, double& high, double value) {
    if (value != value) return;
    low = low < value ? low : value;
    high = high > value ? high : value;
  }
};

}  // namespace korv

namespace korv::kml {

enum class GeometryKind { Point, LineString, LinearRing, Polygon, MultiGeometry, Other };

// A ring's coordinates (x = longitude, y = latitude; altitudes are read and
// dropped), held by the Document.
struct Ring {
  std::span<const RingPoint> points;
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
  // Over the coordinates of the geometry's polygons, in document order.
  LatLonBox box = LatLonBox::empty();
};

class PointStore;

enum class ElementKind { Kml, Document, Folder, Placemark, Other };

struct Element {
  ElementKind kind = ElementKind::Other;
  std::vector<Element> children;  // Kml, Document and Folder only
  Placemark placemark;            // Placemark only
};

// The top-level elements of a KML text, in order. The text is parsed in
// place as an XML fragment without DOCTYPE processing, so no entity is ever
// fetched or expanded beyond the five predefined ones and character
// references. Elements match by local name, whatever their prefix. Every
// polygon ring's coordinates are read here, once, into storage the Document
// owns; the text and the XML tree are freed when parsing ends. Errors are
// the reader's texts ("Coordinate empty", "Encountered malformed XML: …", …).
class Document {
 public:
  static std::expected<Document, std::string> parse(std::string text);

  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;
  ~Document();

  const std::vector<Element>& elements() const { return elements_; }
  std::vector<Element>& elements() { return elements_; }
  std::size_t placemark_count() const { return placemark_count_; }

 private:
  explicit Document(std::unique_ptr<PointStore> points);

  std::unique_ptr<PointStore> points_;
  std::vector<Element> elements_;
  std::size_t placemark_count_ = 0;
};

}  // namespace korv::kml

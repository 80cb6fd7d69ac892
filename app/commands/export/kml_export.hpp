#pragma once

// The KML 2.2 documents of boundary, plume and leak layers. The text is
// fixed: every element as a start and an end tag, nothing between tags,
// the five XML escapes, numbers in the plain form.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/commands/export/export_output.hpp"
#include "core/app_error.hpp"
#include "core/layer.hpp"
#include "core/sensor_point.hpp"
#include "ingest/wkb/wkb.hpp"
#include "storage/layer_row.hpp"
#include "storage/project_store.hpp"

namespace korv {

inline constexpr std::string_view kKmlDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

// Tags and escaped texts appended to a string, in document order.
class XmlWriter {
 public:
  explicit XmlWriter(std::string& out) : out_(out) {}

  XmlWriter& open(std::string_view name);
  XmlWriter& open(std::string_view name, std::string_view attribute, std::string_view value);
  XmlWriter& close();
  XmlWriter& text(std::string_view text);
  // open, text, close.
  XmlWriter& element(std::string_view name, std::string_view text);

  std::string& out() { return out_; }

 private:
  std::string& out_;
  std::vector<std::string_view> open_;
};

struct KmlFeature {
  std::vector<PolygonRings> polygons;
  std::optional<std::string> name;
  std::optional<std::string> description;
};

struct LeakPlacemark {
  std::string name;
  std::optional<std::string> description;
  double lon = 0.0;
  double lat = 0.0;
};

// "Leak {idx + 1}", "value: {value}" when there is one, at the point.
LeakPlacemark leak_placemark(std::uint32_t idx, const SensorPointRecord& point);
// "Flow rate: not computed" without a median; otherwise the median line,
// LF, then mean, min, max (two decimals, kg/hr) and spread (whole percent),
// each "n/a" when absent.
std::string plume_description(const PlumeRow& plume);

// One polygon alone, none or several inside a MultiGeometry.
void kml_geometry_for_polygons(XmlWriter& xml, std::span<const PolygonRings> polygons);
// The outer ring, then one innerBoundaryIs holding the holes, if any.
void kml_polygon_from_rings(XmlWriter& xml, const PolygonRings& rings);

void append_feature_placemark(XmlWriter& xml, const KmlFeature& feature);
void append_leak_placemark(XmlWriter& xml, const LeakPlacemark& placemark);

// The whole document, each placemark written as soon as it is built:
// boundaries and plumes (kind Boundaries or Plumes) with their decoded
// geometry, leaks as points. Answers the number of placemarks. A failed
// write of the declaration is Format over the Io variant, any later one
// Format over the Kml variant; a geometry that cannot be decoded is Format
// over the reader's error.
std::expected<std::uint64_t, AppError> write_features_kml(ExportOutput& output,
                                                          const ProjectStore& store, LayerId layer,
                                                          LayerKind kind);
std::expected<std::uint64_t, AppError> write_leaks_kml(ExportOutput& output,
                                                       const ProjectStore& store, LayerId layer);

}  // namespace korv

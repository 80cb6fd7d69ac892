#pragma once

// Boundary features from a KML or KMZ file: one per placemark that carries
// a polygon; placemarks with only points or lines are reported as ignored.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ingest/errors/ingest_error.hpp"
#include "ingest/kml_model.hpp"
#include "ingest/kmz_reader.hpp"
#include "storage/layer_row.hpp"

namespace korv {

struct IgnoredGeometry {
  std::optional<std::string> name;
  std::string_view kind;  // "Point", "LineString", "LinearRing", "other" or "empty Polygon"
};

struct KmlFeatures {
  std::vector<BoundaryFeature> features;
  std::vector<IgnoredGeometry> ignored;
};

// The file's kind comes from its first bytes: "PK" and four bytes read is a
// KMZ archive, anything else KML text.
std::expected<KmlFeatures, IngestError> read_kml_features(const std::filesystem::path& path,
                                                          std::uint64_t kmz_member_cap = kKmzMemberCap);

// The text is parsed in place and freed before the features are built.
std::expected<KmlFeatures, IngestError> kml_to_features(std::string text);

// Depth first through kml, Document and Folder; never fails.
void collect_kml_features(const kml::Element& element, std::vector<BoundaryFeature>& features,
                          std::vector<IgnoredGeometry>& ignored);

// The geometry's polygons in document order; `kind` names the last
// non-polygon geometry met.
void collect_polygons(const kml::Geometry& geometry, std::vector<const kml::Polygon*>& polygons,
                      std::optional<std::string_view>& kind);

// "ignored {kind} on '{name or (unnamed)}'"
std::string ignored_warning(const IgnoredGeometry& ignored);

}  // namespace korv

// The streaming reads the exports use give what the list reads give: the
// same rows in the same order, and the same error at the same row.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/commands/export/point_rows.hpp"
#include "app/tests/export_testing.hpp"
#include "storage/boundaries.hpp"
#include "storage/plumes.hpp"
#include "storage/point_query.hpp"

namespace korv::testing {
namespace {

// Compares two ways of reading a layer's rows: one hands them to a visitor one at a time, the
// other returns them as a list. The visitor form is gathered into a vector first, so that
// expect_same can set both results side by side, by value or by error text. One test does this for
// layers of several kinds. The other stops a visit early, then damages a stored row and counts
// what the visitor saw before the error.
template <class Row, class Visit>
std::expected<std::vector<Row>, CoreError> visited(Visit visit) {
  return point_query::collect_visited<Row>(visit);
}

// The same rows, or failures with the same text.
template <class Row>
void expect_same(const std::expected<std::vector<Row>, CoreError>& streamed,
                 const std::expected<std::vector<Row>, CoreError>& listed) {
  // A mismatch has to end the helper here, because the branches below read the same side of both
  // results.
  ASSERT_EQ(streamed.has_value(), listed.has_value());
  if (listed) {
    EXPECT_TRUE(*streamed == *listed);
  } else {
    EXPECT_EQ(streamed.error().display(), listed.error().display());
  }
}

class StoreStreaming : public ExportProjectTest {
 protected:
  // Each read's list and streamed forms over `layer`, compared.
  void expect_same_rows(const ProjectStore& store, LayerId layer) {
    using Visitor = ProjectStore::RowVisitor<IndexedPoint>;
    expect_same(visited<IndexedPoint>([&](const Visitor& v) { return visit_indexed_points(store, layer, v); }),
                store.read_sensor_points(layer));
    expect_same(visited<WindSampleRecord>([&](const ProjectStore::RowVisitor<WindSampleRecord>& v) {
                return store.visit_wind_samples(layer, v);
              }),
              store.read_wind_samples(layer));
    expect_same(visited<BoundaryRecord>([&](const ProjectStore::RowVisitor<BoundaryRecord>& v) {
                return store.visit_boundaries(layer, v);
              }),
              store.read_boundaries_indexed(layer));
    expect_same(visited<PlumeRecord>([&](const ProjectStore::RowVisitor<PlumeRecord>& v) {
                return store.visit_plumes(layer, v);
              }),
              store.read_plumes_indexed(layer));
  }
};

TEST_F(StoreStreaming, EveryKindGivesTheListRows) {
  const ExportLayers layers = make_export_layers();
  with_store([&](ProjectStore& store) {
    for (const LayerId layer : {layers.sensor, layers.sensor_empty, layers.wind, layers.plumes,
                                layers.boundaries, layers.leaks, layers.leaks_first_removed}) {
      expect_same_rows(store, layer);
    }
    // Two empty lists would also compare equal, so a fixed count shows that real rows were read.
    EXPECT_EQ(store.read_plumes(layers.plumes)->size(), 3u);
    // The result is an expected, so comparing it with a plain bool also fails when the call
    // returned an error.
    EXPECT_EQ(store.sensor_points_have_extras(layers.sensor), true);
    EXPECT_EQ(store.sensor_points_have_extras(layers.sensor_blank_extras), false);
    EXPECT_EQ(store.sensor_points_have_extras(layers.sensor_empty), false);
  });
}

TEST_F(StoreStreaming, AFailingRowFailsBothFormsAlikeAndAVisitorMayStop) {
  const LayerId sensor = layer("Long", LayerKind::Sensor);
  std::vector<LayerRow> rows;
  for (int i = 0; i < 600; ++i) rows.push_back(sensor_point(47.0 + i * 1e-5, 8.0, i));
  write_rows(sensor, LayerKind::Sensor, rows);
  with_store([&](ProjectStore& store) {
    std::size_t seen = 0;
    // Returning false ends the visit: the first row gives 1 < 2 and the second 2 < 2, so reading
    // stops after two rows and still counts as success.
    auto stopped = visit_indexed_points(store, sensor, [&](IndexedPoint&&) { return ++seen < 2; });
    EXPECT_TRUE(stopped);
    EXPECT_EQ(seen, 2u);

    auto locked = store.lock_connection();
    ASSERT_TRUE(locked);
    ASSERT_TRUE(locked->connection().execute(
        "UPDATE sensor_point SET extras_json = 'text' WHERE idx = 499"));
  });
  with_store([&](ProjectStore& store) {
    auto listed = store.read_sensor_points(sensor);
    ASSERT_FALSE(listed);
    EXPECT_NE(listed.error().display().find("extras_json"), std::string::npos) << listed.error().display();
    std::size_t seen = 0;
    // This visitor never asks to stop, so only the damaged row can end the read.
    auto streamed = visit_indexed_points(store, sensor, [&](IndexedPoint&&) { return ++seen > 0; });
    ASSERT_FALSE(streamed);
    EXPECT_EQ(streamed.error().display(), listed.error().display());
    // Rows count from 0, so idx 0 to 498 reach the visitor before row 499 fails. A streaming
    // caller must therefore expect good rows ahead of an error.
    EXPECT_EQ(seen, 499u);
    auto extras = store.sensor_points_have_extras(sensor);
    ASSERT_FALSE(extras);
    EXPECT_EQ(extras.error().display(), listed.error().display());
  });
}

}  // namespace
}  // namespace korv::testing

/*
 * Exercises the helpers between a tile command and the store: guards on a layer's kind, the color
 * attribute parser, counts and boxes read by kind, the summary JSON, and the read-change-write of
 * a layer's style. The fixture seeds the store with nine layers, and the tests address them by
 * literal id, so the order of creation matters to them. Most errors are compared by their full
 * text, prefixes included, so a change of wording fails here.
 */
#include "tiles/layer_access.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/layer_summary.hpp"
#include "storage/tests/layer_testing.hpp"
#include "tiles/layer_summaries.hpp"

namespace korv {
namespace {

// Layers 1 sensor, 2 leaks (3 points), 3 wind, 4-8 boundaries, 9 plumes.
class LayerAccess : public testing::StoreTest {
 protected:
  // Ids come from creation order, starting at 1: a layer added in the middle would shift the
  // literal ids in the tests below, and id 99 has to stay unused.
  LayerAccess() {
    layer("sensor");
    write_points(layer("leaks", LayerKind::Leaks), 3, LayerKind::Leaks);
    layer("wind", LayerKind::Wind);
    for (int filler = 4; filler <= 8; ++filler) {
      layer("b" + std::to_string(filler), LayerKind::Boundaries);
    }
    layer("plumes", LayerKind::Plumes);
  }

  // A nullopt result stands for a NULL style only if the row exists; a missing row returns it too,
  // but records a test failure first.
  std::optional<std::string> stored_style(LayerId id) {
    auto row = store_.get_layer(id);
    EXPECT_TRUE(row.has_value());
    return row ? row->style_json : std::nullopt;
  }
};

std::string outcome(const std::expected<LayerRecord, AppError>& checked) {
  if (checked) return "ok " + std::string(as_str(checked->kind));
  return checked.error().display();
}

TEST_F(LayerAccess, KindChecksNameTheCommandAndTheKinds) {
  const struct {
    LayerId layer;
    std::optional<LayerKind> expected;  // none: a point layer
    std::string command;
    std::string answer;
  } cases[] = {
      {LayerId{3}, LayerKind::Plumes, "plume_add",
       "internal: plume_add: layer 3 is Wind, expected plumes"},
      {LayerId{3}, LayerKind::Wind, "layer_wind_geojson", "ok wind"},
      {LayerId{1}, LayerKind::Wind, "layer_wind_geojson",
       "internal: layer_wind_geojson: layer 1 is Sensor, expected wind"},
      {LayerId{2}, std::nullopt, "tile_mvt", "ok leaks"},
      {LayerId{1}, std::nullopt, "tile_mvt", "ok sensor"},
      {LayerId{9}, std::nullopt, "tile_mvt",
       "internal: tile_mvt: layer 9 is Plumes, expected a point layer"},
      {LayerId{4}, std::nullopt, "sensor_ts_range",
       "internal: sensor_ts_range: layer 4 is Boundaries, expected a point layer"},
      {LayerId{99}, std::nullopt, "tile_mvt", "core: layer not found: LayerId(99)"},
      {LayerId{99}, LayerKind::Wind, "layer_wind_geojson", "core: layer not found: LayerId(99)"},
  };
  for (const auto& [layer_id, expected, command, answer] : cases) {
    // With no expected kind the point-layer check runs, which accepts Sensor and Leaks alike.
    const auto checked = expected ? require_layer_kind(store_, layer_id, *expected, command)
                                  : require_point_layer(store_, layer_id, command);
    EXPECT_EQ(outcome(checked), answer) << command << " " << layer_id.value;
    if (!checked) {
      // An unknown id keeps its Core error, while a wrong kind is an Internal one; id 99 is the
      // only unknown id in the table.
      EXPECT_EQ(checked.error().is<AppError::Core>(), layer_id.value == 99);
    }
  }
}

// Missing text means the Value default, but empty text is rejected like an unknown name. Case and
// blanks count: "Value" and " value" both fail.
TEST(ParseColorAttribute, ExactNamesOnly) {
  const struct {
    std::optional<std::string> text;
    std::optional<ColorAttribute> parsed;
  } cases[] = {
      {std::nullopt, ColorAttribute::Value},
      {"value", ColorAttribute::Value},
      {"altitude", ColorAttribute::Altitude},
      {"alt_ttf", ColorAttribute::AltTtf},
      {"Value", std::nullopt},
      {" value", std::nullopt},
      {"", std::nullopt},
      {"speed", std::nullopt},
  };
  for (const auto& [text, parsed] : cases) {
    std::optional<std::string_view> view;
    if (text) view = *text;
    const auto attr = parse_color_attribute(view);
    if (parsed) {
      EXPECT_EQ(attr, *parsed) << *text;
    } else {
      ASSERT_FALSE(attr.has_value()) << *text;
      EXPECT_EQ(
          attr.error().serialize(),
          R"({"kind":"Internal","message":"internal: unknown color attribute: )" + *text + "\"}");
    }
  }
}

TEST_F(LayerAccess, CountsAndBoxesFollowTheKind) {
  EXPECT_EQ(count_layer_rows_by_kind(store_, LayerKind::Leaks, LayerId{2}), 3);
  // Sensor and Leaks rows share a table, so the same three rows are found under either kind.
  EXPECT_EQ(count_layer_rows_by_kind(store_, LayerKind::Sensor, LayerId{2}), 3);
  // The kind picks the table: the leaks rows are no wind samples.
  EXPECT_EQ(count_layer_rows_by_kind(store_, LayerKind::Wind, LayerId{2}), 0);
  const auto box = layer_bbox_by_kind(store_, LayerKind::Leaks, LayerId{2});
  ASSERT_TRUE(box.has_value() && box->has_value());
  EXPECT_EQ(**box, (LayerBbox{50.0, 50.25, 8.0, 8.25}));
  for (LayerKind kind : kAllLayerKinds) {
    // Comparing with nullopt needs a successful result that holds no box, so a store error would
    // not pass as an empty layer.
    EXPECT_EQ(layer_bbox_by_kind(store_, kind, LayerId{1}), std::nullopt) << as_str(kind);
    EXPECT_EQ(count_layer_rows_by_kind(store_, kind, LayerId{1}), 0) << as_str(kind);
  }
}

// A NULL style, a value that does not fit (-1 for an index) and text that is not JSON all end the
// same way: the thirteen keys are present, in fixed order, and null.
TEST_F(LayerAccess, SummaryOfAnUnreadableStyleHasEveryStyleKeyNull) {
  const std::string nulls =
      R"("arrowColorIdx":null,"sensorStrokeColor":null,"sensorStrokeWidth":null,)"
      R"("sensorFillEnabled":null,"sensorRadiusMode":null,"sensorRadiusMeters":null,)"
      R"("sensorType":null,"sensorModel":null,"boundaryFillEnabled":null,)"
      R"("boundaryLineWidth":null,"boundaryColorIdx":null,"annotationVisible":null,)"
      R"("boundaryHasText":null})";
  for (const std::optional<std::string>& style :
       {std::optional<std::string>(), std::optional<std::string>("{\"arrowColorIdx\":-1}"),
        std::optional<std::string>("not json")}) {
    // The row is a local copy: the style under test is put into it directly and the store is left
    // as it was.
    auto row = store_.get_layer(LayerId{1});
    ASSERT_TRUE(row.has_value());
    row->style_json = style;
    EXPECT_EQ(layer_summary_json(build_layer_summary(*row, 0)),
              R"({"id":1,"name":"sensor","kind":"sensor","visible":true,"rowCount":0,)" + nulls)
        << style.value_or("NULL");
  }
}

TEST_F(LayerAccess, StoringRuleReplacesOwnedFieldsAndStoresNullWhenEmpty) {
  const LayerId wind{3};
  auto set_arrow = [&](std::optional<std::uint32_t> idx) {
    return update_layer_style(store_, wind,
                              [idx](LayerStyle& style) { style.arrow_color_idx = idx; });
  };
  ASSERT_TRUE(set_arrow(2));
  EXPECT_EQ(stored_style(wind), R"({"arrowColorIdx":2})");
  ASSERT_TRUE(set_arrow(std::nullopt));
  // Clearing the last field stores NULL rather than an empty object.
  EXPECT_EQ(stored_style(wind), std::nullopt);

  // The fields the edit does not touch stay; a damaged text is dropped whole.
  ASSERT_TRUE(store_.set_layer_style(wind, R"({"sensorType":"tdlas"})"));
  ASSERT_TRUE(set_arrow(1));
  EXPECT_EQ(stored_style(wind), R"({"arrowColorIdx":1,"sensorType":"tdlas"})");
  // The trailing comma leaves this JSON unfinished, so the next edit starts from an empty style
  // and sensorType is lost.
  ASSERT_TRUE(store_.set_layer_style(wind, R"({"sensorType":"tdlas",)"));
  ASSERT_TRUE(set_arrow(3));
  EXPECT_EQ(stored_style(wind), R"({"arrowColorIdx":3})");

  // This error shows no "core: " prefix, unlike the one the kind checks return for the same id.
  const auto unknown = update_layer_style(store_, LayerId{99}, [](LayerStyle&) {});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().display(), "layer not found: LayerId(99)");
}

}  // namespace
}  // namespace korv

#pragma once

// A closed project with one sensor layer of survey rows, for the window
// tests to open.

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "app/commands/ingest/ingest_csv.hpp"
#include "app/shell.hpp"
#include "app/state.hpp"
#include "storage/project_store.hpp"
#include "testsupport/survey_files.hpp"
#include "testsupport/testsupport.hpp"

namespace korv::testing {

struct SurveyLayer {
  std::string name;
  bool turning = false;  // as write_sensor_csv's
};

// dir/project with a sensor layer of `rows` rows for each of `layers`, each
// of a seed of its own, made beside the window's own state so the window
// sees none of it; dir/survey.csv holds the last layer's rows.
inline void make_survey_project(const TempDir& dir, std::size_t rows, const std::vector<SurveyLayer>& layers) {
  const auto csv = dir / "survey.csv";
  auto store = ProjectStore::open(dir / "project");
  ASSERT_TRUE(store.has_value());
  std::vector<LayerId> made;
  for (const SurveyLayer& layer : layers) {
    auto id = store->create_layer(layer.name, LayerKind::Sensor);
    ASSERT_TRUE(id.has_value());
    made.push_back(*id);
  }
  auto state = new_app_state(dir / "app-data");
  ASSERT_TRUE(set_active_project(*state, ActiveProject{dir / "project", std::move(*store)}).has_value());
  for (std::size_t layer_idx = 0; layer_idx < layers.size(); ++layer_idx) {
    write_sensor_csv(csv, rows, 7 + layer_idx, layers[layer_idx].turning);
    const IngestCsvArgs args{made[layer_idx], csv.string(), kPlusTemplate, false};
    auto ingested = ingest_csv_job(std::make_shared<FakeShell>(), state, args, PrewarmStarter{});
    ASSERT_TRUE(ingested.has_value());
    EXPECT_EQ(ingested->row_count, rows);
  }
}

// dir/project with one sensor layer "Survey" of `rows` rows; dir/survey.csv
// holds the rows.
inline void make_survey_project(const TempDir& dir, std::size_t rows = 5000) {
  make_survey_project(dir, rows, {SurveyLayer{"Survey"}});
}

}  // namespace korv::testing

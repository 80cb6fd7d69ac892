#pragma once

// A closed project with one sensor layer of survey rows, for the window
// tests to open.

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>

#include "app/commands/ingest/ingest_csv.hpp"
#include "app/shell.hpp"
#include "app/state.hpp"
#include "storage/project_store.hpp"
#include "testsupport/survey_files.hpp"
#include "testsupport/testsupport.hpp"

namespace korv::testing {

// dir/project with one sensor layer of `rows` rows, made beside the
// window's own state so the window sees none of it; dir/survey.csv holds
// the rows.
inline void make_survey_project(const TempDir& dir, std::size_t rows = 5000) {
  const auto csv = dir / "survey.csv";
  write_sensor_csv(csv, rows, 7);
  auto store = ProjectStore::open(dir / "project");
  ASSERT_TRUE(store.has_value());
  auto layer = store->create_layer("Survey", LayerKind::Sensor);
  ASSERT_TRUE(layer.has_value());
  auto state = new_app_state(dir / "app-data");
  ASSERT_TRUE(set_active_project(*state, ActiveProject{dir / "project", std::move(*store)}).has_value());
  const IngestCsvArgs args{*layer, csv.string(), kPlusTemplate, false};
  auto ingested = ingest_csv_job(std::make_shared<FakeShell>(), state, args, PrewarmStarter{});
  ASSERT_TRUE(ingested.has_value());
  EXPECT_EQ(ingested->row_count, rows);
}

}  // namespace korv::testing

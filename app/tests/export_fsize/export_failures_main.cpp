// Exports that fail part way, each in a process of its own: the file-size
// limit is lowered so that writing the export fails for real (SIGXFSZ
// ignored), and a stored row that cannot be read ends the read half way.
// Every failure leaves the earlier file as it was and no temporary.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/commands/export/layer_export.hpp"
#include "app/tests/export_fsize/file_size_limit.hpp"
#include "app/tests/export_testing.hpp"

namespace korv::testing {
namespace {

class ExportFailures : public ExportProjectTest {
 protected:
  // `count` points, each with extras, so the file outgrows every limit here.
  LayerId long_layer(LayerKind kind, int count) {
    const LayerId id = layer("Long " + std::to_string(++long_layers_), kind);
    std::vector<LayerRow> rows;
    for (int i = 0; i < count; ++i) {
      SensorPointRecord point = sensor_point(47.0 + i * 1e-5, 8.0 + i * 1e-5, i * 0.5);
      if (kind == LayerKind::Sensor) point.extras = R"({"note":"row )" + std::to_string(i) + R"("})";
      rows.push_back(point);
    }
    write_rows(id, kind, rows);
    return id;
  }

  void expect_failure(LayerId layer, const std::string& format, std::optional<rlim_t> limit,
                      const std::string& message_start) {
    const std::filesystem::path earlier = out_dir / "earlier";
    write_file(earlier, "what was there before\n");
    const auto before = folder_listing(out_dir.path());
    std::expected<std::uint64_t, AppError> outcome;
    {
      std::optional<FileSizeLimit> lowered;
      if (limit) lowered.emplace(*limit);
      outcome = layer_export_job(*state, layer, format, earlier.string());
    }
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().kind(), message_start.starts_with("format") ? "Format" : "Core");
    EXPECT_TRUE(outcome.error().display().starts_with(message_start)) << outcome.error().display();
    EXPECT_EQ(folder_listing(out_dir.path()), before);
  }

  int long_layers_ = 0;
};

TEST_F(ExportFailures, CsvWriteFails) {
  expect_failure(long_layer(LayerKind::Sensor, 2000), "csv", 4096,
                 "format: io: File too large (os error 27)");
  // A sensor file is written in pieces of thousands of rows: here past the first.
  expect_failure(long_layer(LayerKind::Sensor, 30000), "csv", 1 << 20,
                 "format: io: File too large (os error 27)");
}

TEST_F(ExportFailures, KmlDeclarationFails) {
  expect_failure(long_layer(LayerKind::Leaks, 10), "kml", 20,
                 "format: io: File too large (os error 27)");
}

TEST_F(ExportFailures, KmlBodyFails) {
  expect_failure(long_layer(LayerKind::Leaks, 2000), "kml", 100,
                 "format: kml parse error: File too large (os error 27)");
}

TEST_F(ExportFailures, StoreReadFailsAtRow500) {
  const LayerId sensor = long_layer(LayerKind::Sensor, 2000);
  with_store([&](ProjectStore& store) {
    auto locked = store.lock_connection();
    ASSERT_TRUE(locked);
    ASSERT_TRUE(locked->connection().execute(
        "UPDATE sensor_point SET extras_json = 'text' WHERE idx = 499"));
  });
  expect_failure(sensor, "csv", std::nullopt, "core: storage error: ");
  auto outcome = layer_export_job(*state, sensor, "csv", (out_dir / "new.csv").string());
  ASSERT_FALSE(outcome);
  EXPECT_NE(outcome.error().display().find("extras_json"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(out_dir / "new.csv"));
}

// Faults stored in rows of different pieces of a long sensor file, alone or
// ahead of another: the export fails with the record read's own error, the
// first fault in row order, whichever thread meets it.
TEST_F(ExportFailures, StoredFaultsFailAsTheRecordReadDoes) {
  struct Case {
    std::vector<std::string> faults;  // SET ... WHERE of an UPDATE
    std::string named;               // in the error it must give
  };
  const Case cases[] = {
      {{"extras_json = 'text' WHERE idx = 4095"}, "extras_json"},
      {{"extras_json = X'28B52FFD0000' WHERE idx = 4096", "lat = 'north' WHERE idx = 9000"}, "conversion"},
      {{"lat = 'north' WHERE idx = 100", "extras_json = X'00' WHERE idx = 5000"}, "name: lat"},
      {{"extras_json = X'' WHERE idx = 12200", "value = 'high' WHERE idx = 12201"}, "conversion"},
      {{"value = x'00' WHERE idx = 12201"}, "name: value"},
  };
  for (const Case& test_case : cases) {
    const LayerId sensor = long_layer(LayerKind::Sensor, 12300);
    const std::string expected = with_store([&](ProjectStore& store) {
      {
        auto locked = store.lock_connection();
        for (const std::string& fault : test_case.faults) {
          EXPECT_TRUE(locked->connection().execute("UPDATE sensor_point SET " + fault +
                                                   " AND layer_id = " + std::to_string(sensor.value)));
        }
      }
      auto read = store.read_sensor_points(sensor);
      return read ? std::string("no error") : app_error_from_storage(std::move(read.error())).display();
    });
    EXPECT_NE(expected.find(test_case.named), std::string::npos) << expected;
    expect_failure(sensor, "csv", std::nullopt, expected);
    auto outcome = layer_export_job(*state, sensor, "csv", (out_dir / "new.csv").string());
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().display(), expected);
  }
}

}  // namespace
}  // namespace korv::testing

#pragma once

// A fresh project per test, with SQL run on the store's own connection (so
// TEMP triggers reach the store's statements) and files written through the
// write protocol.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <string_view>

#include "core/tests/sensor_point_testing.hpp"
#include "storage/ingest_sink.hpp"
#include "storage/project_store.hpp"
#include "storage/tests/store_testing.hpp"

namespace korv::testing {

class StoreTest : public ::testing::Test {
 protected:
  StoreTest() : store_(open_ok(dir_.path())) {}

  void exec(std::string_view sql) {
    auto locked = store_.lock_connection();
    raw_execute(locked->connection(), sql);
  }
  std::int64_t count(std::string_view sql) {
    auto locked = store_.lock_connection();
    return query_int(locked->connection(), sql);
  }
  std::string rows(std::string_view sql) {
    auto locked = store_.lock_connection();
    return query_rows(locked->connection(), sql);
  }

  LayerId layer(std::string_view name, LayerKind kind = LayerKind::Sensor) {
    auto id = store_.create_layer(name, kind);
    if (!id) throw std::runtime_error("create_layer: " + id.error().display());
    return *id;
  }

  static NewSourceFile file_of(LayerId layer, std::string_view path = "a.csv") {
    return NewSourceFile{path, path, layer, std::nullopt, std::nullopt};
  }

  // One file of `rows` through the write protocol; throws on failure.
  template <class Row>
  InsertedFile write_file(LayerId layer, LayerKind kind, const std::vector<Row>& rows_to_write) {
    auto write = SourceFileWrite::begin(store_, file_of(layer), kind);
    if (!write) throw std::runtime_error("begin: " + write.error().display());
    for (const Row& row : rows_to_write) {
      if (auto pushed = write->sink().push_row(row); !pushed) {
        throw std::runtime_error("push: " + pushed.error().display());
      }
    }
    auto inserted = std::move(*write).commit();
    if (!inserted) throw std::runtime_error("commit: " + inserted.error().display());
    return std::move(*inserted);
  }

  InsertedFile write_points(LayerId layer, int count, LayerKind kind = LayerKind::Sensor) {
    std::vector<SensorPointRecord> points;
    // Float-exact coordinates, so each R*Tree entry keeps min = max.
    for (int i = 0; i < count; ++i)
      points.push_back(sensor_point(50.0 + i * 0.125, 8.0 + i * 0.125));
    return write_file(layer, kind, points);
  }

  TempDir dir_;
  ProjectStore store_;
};

}  // namespace korv::testing

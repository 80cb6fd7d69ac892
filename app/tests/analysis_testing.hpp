#pragma once

// The analysis tests' fixture: the bus over a FakeShell that records the
// progress events and the replies in the one order they happened, a project
// seeded through the store, and readers of what a run left in it.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "app/tests/bus_fixture.hpp"
#include "core/json.hpp"
#include "core/sensor_point.hpp"
#include "storage/ingest_sink.hpp"
#include "storage/project_store.hpp"
#include "storage/store_clock.hpp"

namespace korv::testing {

// A row with an attitude, as a drone log gives it.
inline SensorPointRecord survey_row(double lat, double lon, std::optional<double> pitch,
                                    std::optional<double> roll, std::optional<double> heading,
                                    std::optional<double> altitude) {
  SensorPointRecord row;
  row.lat = lat;
  row.lon = lon;
  row.pitch = pitch;
  row.roll = roll;
  row.heading = heading;
  row.altitude = altitude;
  return row;
}

// A double as exact hexadecimal, every bit shown.
inline std::string exact(double value) {
  char text[40];
  std::snprintf(text, sizeof text, "%a", value);
  return text;
}

// The store's clock stopped at `ms`.
inline StoreClock fixed_clock(std::int64_t ms) {
  return [ms] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(ms)); };
}

// What a layer holds: its source files and its rows in idx order.
struct LayerContents {
  std::vector<SourceFileRecord> files;
  std::vector<IndexedPoint> rows;
  friend bool operator==(const LayerContents&, const LayerContents&) = default;
};

class AnalysisFixture : public BusFixture {
 protected:
  void open_project(const std::filesystem::path& dir) {
    auto store = ProjectStore::open(dir);
    if (!store) throw std::runtime_error(store.error().display());
    if (!set_active_project(*state, ActiveProject{dir, std::move(*store)})) {
      throw std::runtime_error("set_active_project failed");
    }
  }
  void open_project() { open_project(project.path()); }

  // Under the project lock, as a command would take it.
  template <class Work>
  auto with_store(Work&& work) {
    auto open = lock_open_project(*state);
    if (!open) throw std::runtime_error("no project is open");
    return work(open->store());
  }

  LayerId make_layer(std::string_view name, LayerKind kind = LayerKind::Sensor) {
    return with_store([&](const ProjectStore& store) {
      auto id = store.create_layer(name, kind);
      if (!id) throw std::runtime_error(id.error().display());
      return *id;
    });
  }

  // One source file of `rows`, written as an ingest writes them.
  void write_rows(LayerId layer, const std::vector<SensorPointRecord>& rows,
                  std::string_view path = "/data/survey.csv",
                  std::optional<std::string_view> template_id = std::nullopt) {
    with_store([&](const ProjectStore& store) {
      const NewSourceFile file{path, "survey.csv", layer, template_id, std::nullopt};
      auto write = SourceFileWrite::begin(store, file, LayerKind::Sensor);
      if (!write) throw std::runtime_error(write.error().display());
      for (const SensorPointRecord& row : rows) {
        if (!write->sink().write_sensor_row(row)) throw std::runtime_error("write_sensor_row");
      }
      if (!std::move(*write).commit()) throw std::runtime_error("commit");
      return 0;
    });
  }

  // A sensor layer "S" of `rows` in one file.
  LayerId source_layer(const std::vector<SensorPointRecord>& rows, std::string_view name = "S") {
    const LayerId layer = make_layer(name);
    write_rows(layer, rows);
    return layer;
  }

  // One source file whose rows get the idx values first_idx … first_idx +
  // n-1 but reach the tables, and so the R*Tree, in the order of `idx_order`.
  void write_rows_in_order(LayerId layer, const std::vector<SensorPointRecord>& rows,
                           const std::vector<std::uint32_t>& idx_order, std::uint32_t first_idx = 0) {
    with_store([&](const ProjectStore& store) {
      const NewSourceFile file{"/data/shuffled.csv", "shuffled.csv", layer, std::nullopt, std::nullopt};
      auto write = SourceFileWrite::begin(store, file, LayerKind::Sensor);
      if (!write) throw std::runtime_error(write.error().display());
      for (const std::uint32_t idx : idx_order) {
        auto sink =
            IngestSink::create(write->connection(), layer, LayerKind::Sensor, write->file_idx(), first_idx + idx);
        if (!sink || !sink->write_sensor_row(rows.at(idx))) throw std::runtime_error("write_sensor_row");
      }
      if (!std::move(*write).commit()) throw std::runtime_error("commit");
      return 0;
    });
  }

  // Every stored byte of a point layer's rows and entries: the numbers as
  // exact hexadecimal floats, the extras column as its compressed blob.
  std::string layer_dump(LayerId layer) {
    return with_store([&](const ProjectStore& store) {
      std::string out;
      const auto points = store.read_sensor_points(layer);
      for (const auto& [idx, row] : *points) {
        out += std::to_string(idx) + ":" + exact(row.lat) + "," + exact(row.lon);
        for (const auto& field : {row.altitude, row.alt_ttf, row.pitch, row.roll, row.heading,
                                  row.ground_speed, row.value}) {
          out += "," + (field ? exact(*field) : "-");
        }
        out += "," + (row.ts_ms ? std::to_string(*row.ts_ms) : "-") + "\n";
      }
      auto locked = store.lock_connection();
      const std::string id = std::to_string(layer.value);
      for (const char* sql : {"SELECT idx, file_idx, quote(extras_json) FROM sensor_point WHERE layer_id = ",
                              "SELECT (id & 4294967295), min_lat, max_lat, min_lon, max_lon FROM sensor_rtree "
                              "WHERE (id >> 32) = "}) {
        auto statement = sqlite::Statement::prepare(locked->connection(), std::string(sql) + id + " ORDER BY 1");
        while (statement && *statement->step()) {
          for (int column = 0; column < statement->column_count(); ++column) {
            out += statement->column_optional_text(column).value_or("NULL") + "|";
          }
          out += "\n";
        }
      }
      return out;
    });
  }

  std::vector<LayerRecord> layers() {
    return with_store([](const ProjectStore& store) { return *store.list_layers(); });
  }

  std::optional<LayerRecord> layer_named(std::string_view name, LayerKind kind = LayerKind::Sensor) {
    for (LayerRecord& layer : layers()) {
      if (layer.name == name && layer.kind == kind) return std::move(layer);
    }
    return std::nullopt;
  }

  LayerContents contents(LayerId layer) {
    return with_store([&](const ProjectStore& store) {
      return LayerContents{*store.list_source_files(layer), *store.read_sensor_points(layer)};
    });
  }

  // Sent through the shell, so the reply is recorded in order after the
  // events sent before it; the envelope of this command's new reply.
  std::string call(const std::string& command, const std::string& args) {
    const std::size_t seen = replies_to(command).size();
    std::size_t total = shell->reply_count();
    dispatch_request(*bus, shell->request(command, args));
    // Another command may be answered meanwhile (from a seam).
    while (shell->wait_for_replies(total + 1, 30000)) {
      const auto replies = replies_to(command);
      if (replies.size() > seen) return replies.back();
      total = shell->reply_count();
    }
    return "<no reply>";
  }

  std::vector<std::string> replies_to(const std::string& command) const {
    std::vector<std::string> out;
    for (const FakeShell::Entry& entry : shell->entries()) {
      if (entry.type == FakeShell::Entry::Type::Reply && entry.name == command) out.push_back(entry.json);
    }
    return out;
  }

  // The recorded entries in order: each progress payload with its job id as
  // "J", each reply as "reply ENVELOPE".
  std::vector<std::string> record() const {
    std::vector<std::string> out;
    for (const FakeShell::Entry& entry : shell->entries()) {
      if (entry.type == FakeShell::Entry::Type::Reply) {
        out.push_back("reply " + entry.json);
        continue;
      }
      std::string text = entry.json;
      auto value = json::parse(text);
      if (value && value->contains("jobId")) {
        const std::string id = (*value)["jobId"].get<std::string>();
        text.replace(text.find(id), id.size(), "J");
      }
      out.push_back(text);
    }
    return out;
  }

  TempDir project;
};

inline std::string json_text(std::string_view text) { return json::to_text(json::Value(std::string(text))); }

inline std::string ok_reply(std::string_view value_json) {
  return R"({"ok":true,"value":)" + std::string(value_json) + "}";
}

inline std::string error_reply(std::string_view kind, std::string_view message) {
  return R"({"ok":false,"error":{"kind":)" + json_text(kind) + R"(,"message":)" + json_text(message) + "}}";
}

inline std::string args_error(std::string_view message) {
  return R"({"ok":false,"error":)" + json_text(message) + "}";
}

}  // namespace korv::testing

#pragma once

// The raw-SQLite floor of a CSV ingest: the same rows into the store's
// schema and settings through prepared statements in one transaction, the
// values pre-built and the extras pre-compressed. The caller opens the
// project and times write_floor_rows alone.

#include <sqlite3.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <utility>
#include <string>
#include <variant>
#include <vector>

#include "core/layer.hpp"
#include "core/sensor_point.hpp"
#include "ingest/template.hpp"
#include "ingest/template_csv_reader.hpp"
#include "storage/extras_codec.hpp"
#include "storage/rtree_pack.hpp"
#include "storage/sqlite.hpp"

namespace korv::bench {

// A row as the floor writes it: the point without its extras text, which
// the writes never read, and the extras as stored.
struct PrebuiltRow {
  SensorPointRecord point;
  std::vector<std::byte> extras;
};

// The lines of `path`: an upper bound on its rows, to size their vector.
inline std::size_t line_count(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> chunk(1 << 20);
  std::size_t lines = 0;
  while (in.read(chunk.data(), static_cast<std::streamsize>(chunk.size())) || in.gcount() > 0) {
    lines += static_cast<std::size_t>(std::count(chunk.data(), chunk.data() + in.gcount(), '\n'));
  }
  return lines;
}

// Every row of `csv` read by the template, extras already encoded. Only
// what the writes bind is held, in a vector sized once: a 5 M-row file
// would otherwise hold its extras twice and its rows up to three times
// while the vector doubles.
inline std::expected<std::vector<PrebuiltRow>, std::string> prebuilt_rows(
    const std::filesystem::path& csv, const Template& tmpl) {
  std::vector<PrebuiltRow> rows;
  auto reader = open_template_csv(csv, tmpl);
  if (!reader) return std::unexpected("open csv: " + reader.error().display());
  rows.reserve(line_count(csv));
  while (true) {
    auto row = next_template_row(*reader);
    if (!row || *row == nullptr) break;
    const auto& point = std::get<SensorPointRecord>(**row);
    PrebuiltRow& held = rows.emplace_back(PrebuiltRow{point, {}});
    if (!held.point.extras) continue;
    held.extras = *encode_extras(*held.point.extras);
    held.point.extras.reset();
  }
  return rows;
}

inline void bind_optional(sqlite3_stmt* statement, int index, const std::optional<double>& value) {
  if (value) {
    sqlite3_bind_double(statement, index, *value);
  } else {
    sqlite3_bind_null(statement, index);
  }
}

// `count` rows as file `file_idx` numbered from `first_idx`, and with
// `entries` their R*Tree entries one INSERT each. row_at(i) answers the i-th
// row as a pair of its point (its extras text unread) and its stored extras.
template <class RowAt>
void insert_floor_row_range(sqlite3* db, std::int64_t layer, std::size_t count, RowAt row_at,
                            bool entries = true, std::int64_t file_idx = 1, std::int64_t first_idx = 0) {
  sqlite3_stmt* insert = nullptr;
  sqlite3_stmt* entry = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO sensor_point (layer_id, idx, file_idx, lat, lon, ts_ms, altitude, "
                     "alt_ttf, pitch, roll, heading, ground_speed, value, extras_json) "
                     "VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
                     -1, &insert, nullptr);
  sqlite3_prepare_v2(db, "INSERT INTO sensor_rtree (id, min_lat, max_lat, min_lon, max_lon) VALUES (?,?,?,?,?)",
                     -1, &entry, nullptr);
  std::int64_t idx = first_idx;
  for (std::size_t at = 0; at < count; ++at) {
    const auto& [p, extras] = row_at(at);
    sqlite3_bind_int64(insert, 1, layer);
    sqlite3_bind_int64(insert, 2, idx);
    sqlite3_bind_int64(insert, 3, file_idx);
    sqlite3_bind_double(insert, 4, p.lat);
    sqlite3_bind_double(insert, 5, p.lon);
    sqlite3_bind_int64(insert, 6, p.ts_ms.value_or(0));
    bind_optional(insert, 7, p.altitude);
    bind_optional(insert, 8, p.alt_ttf);
    bind_optional(insert, 9, p.pitch);
    bind_optional(insert, 10, p.roll);
    bind_optional(insert, 11, p.heading);
    bind_optional(insert, 12, p.ground_speed);
    bind_optional(insert, 13, p.value);
    sqlite3_bind_blob(insert, 14, extras.data(), static_cast<int>(extras.size()), SQLITE_STATIC);
    sqlite3_step(insert);
    sqlite3_reset(insert);
    if (!entries) {
      ++idx;
      continue;
    }
    sqlite3_bind_int64(entry, 1, (layer << 32) | idx);
    sqlite3_bind_double(entry, 2, p.lat);
    sqlite3_bind_double(entry, 3, p.lat);
    sqlite3_bind_double(entry, 4, p.lon);
    sqlite3_bind_double(entry, 5, p.lon);
    sqlite3_step(entry);
    sqlite3_reset(entry);
    ++idx;
  }
  sqlite3_finalize(insert);
  sqlite3_finalize(entry);
}

inline auto prebuilt_row_at(const std::vector<PrebuiltRow>& rows) {
  return [&rows](std::size_t at) {
    return std::pair<const SensorPointRecord&, std::span<const std::byte>>{rows[at].point, rows[at].extras};
  };
}

inline void insert_floor_rows(sqlite3* db, std::int64_t layer, const std::vector<PrebuiltRow>& rows,
                              bool entries = true, std::int64_t file_idx = 1, std::int64_t first_idx = 0) {
  insert_floor_row_range(db, layer, rows.size(), prebuilt_row_at(rows), entries, file_idx, first_idx);
}

inline void insert_floor_file(sqlite3* db, LayerId layer, std::uint32_t file_idx) {
  sqlite3_exec(db,
               ("INSERT INTO source_file (layer_id, file_idx, source_path, display_name, row_count, "
                "ingest_ts_ms) VALUES (" + std::to_string(layer.value) + ", " + std::to_string(file_idx) +
                ", 's', 's', 0, 0)")
                   .c_str(),
               nullptr, nullptr, nullptr);
}

// The timed part: one source file and its rows in one transaction.
template <class RowAt>
void write_floor_row_range(sqlite3* db, LayerId layer, std::size_t count, RowAt row_at) {
  sqlite3_exec(db, "BEGIN DEFERRED", nullptr, nullptr, nullptr);
  insert_floor_file(db, layer, 1);
  insert_floor_row_range(db, layer.value, count, row_at);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
}

inline void write_floor_rows(sqlite3* db, LayerId layer, const std::vector<PrebuiltRow>& rows) {
  write_floor_row_range(db, layer, rows.size(), prebuilt_row_at(rows));
}

// As write_floor_rows, the entries packed into the tree by the store's own
// bulk writer after the rows.
template <class RowAt>
void write_packed_floor_row_range(sqlite::Connection& connection, LayerId layer, std::size_t count,
                                  RowAt row_at) {
  sqlite3* db = connection.handle();
  sqlite3_exec(db, "BEGIN DEFERRED", nullptr, nullptr, nullptr);
  insert_floor_file(db, layer, 1);
  insert_floor_row_range(db, layer.value, count, row_at, false);
  std::vector<RtreeEntry> entries;
  entries.reserve(count);
  for (std::size_t idx = 0; idx < count; ++idx) {
    const auto& [p, extras] = row_at(idx);
    entries.push_back(rtree_entry(rtree_entry_id(layer, idx), p.lat, p.lat, p.lon, p.lon));
  }
  (void)add_rtree_entries(connection, RowTable::SensorPoint, std::move(entries));
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
}

inline void write_packed_floor_rows(sqlite::Connection& connection, LayerId layer,
                                    const std::vector<PrebuiltRow>& rows) {
  write_packed_floor_row_range(connection, layer, rows.size(), prebuilt_row_at(rows));
}

}  // namespace korv::bench

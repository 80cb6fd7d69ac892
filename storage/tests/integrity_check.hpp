#pragma once

// Whether a project database is whole after a writer died: SQLite's own
// checks, the R*Trees against their row tables, and what every layer holds,
// so a test can say "as before or as after, never between".

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/layers.hpp"
#include "storage/project_store.hpp"
#include "storage/sqlite.hpp"

namespace korv::testing {

// One source file and the rows that really carry its index. The ingest time
// is left out: two runs of one operation differ there and nowhere else.
struct FileContents {
  std::uint32_t file_idx = 0;
  std::string source_path;
  std::uint32_t row_count = 0;
  std::int64_t rows_present = 0;
  std::int64_t idx_sum = 0;

  friend bool operator==(const FileContents&, const FileContents&) = default;
};

struct LayerContents {
  std::string name;
  std::string kind;
  std::vector<FileContents> files;
  // Rows whose file_idx has no source_file row (only with foreign keys off).
  std::int64_t orphan_rows = 0;

  friend bool operator==(const LayerContents&, const LayerContents&) = default;
};

using ProjectContents = std::map<std::int64_t, LayerContents>;

namespace integrity_detail {

inline std::vector<std::string> text_rows(sqlite::Connection& connection, std::string_view sql) {
  std::vector<std::string> rows;
  auto statement = sqlite::Statement::prepare(connection, sql);
  if (!statement) return {"cannot run " + std::string(sql) + ": " + statement.error().message};
  while (true) {
    auto more = statement->step();
    if (!more) return {"cannot step " + std::string(sql) + ": " + more.error().message};
    if (!*more) break;
    std::string row;
    for (int column = 0; column < statement->column_count(); ++column) {
      if (column > 0) row += '|';
      row += statement->column_optional_text(column).value_or("NULL");
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

inline std::string joined(const std::vector<std::string>& rows) {
  std::string text;
  for (const auto& row : rows) text += (text.empty() ? "" : "; ") + row;
  return text;
}

// Row-table rows without their R*Tree entry, and entries without their row,
// counted per layer.
inline void check_rtree_pairs(sqlite::Connection& connection, RowTable table,
                              std::vector<std::string>& problems) {
  const std::string rows(table_name(table));
  const std::string rtree(rtree_name(table));
  const std::string rows_without_entry =
      "SELECT t.layer_id, count(*) FROM " + rows + " AS t LEFT JOIN " + rtree +
      " AS r ON r.id = (t.layer_id << 32) | (t.idx & 4294967295) WHERE r.id IS NULL GROUP BY t.layer_id";
  for (const auto& row : text_rows(connection, rows_without_entry)) {
    problems.push_back(rows + " rows without an " + rtree + " entry (layer|count): " + row);
  }
  const std::string entries_without_row =
      "SELECT r.id >> 32, count(*) FROM " + rtree + " AS r LEFT JOIN " + rows +
      " AS t ON t.layer_id = r.id >> 32 AND t.idx = (r.id & 4294967295) WHERE t.layer_id IS NULL "
      "GROUP BY r.id >> 32";
  for (const auto& row : text_rows(connection, entries_without_row)) {
    problems.push_back(rtree + " entries without a " + rows + " row (layer|count): " + row);
  }
  const auto tree = text_rows(connection, "SELECT rtreecheck('" + rtree + "')");
  if (tree != std::vector<std::string>{"ok"}) problems.push_back(rtree + ": " + joined(tree));
}

inline std::optional<RowTable> row_table_named(std::string_view kind_text) {
  auto kind = parse_layer_kind(kind_text);
  if (!kind) return std::nullopt;
  return row_table_of(*kind);
}

inline std::vector<FileContents> read_files(sqlite::Connection& connection, std::int64_t layer,
                                            RowTable table) {
  const std::string sql =
      "SELECT f.file_idx, f.source_path, f.row_count, "
      "(SELECT count(*) FROM " + std::string(table_name(table)) + " AS t WHERE t.layer_id = f.layer_id AND "
      "t.file_idx = f.file_idx), "
      "(SELECT coalesce(sum(t.idx), 0) FROM " + std::string(table_name(table)) + " AS t WHERE "
      "t.layer_id = f.layer_id AND t.file_idx = f.file_idx) "
      "FROM source_file AS f WHERE f.layer_id = ?1 ORDER BY f.file_idx";
  std::vector<FileContents> files;
  auto statement = sqlite::Statement::prepare(connection, sql);
  if (!statement || !statement->bind_int64(1, layer)) return files;
  while (true) {
    auto more = statement->step();
    if (!more || !*more) break;
    files.push_back(FileContents{
        .file_idx = static_cast<std::uint32_t>(statement->column_int64(0)),
        .source_path = statement->column_text(1),
        .row_count = static_cast<std::uint32_t>(statement->column_int64(2)),
        .rows_present = statement->column_int64(3),
        .idx_sum = statement->column_int64(4),
    });
  }
  return files;
}

inline std::int64_t count_orphan_rows(sqlite::Connection& connection, std::int64_t layer,
                                      RowTable table) {
  const std::string sql = "SELECT count(*) FROM " + std::string(table_name(table)) +
                          " AS t WHERE t.layer_id = " + std::to_string(layer) +
                          " AND NOT EXISTS (SELECT 1 FROM source_file AS f WHERE f.layer_id = "
                          "t.layer_id AND f.file_idx = t.file_idx)";
  auto count = connection.query_int64(sql);
  return count ? count->value_or(0) : -1;
}

}  // namespace integrity_detail

// Every fault found, as readable lines; empty when the database is whole.
inline std::vector<std::string> integrity_problems(sqlite::Connection& connection) {
  std::vector<std::string> problems;
  const auto integrity = integrity_detail::text_rows(connection, "PRAGMA integrity_check");
  if (integrity != std::vector<std::string>{"ok"}) {
    problems.push_back("integrity_check: " + integrity_detail::joined(integrity));
  }
  const auto foreign_keys = integrity_detail::text_rows(connection, "PRAGMA foreign_key_check");
  if (!foreign_keys.empty()) problems.push_back("foreign_key_check: " + integrity_detail::joined(foreign_keys));
  for (RowTable table : kAllRowTables) integrity_detail::check_rtree_pairs(connection, table, problems);
  return problems;
}

// Each layer with its files and the rows present for each file.
inline ProjectContents read_project_contents(sqlite::Connection& connection) {
  ProjectContents contents;
  auto statement = sqlite::Statement::prepare(connection, "SELECT id, name, kind FROM layer ORDER BY id");
  if (!statement) return contents;
  std::vector<std::pair<std::int64_t, LayerContents>> layers;
  while (true) {
    auto more = statement->step();
    if (!more || !*more) break;
    layers.emplace_back(statement->column_int64(0),
                        LayerContents{.name = statement->column_text(1), .kind = statement->column_text(2)});
  }
  for (auto& [id, layer] : layers) {
    if (auto table = integrity_detail::row_table_named(layer.kind)) {
      layer.files = integrity_detail::read_files(connection, id, *table);
      layer.orphan_rows = integrity_detail::count_orphan_rows(connection, id, *table);
    }
    contents.emplace(id, std::move(layer));
  }
  return contents;
}

// A readable form of the contents, for failure messages.
inline std::string describe(const ProjectContents& contents) {
  std::string text;
  for (const auto& [id, layer] : contents) {
    text += "layer " + std::to_string(id) + " '" + layer.name + "' (" + layer.kind + ")";
    if (layer.orphan_rows != 0) text += " orphan rows " + std::to_string(layer.orphan_rows);
    for (const auto& file : layer.files) {
      text += " [file " + std::to_string(file.file_idx) + " " + file.source_path + " row_count " +
              std::to_string(file.row_count) + " rows " + std::to_string(file.rows_present) + "]";
    }
    text += "\n";
  }
  return text;
}

// Problems of the database, then whether its contents are exactly those
// before the operation or exactly those after it.
inline std::vector<std::string> all_or_nothing_problems(sqlite::Connection& connection,
                                                        const ProjectContents& before,
                                                        const ProjectContents& after) {
  auto problems = integrity_problems(connection);
  const ProjectContents now = read_project_contents(connection);
  if (now != before && now != after) {
    problems.push_back("neither before nor after.\nnow:\n" + describe(now) + "before:\n" +
                       describe(before) + "after:\n" + describe(after));
  }
  return problems;
}

// Opens the project as the program would (recovering the WAL) and checks it.
inline std::vector<std::string> project_all_or_nothing_problems(const std::filesystem::path& dir,
                                                                const ProjectContents& before,
                                                                const ProjectContents& after) {
  auto store = ProjectStore::open(dir);
  if (!store) return {"the project does not open: " + store.error().display()};
  auto locked = store->lock_connection();
  if (!locked) return {"no connection: " + locked.error().display()};
  return all_or_nothing_problems(locked->connection(), before, after);
}

// project.db of a project copied alone into `into`, as a user sends it on,
// read with nothing of the log beside the original.
struct LoneCopy {
  std::vector<std::string> problems;
  ProjectContents contents;
};

inline LoneCopy read_lone_copy(const std::filesystem::path& project_dir, const std::filesystem::path& into) {
  std::filesystem::create_directories(into);
  std::filesystem::copy_file(project_dir / "project.db", into / "project.db",
                             std::filesystem::copy_options::overwrite_existing);
  auto connection = sqlite::Connection::open((into / "project.db").string(), 0x2);  // read-write
  if (!connection) return {{"the copy does not open: " + connection.error().message}, {}};
  return {integrity_problems(*connection), read_project_contents(*connection)};
}

// The size of the project's write-ahead log; 0 when there is none.
inline std::uintmax_t wal_file_bytes(const std::filesystem::path& project_dir) {
  std::error_code error;
  const std::uintmax_t bytes = std::filesystem::file_size(project_dir / "project.db-wal", error);
  return error ? 0 : bytes;
}

inline ProjectContents project_contents(const std::filesystem::path& dir) {
  auto store = ProjectStore::open(dir);
  if (!store) return {};
  auto locked = store->lock_connection();
  if (!locked) return {};
  return read_project_contents(locked->connection());
}

}  // namespace korv::testing

#pragma once

// Helpers of the store tests: raw connections beside the store's, and a
// text form of a database's layout read through the schema pragmas.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "storage/project_store.hpp"
#include "storage/sqlite.hpp"
#include "testsupport/testsupport.hpp"

namespace korv::testing {

inline constexpr int kRawOpenFlags = 0x2 | 0x4;  // read-write, create

// The store of `dir`, opened or created; throws when it cannot be.
inline ProjectStore open_ok(const std::filesystem::path& dir) {
  auto store = ProjectStore::open(dir);
  if (!store) throw std::runtime_error("open failed: " + store.error().display());
  return std::move(*store);
}

inline sqlite::Connection raw_open(const std::filesystem::path& database) {
  auto connection = sqlite::Connection::open(database.string(), kRawOpenFlags);
  if (!connection) throw std::runtime_error("raw open: " + connection.error().message);
  return std::move(*connection);
}

inline void raw_execute(sqlite::Connection& connection, std::string_view sql) {
  if (auto done = connection.execute(sql); !done) {
    throw std::runtime_error("raw execute: " + done.error().message);
  }
}

// A file of storage/tests/data. The build's KORV_FIXTURES is used when set;
// otherwise the folder beside this header.
inline std::filesystem::path store_fixture(std::string_view name) {
  if (std::getenv("KORV_FIXTURES") != nullptr) return fixture_path(name);
  return std::filesystem::path(__FILE__).parent_path() / "data" / name;
}

// A database file made from SQL scripts of tests/data.
inline std::filesystem::path make_database(const std::filesystem::path& dir,
                                           std::initializer_list<std::string_view> fixtures) {
  std::filesystem::create_directories(dir);
  auto connection = raw_open(dir / "project.db");
  for (std::string_view fixture : fixtures) raw_execute(connection, read_file(store_fixture(fixture)));
  return dir;
}

inline std::int64_t query_int(sqlite::Connection& connection, std::string_view sql) {
  auto value = connection.query_int64(sql);
  if (!value) throw std::runtime_error("query: " + value.error().message);
  return value->value_or(-999);
}

inline std::string query_text(sqlite::Connection& connection, std::string_view sql) {
  auto value = connection.query_text(sql);
  if (!value) throw std::runtime_error("query: " + value.error().message);
  return value->value_or("<none>");
}

// Every row of a query, columns joined by '|', rows by '\n'.
inline std::string query_rows(sqlite::Connection& connection, std::string_view sql) {
  auto statement = sqlite::Statement::prepare(connection, sql);
  if (!statement) throw std::runtime_error("prepare: " + statement.error().message);
  std::string out;
  while (*statement->step()) {
    for (int column = 0; column < statement->column_count(); ++column) {
      if (column > 0) out += '|';
      out += statement->column_optional_text(column).value_or("NULL");
    }
    out += '\n';
  }
  return out;
}

inline std::string master_dump(sqlite::Connection& connection) {
  return query_rows(connection,
                    "SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY type, name");
}

inline std::vector<std::string> column_names(sqlite::Connection& connection,
                                             std::string_view table) {
  auto statement =
      sqlite::Statement::prepare(connection, "PRAGMA table_info(" + std::string(table) + ")");
  std::vector<std::string> names;
  while (*statement->step()) names.push_back(statement->column_text(1));
  return names;
}

// The layout as the pragmas report it: per table its columns (name, type,
// NOT NULL, default, primary-key position), foreign keys and indexes; for
// R*Trees the column names. Shadow tables of the R*Trees and sqlite_* are left
// out. With `sorted_columns` the column lines are sorted, so that a table
// whose columns were added later compares equal to a new one.
inline std::string layout_dump(sqlite::Connection& connection, bool sorted_columns = false) {
  std::string out;
  auto tables = query_rows(connection,
                           "SELECT name, sql LIKE 'CREATE VIRTUAL TABLE%' FROM sqlite_master "
                           "WHERE type='table' AND name NOT LIKE 'sqlite_%' AND name NOT LIKE "
                           "'%_rtree_node' AND name NOT LIKE '%_rtree_rowid' AND name NOT LIKE "
                           "'%_rtree_parent' ORDER BY name");
  std::size_t start = 0;
  while (start < tables.size()) {
    const std::size_t end = tables.find('\n', start);
    const std::string line = tables.substr(start, end - start);
    start = end + 1;
    const std::string table = line.substr(0, line.find('|'));
    const bool is_virtual = line.ends_with("|1");
    out += (is_virtual ? "rtree " : "table ") + table + "\n";
    std::vector<std::string> columns;
    const std::string info = query_rows(
        connection, "SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info('" +
                        table + "')");
    std::size_t at = 0;
    while (at < info.size()) {
      const std::size_t stop = info.find('\n', at);
      std::string row = info.substr(at, stop - at);
      at = stop + 1;
      if (is_virtual) row = row.substr(0, row.find('|'));
      columns.push_back("  column " + row + "\n");
    }
    if (sorted_columns) std::sort(columns.begin(), columns.end());
    for (const auto& column : columns) out += column;
    if (is_virtual) continue;
    const std::string keys = query_rows(
        connection, "SELECT \"table\", \"from\", \"to\", on_delete FROM pragma_foreign_key_list('" +
                        table + "') ORDER BY id, seq");
    if (!keys.empty()) out += "  foreign keys\n" + keys;
    out += query_rows(connection,
                      "SELECT '  index ' || l.name || ' ' || l.origin || ' unique=' || l.\"unique\" "
                      "|| ' (' || (SELECT group_concat(name, ', ') FROM (SELECT name FROM "
                      "pragma_index_info(l.name) ORDER BY seqno)) || ')' FROM pragma_index_list('" +
                          table + "') AS l ORDER BY l.name");
  }
  return out;
}

}  // namespace korv::testing

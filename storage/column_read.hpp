#pragma once

// Column reads that check the stored value's type, for readers that must
// refuse a value of the wrong type instead of letting SQLite convert it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "storage/sqlite.hpp"

namespace korv::sqlite {

// SQLite's own text of the type a value was stored with: "Text", "Blob"...
std::string_view type_name(Statement::ColumnType type);

// "invalid column index: 14"
SqliteError invalid_column_index(int index);
// "invalid column type Text at index: 13, name: extras_json"
SqliteError invalid_column_type(const Statement& statement, int index);
// "conversion error from type Blob at index: 13, incomplete frame"
SqliteError conversion_failure(Statement::ColumnType from, int index, std::string_view reason);

// The checked reads below, whole: the index check, NULL and the refusals.
namespace checked {
Result<double> read_f64(const Statement& statement, int index);
Result<std::optional<double>> read_optional_f64(const Statement& statement, int index);
Result<std::int64_t> read_i64(const Statement& statement, int index);
Result<std::optional<std::int64_t>> read_optional_i64(const Statement& statement, int index);
}  // namespace checked

// REAL, or INTEGER widened. A stored number is taken at once, since a
// column of that type has a valid index; every other value goes through
// the whole check. Whole-layer reads make these calls for every column of
// millions of rows.
inline Result<std::optional<double>> read_optional_f64(const Statement& statement, int index) {
  switch (statement.column_type(index)) {
    case Statement::ColumnType::Real: return statement.column_double(index);
    case Statement::ColumnType::Integer: return static_cast<double>(statement.column_int64(index));
    default: return checked::read_optional_f64(statement, index);
  }
}
inline Result<double> read_f64(const Statement& statement, int index) {
  switch (statement.column_type(index)) {
    case Statement::ColumnType::Real: return statement.column_double(index);
    case Statement::ColumnType::Integer: return static_cast<double>(statement.column_int64(index));
    default: return checked::read_f64(statement, index);
  }
}
inline Result<std::optional<std::int64_t>> read_optional_i64(const Statement& statement, int index) {
  if (statement.column_type(index) == Statement::ColumnType::Integer) return statement.column_int64(index);
  return checked::read_optional_i64(statement, index);
}
inline Result<std::int64_t> read_i64(const Statement& statement, int index) {
  if (statement.column_type(index) == Statement::ColumnType::Integer) return statement.column_int64(index);
  return checked::read_i64(statement, index);
}
// TEXT that is valid UTF-8, or NULL.
Result<std::optional<std::string>> read_optional_text(const Statement& statement, int index);

}  // namespace korv::sqlite

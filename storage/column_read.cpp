/*
 * Turns a stored column value into a typed result or a SqliteError, never letting SQLite convert
 * it silently. The inline reads in the header take a matching number at once and send the rest to
 * the checked reads here, which test the index before they ask for the type. The required reads
 * are built on the optional ones and refuse the NULL those let through.
 */
#include "storage/column_read.hpp"

#include <sqlite3.h>

#include <string>

#include "core/utf8.hpp"

namespace korv::sqlite {
namespace {

using Type = Statement::ColumnType;

bool index_ok(const Statement& statement, int index) {
  return index >= 0 && index < statement.column_count();
}

}  // namespace

std::string_view type_name(Type type) {
  switch (type) {
    case Type::Integer: return "Integer";
    case Type::Real: return "Real";
    case Type::Text: return "Text";
    case Type::Blob: return "Blob";
    case Type::Null: return "Null";
  }
  // The switch has no default, so a compiler can warn when an enumerator lacks a name; only a
  // value outside the enum gets here.
  return "Null";
}

SqliteError invalid_column_index(int index) {
  return {SQLITE_RANGE, "invalid column index: " + std::to_string(index)};
}

// Reads the type and name back from the statement, so the index must already be checked and the
// row still current.
SqliteError invalid_column_type(const Statement& statement, int index) {
  return {SQLITE_MISMATCH, "invalid column type " +
                               std::string(type_name(statement.column_type(index))) +
                               " at index: " + std::to_string(index) +
                               ", name: " + statement.column_name(index)};
}

SqliteError conversion_failure(Type from, int index, std::string_view reason) {
  return {SQLITE_MISMATCH, "conversion error from type " + std::string(type_name(from)) +
                               " at index: " + std::to_string(index) + ", " + std::string(reason)};
}

namespace checked {

Result<std::optional<double>> read_optional_f64(const Statement& statement, int index) {
  if (!index_ok(statement, index)) return std::unexpected(invalid_column_index(index));
  switch (statement.column_type(index)) {
    case Type::Null: return std::nullopt;
    case Type::Real: return statement.column_double(index);
    // Exact up to 2^53; beyond that it rounds, so 9007199254740993 reads as 9007199254740992.
    case Type::Integer: return static_cast<double>(statement.column_int64(index));
    default: return std::unexpected(invalid_column_type(statement, index));
  }
}

Result<double> read_f64(const Statement& statement, int index) {
  // The qualifier is needed: unqualified, argument-dependent lookup would also find the inline
  // read of the same signature in korv::sqlite, and the call would be ambiguous.
  auto value = checked::read_optional_f64(statement, index);
  if (!value) return std::unexpected(std::move(value.error()));
  // The outer test was for an error, this one is for NULL, which is reported as "invalid column
  // type Null".
  if (!*value) return std::unexpected(invalid_column_type(statement, index));
  return **value;
}

Result<std::optional<std::int64_t>> read_optional_i64(const Statement& statement, int index) {
  if (!index_ok(statement, index)) return std::unexpected(invalid_column_index(index));
  switch (statement.column_type(index)) {
    case Type::Null: return std::nullopt;
    case Type::Integer: return statement.column_int64(index);
    // A REAL is refused even when whole: 5.0 does not become 5.
    default: return std::unexpected(invalid_column_type(statement, index));
  }
}

Result<std::int64_t> read_i64(const Statement& statement, int index) {
  auto value = checked::read_optional_i64(statement, index);
  if (!value) return std::unexpected(std::move(value.error()));
  if (!*value) return std::unexpected(invalid_column_type(statement, index));
  return **value;
}

}  // namespace checked

Result<std::optional<std::string>> read_optional_text(const Statement& statement, int index) {
  if (!index_ok(statement, index)) return std::unexpected(invalid_column_index(index));
  switch (statement.column_type(index)) {
    case Type::Null: return std::nullopt;
    case Type::Text: {
      std::string text = statement.column_text(index);
      // Bad bytes fail the read here, whereas the extras decoder replaces them through utf8_lossy.
      if (!is_valid_utf8(text)) {
        return std::unexpected(conversion_failure(Type::Text, index, "invalid utf-8 sequence"));
      }
      return text;
    }
    default: return std::unexpected(invalid_column_type(statement, index));
  }
}

}  // namespace korv::sqlite

/*
 * Turns SQLite column accessors into C++ values, with null pointers becoming empty results.
 */
#include <sqlite3.h>

#include "storage/sqlite.hpp"

namespace korv::sqlite {

Statement::ColumnType Statement::column_type(int index) const {
  return static_cast<ColumnType>(sqlite3_column_type(stmt_, index));
}

std::span<const std::byte> Statement::column_blob(int index) const {
  const auto* data = static_cast<const std::byte*>(sqlite3_column_blob(stmt_, index));
  // Asked for after the blob pointer, because sqlite3_column_blob may convert the value and so
  // change its length.
  const int size = sqlite3_column_bytes(stmt_, index);
  if (data == nullptr) return {};
  return {data, static_cast<std::size_t>(size)};
}

std::string Statement::column_name(int index) const {
  const char* name = sqlite3_column_name(stmt_, index);
  return name ? std::string(name) : std::string();
}

}  // namespace korv::sqlite

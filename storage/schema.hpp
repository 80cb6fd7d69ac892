#pragma once

// The layout of project.db and its check and upgrade on every open.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/core_error.hpp"
#include "storage/sqlite.hpp"

namespace korv {

class ProjectStore;

inline constexpr std::int32_t kSchemaVersion = 2;

// "2"
std::string_view schema_version_text();

// Failure of reading a stored version as a signed 32-bit decimal.
struct IntParseError {
  enum class Kind { Empty, InvalidDigit, PosOverflow, NegOverflow };
  Kind kind;

  std::string display() const;
  // ParseIntError { kind: InvalidDigit }
  std::string debug(bool pretty = false) const;
};

// An optional "+" or "-", then one or more ASCII digits, nothing else.
std::expected<std::int32_t, IntParseError> parse_i32(std::string_view text);

// The stored "schema_version"; 0 without project_meta or without the key.
std::expected<std::int32_t, CoreError> read_schema_version(sqlite::Connection& connection);

// Checks the stored version and brings the database up to the current layout.
std::expected<void, CoreError> migrate_schema(const ProjectStore& store);

// Column additions for databases written before the columns existed.
std::expected<void, CoreError> migrate_plume_flow_rate_columns(sqlite::Connection& connection);
std::expected<void, CoreError> migrate_alt_ttf_column(sqlite::Connection& connection);
std::expected<void, CoreError> migrate_wind_rose_column(sqlite::Connection& connection);

}  // namespace korv

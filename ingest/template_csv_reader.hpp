#pragma once

// One CSV survey file read under a template, one layer row at a time:
//
//   auto reader = open_template_csv(path, tmpl);
//   while (auto row = next_template_row(*reader); row && *row) sink.push_row(**row);
//
// Strict where a row's identity is at stake (position, wind, time), lenient
// elsewhere: a row without position or measured value is skipped, an
// unreadable attitude value is absent.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ingest/csv_reader.hpp"
#include "ingest/date_time_parse.hpp"
#include "ingest/errors/ingest_error.hpp"
#include "ingest/match_regex.hpp"
#include "ingest/number_syntax.hpp"
#include "ingest/template.hpp"
#include "storage/layer_row.hpp"

namespace korv {

struct ExtraColumn {
  std::size_t index = 0;
  std::string name;
  friend bool operator==(const ExtraColumn&, const ExtraColumn&) = default;
};

// Zero-based header indexes of the columns a template names.
struct ResolvedColumns {
  std::optional<std::size_t> latitude, longitude, date, time, altitude, alt_ttf, pitch, roll,
      heading, ground_speed, wind_speed, wind_direction, wind_height, primary_value, row_filter;
  // Every other header column, the row-filter column included, in header order.
  std::vector<ExtraColumn> extras;
};

// How ts_ms is built; only when the template maps a date column.
struct TimestampSpec {
  struct TimePart {
    std::size_t column = 0;
    DatePattern pattern;
  };
  std::size_t date_column = 0;
  DatePattern date_pattern;
  // The date pattern holds a time of day: the time column is then not read.
  bool date_has_time = false;
  std::optional<TimePart> time;
};

class TemplateCsvReader;

std::expected<TemplateCsvReader, IngestError> open_template_csv(const std::filesystem::path& path,
                                                                const Template& tmpl);
// The next row, valid until the next call; nullptr at the end of the file.
// After an error or the end every call answers the end.
std::expected<const LayerRow*, IngestError> next_template_row(TemplateCsvReader& reader);

std::expected<ResolvedColumns, IngestError> resolve_template_columns(const CsvRecord& header,
                                                                     const Template& tmpl);

// "ingest error at {path}:{line}: {message}"
IngestError ingest_row_error(std::string_view path_text, std::uint64_t line,
                             std::string message);

// A strict number: none for an empty cell, an error for anything that is not a
// finite number ("latitude not a number: abc (invalid float literal)").
std::expected<std::optional<double>, IngestError> parse_mapped_f64(
    std::string_view path_text, const CsvRecord& record, bool mapped, std::size_t index,
    std::string_view field, std::uint64_t line, const NumberSyntax& syntax);

std::expected<std::optional<std::int64_t>, IngestError> parse_row_timestamp(
    const TemplateCsvReader& reader, const CsvRecord& record, std::uint64_t line);

class TemplateCsvReader {
 public:
  TemplateCsvReader(TemplateCsvReader&&) noexcept = default;
  TemplateCsvReader& operator=(TemplateCsvReader&&) noexcept = default;

  const ResolvedColumns& columns() const { return columns_; }
  const Template& source_template() const { return template_; }
  // The path as UTF-8 (invalid bytes as U+FFFD), as row errors name it.
  const std::string& path_text() const { return path_text_; }
  std::uint64_t line() const { return line_; }

 private:
  // One output key of the extras with its columns, last in the header first.
  struct ExtraKey {
    std::string name;
    std::vector<std::size_t> columns;
    std::string json_key;  // the name as a JSON string, then ':'
  };

  TemplateCsvReader(CsvReader csv, Template tmpl, ResolvedColumns columns,
                    std::string path_text);

  friend std::expected<TemplateCsvReader, IngestError> open_template_csv(
      const std::filesystem::path& path, const Template& tmpl);
  friend std::expected<const LayerRow*, IngestError> next_template_row(TemplateCsvReader& reader);
  friend std::expected<std::optional<std::int64_t>, IngestError> parse_row_timestamp(
      const TemplateCsvReader& reader, const CsvRecord& record, std::uint64_t line);

  bool passes_skip_phase();
  bool passes_row_filter() const;
  // True when a row was produced into row_, false when the record is dropped.
  std::expected<bool, IngestError> read_sensor_row();
  std::expected<bool, IngestError> read_wind_row();
  std::expected<std::optional<double>, IngestError> strict(std::optional<std::size_t> column,
                                                           std::string_view field) const;
  std::optional<double> lenient(std::optional<std::size_t> column) const;
  void write_extras(std::optional<std::string>& extras);
  char* write_extra_value(std::string_view cell, char* out);

  CsvReader csv_;
  Template template_;
  ResolvedColumns columns_;
  std::string path_text_;
  NumberSyntax numbers_;
  std::optional<TimestampSpec> timestamp_;
  std::optional<MatchRegex> skip_regex_;
  std::vector<ExtraKey> extra_keys_;
  std::uint64_t line_ = 1;
  bool skip_matched_line_ = true;
  bool skipping_done_ = false;
  bool finished_ = false;
  // Reused across records so that the row loop does not allocate.
  CsvRecord record_;
  std::string joined_;
  std::string extras_text_;
  std::vector<std::string_view> extra_cells_;
  std::string scratch_;
  LayerRow row_;
};

}  // namespace korv

/*
 * Reads a CSV file through a Template and hands out one finished row at a time. open_template_csv
 * does the work needed once per file: it resolves header names to column indexes, compiles the
 * skip pattern and prepares the date patterns. next_template_row then reads records until one
 * passes the skip phase, the row filter and the row builder of the layer kind. The record, the row
 * and the text buffers belong to the reader and are reused, so a returned row is valid only until
 * the next call. A null row means the end of the data, and an error ends the reading for good.
 */
#include "ingest/template_csv_reader.hpp"

#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <utility>

#include "core/json_write.hpp"
#include "core/utf8.hpp"
#include "ingest/short_decimal_json.hpp"
#include "ingest/utf8_char.hpp"

namespace korv {
namespace {

// Looked up by this fixed name in each file, whatever the template maps. A file without it is
// accepted.
constexpr std::string_view kAltTtfHeader = "ALT:Altitude";

// Most cells have neither leading nor trailing white space: skip the decoding.
std::string_view trim_cell(std::string_view cell) {
  // Bytes from 0x7F up fail this test whether char is signed or not, so a cell that begins or ends
  // with a multi-byte character takes the full trim, which may find white space there.
  const auto plain = [](char c) { return c > ' ' && c < 0x7F; };
  if (cell.empty() || (plain(cell.front()) && plain(cell.back()))) return cell;
  return trim_white_space(cell);
}

// Checks no bounds. The caller must have made room, as write_extras does before it starts writing.
char* copy_text(std::string_view text, char* out) {
  std::memcpy(out, text.data(), text.size());
  return out + text.size();
}

// A text the JSON writer copies as it is between its quotes.
bool needs_no_escape(std::string_view text) {
  for (const char c : text) {
    // Without the cast, bytes of multi-byte characters would be negative where char is signed and
    // would look like control characters.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == '"' || byte == '\\') return false;
  }
  return true;
}

IngestError setup_error(std::string message) {
  return {IngestError::IngestSetup{std::move(message)}};
}

std::string not_found_text(std::string_view header, std::string_view name) {
  return "header '" + std::string(header) + "' not found in CSV (template '" + std::string(name) +
         "')";
}

// The keys are views into the header record, so that record must outlive the index. Names are
// compared exactly, without trimming or case folding.
class HeaderIndex {
 public:
  explicit HeaderIndex(const CsvRecord& header) {
    // The last occurrence of a repeated name wins.
    for (std::size_t i = 0; i < header.size(); ++i) index_[header.field(i)] = i;
  }
  std::optional<std::size_t> find(std::string_view name) const {
    const auto it = index_.find(name);
    if (it == index_.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::unordered_map<std::string_view, std::size_t> index_;
};

// Looks up the mapped columns in the fixed order; the first missing one fails.
class ColumnResolver {
 public:
  ColumnResolver(const CsvRecord& header, const Template& tmpl) : index_(header), tmpl_(tmpl) {}

  std::expected<void, IngestError> mapped(const std::optional<ColumnRef>& ref,
                                          std::optional<std::size_t>& slot) {
    // A column the template does not map is no error. Its slot stays empty, and the row readers
    // decide what that means.
    if (!ref) return {};
    return required(ref->header, slot);
  }
  std::expected<void, IngestError> required(std::string_view header,
                                            std::optional<std::size_t>& slot) {
    slot = index_.find(header);
    if (!slot) return std::unexpected(setup_error(not_found_text(header, tmpl_.name)));
    // Used columns are remembered so that they are not repeated among the extras.
    used_.push_back(*slot);
    return {};
  }
  void optional(std::string_view header, std::optional<std::size_t>& slot) {
    slot = index_.find(header);
    if (slot) used_.push_back(*slot);
  }
  std::expected<void, IngestError> primary(std::optional<std::size_t>& slot) {
    if (!tmpl_.primary_value) return {};
    slot = index_.find(*tmpl_.primary_value);
    if (!slot) {
      return std::unexpected(setup_error("primary-value '" + *tmpl_.primary_value +
                                         "' not found in CSV (template '" + tmpl_.name + "')"));
    }
    // The primary value may share a column with another mapping. A repeated index does no harm,
    // since is_used only asks whether it is present.
    used_.push_back(*slot);
    return {};
  }
  // The row-filter column is looked up but stays among the extras.
  std::expected<void, IngestError> row_filter(std::optional<std::size_t>& slot) {
    if (!tmpl_.row_filter) return {};
    slot = index_.find(tmpl_.row_filter->header);
    if (!slot) {
      return std::unexpected(setup_error("row-filter header '" + tmpl_.row_filter->header +
                                         "' not found in CSV (template '" + tmpl_.name + "')"));
    }
    return {};
  }
  bool is_used(std::size_t index) const {
    return std::find(used_.begin(), used_.end(), index) != used_.end();
  }

 private:
  HeaderIndex index_;
  const Template& tmpl_;
  std::vector<std::size_t> used_;
};

// When several mapped headers are missing, the order of the table decides which one is named in
// the error. The entry with a null reference stands for the altitude header that is looked up by
// its fixed name and may be absent.
std::expected<void, IngestError> resolve_mapped(ColumnResolver& resolver, const DataMapping& map,
                                                ResolvedColumns& columns) {
  const std::pair<const std::optional<ColumnRef>*, std::optional<std::size_t>*> in_order[] = {
      {&map.date, &columns.date},
      {&map.time, &columns.time},
      {&map.altitude, &columns.altitude},
      {nullptr, &columns.alt_ttf},
      {&map.pitch, &columns.pitch},
      {&map.roll, &columns.roll},
      {&map.heading, &columns.heading},
      {&map.ground_speed, &columns.ground_speed},
      {&map.wind_speed, &columns.wind_speed},
      {&map.wind_direction, &columns.wind_direction},
      {&map.wind_height, &columns.wind_height},
  };
  for (const auto& [ref, slot] : in_order) {
    if (ref == nullptr) {
      resolver.optional(kAltTtfHeader, *slot);
    } else if (auto found = resolver.mapped(*ref, *slot); !found) {
      return found;
    }
  }
  return {};
}

std::optional<TimestampSpec> build_timestamp_spec(const Template& tmpl,
                                                  const ResolvedColumns& columns) {
  // Without a date column rows get no timestamp, even when a time column is mapped.
  if (!columns.date) return std::nullopt;
  const DataMapping& map = tmpl.data_mapping;
  // The dereference of `map.date` holds because `columns.date` is filled only from a mapped date.
  const std::string date_pattern =
      map.date->format ? translate_date_format(*map.date->format) : "%Y-%m-%d";
  // One of these fields in the date pattern means that the date cell carries the time as well.
  // parse_row_timestamp then leaves a mapped time column unread.
  const bool has_time = date_pattern.find("%H") != std::string::npos ||
                        date_pattern.find("%M") != std::string::npos ||
                        date_pattern.find("%S") != std::string::npos;
  TimestampSpec spec{*columns.date, DatePattern(date_pattern), has_time, std::nullopt};
  if (columns.time) {
    const std::string time_pattern =
        map.time->format ? translate_date_format(*map.time->format) : "%H:%M:%S";
    spec.time = TimestampSpec::TimePart{*columns.time, DatePattern(time_pattern)};
  }
  return spec;
}

}  // namespace

IngestError ingest_row_error(std::string_view path_text, std::uint64_t line,
                             std::string message) {
  return {IngestError::IngestRow{std::string(path_text), line, std::move(message)}};
}

// The result holds indexes and copied names, so it stays usable after the header record is gone.
// The extras have to be collected last, because they are the columns that none of the lookups
// before has marked as used.
std::expected<ResolvedColumns, IngestError> resolve_template_columns(const CsvRecord& header,
                                                                     const Template& tmpl) {
  ColumnResolver resolver(header, tmpl);
  ResolvedColumns columns;
  const DataMapping& map = tmpl.data_mapping;
  if (auto found = resolver.required(map.latitude.header, columns.latitude); !found) {
    return std::unexpected(found.error());
  }
  if (auto found = resolver.required(map.longitude.header, columns.longitude); !found) {
    return std::unexpected(found.error());
  }
  if (auto found = resolve_mapped(resolver, map, columns); !found) {
    return std::unexpected(found.error());
  }
  if (auto found = resolver.primary(columns.primary_value); !found) {
    return std::unexpected(found.error());
  }
  if (auto found = resolver.row_filter(columns.row_filter); !found) {
    return std::unexpected(found.error());
  }
  for (std::size_t i = 0; i < header.size(); ++i) {
    // With the header "lat,lon,x,lat" a mapping to "lat" takes index 3, the last occurrence, so
    // index 0 becomes an extra under the same name.
    if (!resolver.is_used(i)) columns.extras.push_back({i, std::string(header.field(i))});
  }
  return columns;
}

// There are three outcomes: an error for an unmapped column or a malformed cell, an empty optional
// for a blank cell, and a finite value otherwise. Callers must test both layers, since a blank
// cell only skips the row while an error ends the file.
std::expected<std::optional<double>, IngestError> parse_mapped_f64(
    std::string_view path_text, const CsvRecord& record, bool mapped, std::size_t index,
    std::string_view field, std::uint64_t line, const NumberSyntax& syntax) {
  if (!mapped) {
    return std::unexpected(
        ingest_row_error(path_text, line, "template has no mapping for " + std::string(field)));
  }
  const std::string_view cell = trim_cell(record.field(index));
  if (cell.empty()) return std::nullopt;
  // Non-finite positions and winds would poison the spatial index and the math.
  if (const std::optional<double> value = syntax.parse_finite(cell)) return value;
  return std::unexpected(ingest_row_error(
      path_text, line,
      std::string(field) + " not a number: " + std::string(cell) + " (invalid float literal)"));
}

// A missing date gives no timestamp rather than an error, but a date or time that is present and
// malformed fails the row.
std::expected<std::optional<std::int64_t>, IngestError> parse_row_timestamp(
    const TemplateCsvReader& reader, const CsvRecord& record, std::uint64_t line) {
  if (!reader.timestamp_) return std::nullopt;
  const TimestampSpec& spec = *reader.timestamp_;
  const std::string_view date_cell = trim_cell(record.field(spec.date_column));
  if (date_cell.empty()) return std::nullopt;
  const auto fail = [&](std::string_view what, std::string_view cell, DateParseReason reason) {
    return std::unexpected(ingest_row_error(reader.path_text_, line,
                                            std::string(what) + " '" + std::string(cell) +
                                                "': " + std::string(reason_text(reason))));
  };
  // The combined pattern is tried first, and its result is final even if a time column exists.
  if (spec.date_has_time) {
    auto stamp = parse_date_time_ms(spec.date_pattern, date_cell);
    if (!stamp) return fail("parse datetime", date_cell, stamp.error());
    return *stamp;
  }
  auto day = parse_date_ms(spec.date_pattern, date_cell);
  if (!day) return fail("parse date", date_cell, day.error());
  if (!spec.time) return *day;
  const std::string_view time_cell = trim_cell(record.field(spec.time->column));
  // A blank time cell leaves the row with the value of its date alone.
  if (time_cell.empty()) return *day;
  auto time = parse_time_of_day_ms(spec.time->pattern, time_cell);
  if (!time) return fail("parse time", time_cell, time.error());
  // Both parts are in milliseconds, so a day of 86400000 and a time of 3600000 add up to 90000000.
  return *day + *time;
}

// `numbers_` is built from the member `template_`, because the parameter has already been moved
// from. This needs `template_` to be declared before `numbers_` in the class.
TemplateCsvReader::TemplateCsvReader(CsvReader csv, Template tmpl, ResolvedColumns columns,
                                     std::string path_text)
    : csv_(std::move(csv)),
      template_(std::move(tmpl)),
      columns_(std::move(columns)),
      path_text_(std::move(path_text)),
      numbers_(template_.file_format.decimal_separator) {
  // The extras' keys in ascending byte order, computed once per file.
  for (const ExtraColumn& extra : columns_.extras) {
    // Columns that share a name are gathered under one key, so the JSON object never repeats a
    // key.
    auto it = std::find_if(extra_keys_.begin(), extra_keys_.end(),
                           [&](const ExtraKey& key) { return key.name == extra.name; });
    if (it == extra_keys_.end()) it = extra_keys_.insert(extra_keys_.end(), {extra.name, {}, {}});
    // With "note" in columns 2 and 5 the list becomes 5, 2. write_extras takes the first cell that
    // is not empty, so column 2 is used only when column 5 is blank.
    it->columns.insert(it->columns.begin(), extra.index);  // a later column replaces
  }
  std::sort(extra_keys_.begin(), extra_keys_.end(),
            [](const ExtraKey& a, const ExtraKey& b) { return a.name < b.name; });
  for (ExtraKey& key : extra_keys_) {
    // The escaped key and its colon are stored ready to copy, which spares each row the escaping.
    json::append_string(key.json_key, key.name);
    key.json_key += ':';
  }
}

std::expected<TemplateCsvReader, IngestError> open_template_csv(const std::filesystem::path& path,
                                                                const Template& tmpl) {
  auto file = InputFile::open(path);
  // The file is opened before the template is examined, so an unreadable file is reported ahead of
  // a fault in the template.
  if (!file) return std::unexpected(file.error());
  if (!tmpl.file_format.has_header) {
    return std::unexpected(setup_error("templates without a header row are not supported in v1"));
  }
  CsvReader csv(std::move(*file), utf8_of(tmpl.file_format.separator));
  CsvRecord header;
  if (auto read = csv.read_record(header); !read) {
    return std::unexpected(setup_error("read headers: " + read.error().message));
  }
  // The header record is consumed here, so the first record next_template_row reads is the one
  // after it.
  auto columns = resolve_template_columns(header, tmpl);
  if (!columns) return std::unexpected(columns.error());
  std::optional<MatchRegex> skip_regex;
  if (tmpl.skip_lines_to) {
    auto compiled = MatchRegex::compile(tmpl.skip_lines_to->match_regex);
    if (!compiled) {
      return std::unexpected(IngestError{IngestError::InvalidRegex{tmpl.name, compiled.error()}});
    }
    skip_regex = std::move(*compiled);
  }
  // Must run before `*columns` is moved into the reader below.
  std::optional<TimestampSpec> timestamp = build_timestamp_spec(tmpl, *columns);
  TemplateCsvReader reader(std::move(csv), tmpl, std::move(*columns),
                           utf8_lossy(path.native()));
  reader.skip_regex_ = std::move(skip_regex);
  // The fallback has no effect, since without a pattern the skip phase ends at the first record.
  reader.skip_matched_line_ = tmpl.skip_lines_to ? tmpl.skip_lines_to->skip_matched_line : true;
  reader.timestamp_ = std::move(timestamp);
  return reader;
}

// The phase runs one way: once it is done, each later record passes without being looked at. Until
// then records are dropped up to the first match.
bool TemplateCsvReader::passes_skip_phase() {
  if (skipping_done_) return true;
  if (!skip_regex_) {
    skipping_done_ = true;
    return true;
  }
  // Joined with commas whatever the separator, so patterns read alike.
  record_.join(",", joined_);
  if (!skip_regex_->matches(joined_)) return false;
  skipping_done_ = true;
  // The matching record is itself dropped or kept as the template asks. In both cases the records
  // after it pass.
  return !skip_matched_line_;
}

bool TemplateCsvReader::passes_row_filter() const {
  if (!template_.row_filter || !columns_.row_filter) return true;
  const std::string_view cell = trim_cell(record_.field(*columns_.row_filter));
  const std::vector<std::string>& allowed = template_.row_filter->allowed_values;
  // The comparison is exact and case-sensitive. The cell was trimmed, but the allowed values were
  // not, so an allowed value with outer spaces matches nothing.
  return std::find(allowed.begin(), allowed.end(), cell) != allowed.end();
}

std::expected<std::optional<double>, IngestError> TemplateCsvReader::strict(
    std::optional<std::size_t> column, std::string_view field) const {
  // The 0 for an unmapped column is only a filler: parse_mapped_f64 returns its error before it
  // uses the index.
  return parse_mapped_f64(path_text_, record_, column.has_value(), column.value_or(0), field,
                          line_, numbers_);
}

// For columns a row can do without: a blank or malformed cell gives no value and no error. It uses
// parse rather than parse_finite, so infinities and NaN come through as values.
std::optional<double> TemplateCsvReader::lenient(std::optional<std::size_t> column) const {
  if (!column) return std::nullopt;
  const std::string_view cell = trim_cell(record_.field(*column));
  if (cell.empty()) return std::nullopt;
  return numbers_.parse(cell);
}

void TemplateCsvReader::write_extras(std::optional<std::string>& extras) {
  // Written straight into the row's buffer; a row without extras hands its
  // buffer to the next one.
  if (!extras) extras.emplace(std::move(extras_text_));
  // If the row still holds the extras of the row before, that string and its capacity are reused.
  // The clear further down removes the old content.
  std::string& text = *extras;
  // Each key's cell, and room for the whole object: a string escaped takes
  // at most six bytes per byte, a number never more.
  extra_cells_.resize(extra_keys_.size());
  std::size_t room = 2;
  for (std::size_t i = 0; i < extra_keys_.size(); ++i) {
    std::string_view& cell = extra_cells_[i];
    cell = {};
    for (const std::size_t column : extra_keys_[i].columns) {
      // The cell is not trimmed, so one that holds only spaces counts as filled and is written as
      // a string.
      cell = record_.field(column);
      if (!cell.empty()) break;
    }
    // The 1 is for a comma, and the 32 covers the quotes and numbers that come out longer than
    // their cell. A cell "12.5" reserves 6 * 4 + 32 = 56 bytes besides its key and comma.
    if (!cell.empty()) room += extra_keys_[i].json_key.size() + 1 + 6 * cell.size() + 32;
  }
  text.clear();
  // Writes into the string without filling it first. The returned count becomes its size and must
  // not exceed `room`, and `text` itself must not be touched inside the callback, which is why
  // longer forms are built in `scratch_`.
  text.resize_and_overwrite(room, [&](char* begin, std::size_t) {
    char* out = begin;
    *out++ = '{';
    for (std::size_t i = 0; i < extra_keys_.size(); ++i) {
      const std::string_view cell = extra_cells_[i];
      if (cell.empty()) continue;
      // Only the opening brace has been written before the first entry, so a position beyond 1
      // means that a comma is needed.
      if (out - begin > 1) *out++ = ',';
      out = copy_text(extra_keys_[i].json_key, out);
      out = write_extra_value(cell, out);
    }
    // With no filled cell the length becomes 0, which drops the lone brace and marks the row as
    // having no extras.
    if (out - begin == 1) return std::size_t{0};
    *out++ = '}';
    return static_cast<std::size_t>(out - begin);
  });
  if (text.empty()) {
    extras_text_ = std::move(text);
    extras.reset();
  }
}

// The JSON writer's own number and string forms.
char* TemplateCsvReader::write_extra_value(std::string_view cell, char* out) {
  // Tried first because it needs neither a conversion nor a temporary buffer. "12.50" is written
  // as 12.5 straight from its digits.
  if (const std::optional<ShortDecimal> decimal = numbers_.parse_short(cell)) {
    return write_short_decimal_json(*decimal, out);
  }
  scratch_.clear();
  // Reached by numbers with an exponent, with more than 15 digits or with a multi-byte point.
  // "nan" and "inf" are refused here and become strings, as JSON has no number for them.
  if (const std::optional<double> number = numbers_.parse_finite(cell)) {
    json::append_f64(scratch_, *number);
    return copy_text(scratch_, out);
  }
  if (needs_no_escape(cell)) {
    *out++ = '"';
    out = copy_text(cell, out);
    *out++ = '"';
    return out;
  }
  // `scratch_` is still empty here, since the number branch returns whenever it has written to it.
  json::append_string(scratch_, cell);
  return copy_text(scratch_, out);
}

// True means that `row_` holds a new point, false that the record is skipped, and an error that
// the file is given up.
std::expected<bool, IngestError> TemplateCsvReader::read_sensor_row() {
  auto lat = strict(columns_.latitude, "latitude");
  if (!lat) return std::unexpected(lat.error());
  auto lon = strict(columns_.longitude, "longitude");
  if (!lon) return std::unexpected(lon.error());
  // Both coordinates are parsed before blanks are considered, so a malformed longitude is an error
  // even when the latitude is blank.
  if (!*lat || !*lon) return false;
  std::optional<double> value;
  if (columns_.primary_value) {
    const std::string_view cell = trim_cell(record_.field(*columns_.primary_value));
    value = numbers_.parse_finite(cell);
    // A blank, malformed or non-finite primary value skips the row quietly, unlike a malformed
    // coordinate. As this comes before the timestamp, a bad date in such a row raises no error.
    if (!value) return false;
  }
  auto ts_ms = parse_row_timestamp(*this, record_, line_);
  if (!ts_ms) return std::unexpected(ts_ms.error());
  // The point is replaced only when `row_` holds another kind. Keeping it preserves the buffer of
  // its extras, but a field not assigned below would carry over the value of the row before.
  if (!std::holds_alternative<SensorPointRecord>(row_)) row_.emplace<SensorPointRecord>();
  SensorPointRecord& point = std::get<SensorPointRecord>(row_);
  point.lat = **lat;
  point.lon = **lon;
  point.ts_ms = *ts_ms;
  point.altitude = lenient(columns_.altitude);
  point.alt_ttf = lenient(columns_.alt_ttf);
  point.pitch = lenient(columns_.pitch);
  point.roll = lenient(columns_.roll);
  point.heading = lenient(columns_.heading);
  point.ground_speed = lenient(columns_.ground_speed);
  point.value = value;
  write_extras(point.extras);
  return true;
}

// Speed and direction are held to the same rules as the coordinates: malformed text is an error,
// and a blank skips the row.
std::expected<bool, IngestError> TemplateCsvReader::read_wind_row() {
  auto lat = strict(columns_.latitude, "latitude");
  if (!lat) return std::unexpected(lat.error());
  auto lon = strict(columns_.longitude, "longitude");
  if (!lon) return std::unexpected(lon.error());
  if (!*lat || !*lon) return false;
  // check_layer_kind already demands both wind columns, so these tests serve templates that were
  // not built by parse_template.
  if (!columns_.wind_speed) {
    return std::unexpected(
        ingest_row_error(path_text_, line_, "WIND template has no wind-speed column mapping"));
  }
  if (!columns_.wind_direction) {
    return std::unexpected(
        ingest_row_error(path_text_, line_, "WIND template has no wind-direction column mapping"));
  }
  auto speed = strict(columns_.wind_speed, "wind-speed");
  if (!speed) return std::unexpected(speed.error());
  auto direction = strict(columns_.wind_direction, "wind-direction");
  if (!direction) return std::unexpected(direction.error());
  if (!*speed || !*direction) return false;
  auto ts_ms = parse_row_timestamp(*this, record_, line_);
  if (!ts_ms) return std::unexpected(ts_ms.error());
  // The record is built anew for each row, with its last field left empty, and write_extras is not
  // called for wind rows. Only the height may be missing or malformed.
  row_ = WindSampleRecord{**lat, **lon, *ts_ms, **speed, **direction,
                          lenient(columns_.wind_height), std::nullopt};
  return true;
}

std::expected<const LayerRow*, IngestError> next_template_row(TemplateCsvReader& reader) {
  while (!reader.finished_) {
    // Counts each record read, including those that are skipped or filtered out, so messages give
    // the position in the file and not among the rows returned.
    ++reader.line_;
    auto read = reader.csv_.read_record(reader.record_);
    // Set for the end of the data as well as for a failed read, so a later call returns null
    // without reading again.
    if (!read || !*read) reader.finished_ = true;
    if (!read) {
      return std::unexpected(
          ingest_row_error(reader.path_text_, reader.line_, "csv read: " + read.error().message));
    }
    if (!*read) break;
    if (reader.record_.unterminated_quote()) {
      // Not a last value holding the rest of the file: the row is refused
      // where its quote opened, and with it the file.
      reader.finished_ = true;
      return std::unexpected(ingest_row_error(reader.path_text_, reader.line_, "unterminated quoted field"));
    }
    // The skip phase must be asked first, as it changes state. Records before its match never
    // reach the row filter.
    if (!reader.passes_skip_phase() || !reader.passes_row_filter()) continue;
    std::expected<bool, IngestError> produced = false;
    switch (reader.template_.layer_kind) {
      case LayerKindHint::Boundaries:
        produced = std::unexpected(ingest_row_error(
            reader.path_text_, reader.line_,
            "BOUNDARIES templates are not supported (use KML/KMZ ingest)"));
        break;
      case LayerKindHint::Sensor:
        produced = reader.read_sensor_row();
        break;
      case LayerKindHint::Wind:
        produced = reader.read_wind_row();
        break;
    }
    if (!produced) {
      reader.finished_ = true;
      return std::unexpected(produced.error());
    }
    // The pointer leads into the reader, so it is also lost when the reader is destroyed. A false
    // result goes on to the next record.
    if (*produced) return &reader.row_;
  }
  return nullptr;
}

}  // namespace korv

#include "app/commands/export/csv_export.hpp"

#include <algorithm>
#include <initializer_list>
#include <utility>

#include "app/commands/export/ordered_text_writer.hpp"
#include "core/export_text.hpp"
#include "core/json_write.hpp"
#include "app/commands/export/point_rows.hpp"
#include "storage/extras_decoder.hpp"
#include "storage/layer_row.hpp"
#include "storage/plumes.hpp"
#include "storage/sensor_rows.hpp"
#include "storage/wind_samples.hpp"

namespace korv {
namespace {

constexpr std::string_view kSensorHeader =
    "lat,lon,timestamp,altitude,alt_ttf,pitch,roll,heading,ground_speed,value";
constexpr std::string_view kWindHeader = "lat,lon,timestamp,speed_ms,direction_deg,height_m\n";
constexpr std::string_view kPlumesHeader =
    "name,flow_rate_kg_per_hour,flow_rate_mean_kg_per_hour,flow_rate_min_kg_per_hour,"
    "flow_rate_max_kg_per_hour,flow_rate_spread_pct,min_lat,max_lat,min_lon,max_lon\n";
constexpr std::string_view kLeaksHeader = "lat,lon,value\n";

// Rows per piece of the sensor file, and a piece's reservation per row:
// generous, since only the pages written to become resident.
constexpr std::size_t kRowsPerRun = 4096;
constexpr std::size_t kSensorRecordBytes = 512;

std::expected<void, IngestError> as_ingest(std::expected<void, OsError> written) {
  if (!written) return std::unexpected(IngestError::os(written.error()));
  return {};
}

// Numbers and times never need quoting.
void append_position(std::string& out, double lat, double lon) {
  json::append_plain_number(out, lat);
  out += ',';
  json::append_plain_number(out, lon);
  out += ',';
}

// Each field with its leading comma.
void append_optional_numbers(std::string& out, std::initializer_list<std::optional<double>> values) {
  for (const auto& value : values) {
    out += ',';
    append_optional_number_text(out, value);
  }
}

// The header, every row, then the buffer's rest.
template <class Row, class Visit, class AppendRecord>
std::expected<std::uint64_t, AppError> write_csv(ExportOutput& output, std::string_view header,
                                                 Visit&& visit, AppendRecord&& append_record) {
  output.text() += header;
  auto rows = stream_rows<Row>(std::forward<Visit>(visit), [&](Row&& row) {
    append_record(output.text(), row);
    return as_ingest(output.flush_full());
  });
  if (!rows) return rows;
  if (auto flushed = output.flush(); !flushed) {
    return std::unexpected(app_error_from_ingest(IngestError::os(flushed.error())));
  }
  return rows;
}

// A sensor row's record; its extras field follows when the file has the column.
void append_sensor_record(std::string& out, const SensorPointRecord& point,
                          const std::optional<std::string>* extras) {
  append_position(out, point.lat, point.lon);
  append_export_time_text(out, point.ts_ms);
  append_optional_numbers(out, {point.altitude, point.alt_ttf, point.pitch, point.roll, point.heading,
                                point.ground_speed, point.value});
  if (extras) {
    out += ',';
    if (*extras) append_csv_field(out, **extras);
  }
  out += '\n';
}

// Consecutive rows of a sensor layer in idx order, read apart from the
// inflating of their extras: each row's record without extras and its
// extras as stored, so the formatting threads decode them.
class StoredSensorRun {
 public:
  std::size_t size() const { return records_.size(); }
  bool empty() const { return records_.empty(); }
  const SensorPointRecord& record(std::size_t row) const { return records_[row]; }
  // The row's extras as the record reads decode them, refused with their text.
  std::expected<std::optional<std::string>, CoreError> extras(std::size_t row, ExtrasDecoder& decoder) const {
    if (!has_extras_[row]) return std::nullopt;
    const std::size_t begin = row == 0 ? 0 : extras_end_[row - 1];
    auto text = decoder.decode_blob(std::span(extras_).subspan(begin, extras_end_[row] - begin), kExtrasColumn);
    if (!text) return std::unexpected(storage_error(std::move(text.error())));
    return std::move(*text);
  }

  void reserve(std::size_t rows) {
    // Generous for the extras, whose untouched pages cost nothing.
    constexpr std::size_t kExtrasBytesPerRow = 256;
    records_.reserve(rows);
    extras_.reserve(rows * kExtrasBytesPerRow);
    extras_end_.reserve(rows);
    has_extras_.reserve(rows);
  }
  void push(SensorPointRecord record, std::optional<std::span<const std::byte>> extras) {
    records_.push_back(std::move(record));
    if (extras) extras_.insert(extras_.end(), extras->begin(), extras->end());
    extras_end_.push_back(extras_.size());
    has_extras_.push_back(extras.has_value());
  }
  // No rows, the storage kept for the next.
  void clear() {
    records_.clear();
    extras_.clear();
    extras_end_.clear();
    has_extras_.clear();
  }

 private:
  // Where the indexed row has the extras, which a refusal names.
  static constexpr int kExtrasColumn = kIndexedRow[11].index;
  static_assert(kIndexedRow[11].field == SensorField::Extras);

  std::vector<SensorPointRecord> records_;
  std::vector<std::byte> extras_;
  // Where each row's bytes end in extras_.
  std::vector<std::size_t> extras_end_;
  std::vector<bool> has_extras_;
};

// The layer's rows in runs of kRowsPerRun, each handed over once read,
// through SQLite's page cache rather than the memory map, so a layer of any
// size costs a few runs. The visitor keeps a run by swapping it for an
// emptied one of its own. Every column but the extras is checked as the
// record read checks it; a refused row ends the read with its error after
// the rows before it were handed over, since a refusal among their extras
// comes first. A visitor that answers false ends the read without an error.
template <class Visit>
std::expected<void, CoreError> visit_stored_runs(const ProjectStore& store, LayerId layer, Visit&& visit) {
  auto cursor = SensorRowCursor::open(
      store, layer, {.columns = kIndexedRow, .extras = SensorExtrasRead::Stored, .page_cache = true});
  if (!cursor) return std::unexpected(std::move(cursor.error()));
  StoredSensorRun run;
  run.reserve(kRowsPerRun);
  for (;;) {
    auto stepped = cursor->next();
    if (stepped && *stepped) {
      SensorRow& row = cursor->row();
      run.push(std::move(row.point), row.stored_extras);
      if (run.size() < kRowsPerRun) continue;
    }
    if (!run.empty() && !visit(run)) return {};
    if (!stepped) return std::unexpected(std::move(stepped.error()));
    if (!*stepped) return {};
    run.clear();
    run.reserve(kRowsPerRun);
  }
}

// The records of one run. Every row's extras are decoded, also when the file
// has no column for them, so that a stored value the reads refuse fails the
// export as it does them.
void append_sensor_records(const StoredSensorRun& run, bool with_extras, TextPiece& piece) {
  ExtrasDecoder decoder;
  piece.text.reserve(run.size() * kSensorRecordBytes);
  for (std::size_t row = 0; row < run.size(); ++row) {
    auto extras = run.extras(row, decoder);
    if (!extras) {
      piece.failure = app_error_from_storage(std::move(extras.error()));
      return;
    }
    append_sensor_record(piece.text, run.record(row), with_extras ? &*extras : nullptr);
    ++piece.rows;
  }
}

}  // namespace

void append_csv_field(std::string& out, std::string_view text) {
  const auto special = [](char c) { return c == ',' || c == '"' || c == '\r' || c == '\n'; };
  if (std::none_of(text.begin(), text.end(), special)) {
    out += text;
    return;
  }
  // Room for every byte a doubled quote, written in one pass.
  out.resize_and_overwrite(out.size() + 2 * text.size() + 2, [&, used = out.size()](char* data, std::size_t) {
    char* at = data + used;
    *at++ = '"';
    for (const char c : text) {
      *at++ = c;
      if (c == '"') *at++ = '"';
    }
    *at++ = '"';
    return static_cast<std::size_t>(at - data);
  });
}

std::expected<std::uint64_t, AppError> write_sensor_csv(ExportOutput& output,
                                                        const ProjectStore& store, LayerId layer) {
  auto with_extras = store.sensor_points_have_extras(layer);
  if (!with_extras) return std::unexpected(app_error_from_storage(std::move(with_extras.error())));
  output.text() += kSensorHeader;
  output.text() += *with_extras ? ",extras_json\n" : "\n";
  OrderedTextWriter<StoredSensorRun> writer(output, [extras = *with_extras](const StoredSensorRun& run, TextPiece& piece) {
    append_sensor_records(run, extras, piece);
  });
  auto read = visit_stored_runs(store, layer, [&](StoredSensorRun& run) { return writer.add(run); });
  // A failure the writing met lies in rows before the read's own.
  auto rows = writer.finish();
  if (!rows) return rows;
  if (!read) return std::unexpected(app_error_from_storage(std::move(read.error())));
  // Only the header is left for an empty layer.
  if (auto flushed = output.flush(); !flushed) {
    return std::unexpected(app_error_from_ingest(IngestError::os(flushed.error())));
  }
  return rows;
}

std::expected<std::uint64_t, AppError> write_wind_csv(ExportOutput& output,
                                                      const ProjectStore& store, LayerId layer) {
  return write_csv<WindSampleRecord>(
      output, kWindHeader,
      [&](const ProjectStore::RowVisitor<WindSampleRecord>& visit) {
        return store.visit_wind_samples(layer, visit);
      },
      [](std::string& out, const WindSampleRecord& sample) {
        append_position(out, sample.lat, sample.lon);
        append_export_time_text(out, sample.ts_ms);
        append_optional_numbers(out, {sample.speed_ms, sample.direction_deg, sample.height_m});
        out += '\n';
      });
}

std::expected<std::uint64_t, AppError> write_plumes_csv(ExportOutput& output,
                                                        const ProjectStore& store, LayerId layer) {
  return write_csv<PlumeRecord>(
      output, kPlumesHeader,
      [&](const ProjectStore::RowVisitor<PlumeRecord>& visit) { return store.visit_plumes(layer, visit); },
      [](std::string& out, const PlumeRecord& record) {
        const PlumeRow& plume = record.row;
        if (plume.name) append_csv_field(out, *plume.name);
        append_optional_numbers(
            out, {plume.flow_rate_kg_per_hour, plume.flow_rate_mean_kg_per_hour,
                  plume.flow_rate_min_kg_per_hour, plume.flow_rate_max_kg_per_hour,
                  plume.flow_rate_spread_pct, plume.min_lat, plume.max_lat, plume.min_lon,
                  plume.max_lon});
        out += '\n';
      });
}

std::expected<std::uint64_t, AppError> write_leaks_csv(ExportOutput& output,
                                                       const ProjectStore& store, LayerId layer) {
  return write_csv<IndexedPoint>(
      output, kLeaksHeader,
      [&](const ProjectStore::RowVisitor<IndexedPoint>& visit) {
        return visit_indexed_points(store, layer, visit);
      },
      [](std::string& out, const IndexedPoint& indexed) {
        const LeakCsvRow row{indexed.second.lat, indexed.second.lon, indexed.second.value};
        append_position(out, row.lat, row.lon);
        append_optional_number_text(out, row.value);
        out += '\n';
      });
}

}  // namespace korv

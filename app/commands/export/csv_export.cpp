#include "app/commands/export/csv_export.hpp"

#include <initializer_list>
#include <utility>

#include "core/export_text.hpp"
#include "core/json_write.hpp"
#include "storage/wind_samples.hpp"
#include "storage/layer_row.hpp"
#include "storage/plumes.hpp"

namespace korv {
namespace {

constexpr std::string_view kSensorHeader =
    "lat,lon,timestamp,altitude,alt_ttf,pitch,roll,heading,ground_speed,value";
constexpr std::string_view kWindHeader = "lat,lon,timestamp,speed_ms,direction_deg,height_m\n";
constexpr std::string_view kPlumesHeader =
    "name,flow_rate_kg_per_hour,flow_rate_mean_kg_per_hour,flow_rate_min_kg_per_hour,"
    "flow_rate_max_kg_per_hour,flow_rate_spread_pct,min_lat,max_lat,min_lon,max_lon\n";
constexpr std::string_view kLeaksHeader = "lat,lon,value\n";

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

}  // namespace

void append_csv_field(std::string& out, std::string_view text) {
  if (text.find_first_of(",\"\r\n") == std::string_view::npos) {
    out += text;
    return;
  }
  // Each stretch up to and including a quote at once, the quote then doubled.
  out += '"';
  for (std::size_t from = 0; from < text.size();) {
    const std::size_t quote = text.find('"', from);
    if (quote == std::string_view::npos) {
      out.append(text.substr(from));
      break;
    }
    out.append(text.substr(from, quote + 1 - from));
    out += '"';
    from = quote + 1;
  }
  out += '"';
}

std::expected<std::uint64_t, AppError> write_sensor_csv(ExportOutput& output,
                                                        const ProjectStore& store, LayerId layer) {
  auto with_extras = store.sensor_points_have_extras(layer);
  if (!with_extras) return std::unexpected(app_error_from_storage(std::move(with_extras.error())));
  std::string header(kSensorHeader);
  header += *with_extras ? ",extras_json\n" : "\n";
  return write_csv<IndexedPoint>(
      output, header,
      [&](const ProjectStore::RowVisitor<IndexedPoint>& visit) {
        return store.visit_sensor_points(layer, visit);
      },
      [extras = *with_extras](std::string& out, const IndexedPoint& indexed) {
        const SensorPointRecord& point = indexed.second;
        append_position(out, point.lat, point.lon);
        append_export_time_text(out, point.ts_ms);
        append_optional_numbers(out, {point.altitude, point.alt_ttf, point.pitch, point.roll,
                                      point.heading, point.ground_speed, point.value});
        if (extras) {
          out += ',';
          if (point.extras) append_csv_field(out, *point.extras);
        }
        out += '\n';
      });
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
        return store.visit_sensor_points(layer, visit);
      },
      [](std::string& out, const IndexedPoint& indexed) {
        const LeakCsvRow row{indexed.second.lat, indexed.second.lon, indexed.second.value};
        append_position(out, row.lat, row.lon);
        append_optional_number_text(out, row.value);
        out += '\n';
      });
}

}  // namespace korv

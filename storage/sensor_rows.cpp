// The cursor over a point layer's rows, and the store's reads and summaries
// of whole point layers, every one a statement this file builds.

#include "storage/sensor_rows.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/float_narrow.hpp"
#include "storage/column_read.hpp"
#include "storage/extras_codec.hpp"
#include "storage/extras_decoder.hpp"
#include "storage/map_off.hpp"
#include "storage/point_query.hpp"
#include "storage/project_store.hpp"

namespace korv {
namespace {

// Turns a list of wanted columns, each with its place in the result, into one SELECT over
// sensor_point and reads it through a cursor that keeps the connection lock for as long as it
// lives. Opening builds and binds the statement, and each step checks the new row and writes it
// into one reused record that the caller copies or moves from. The reads of whole layers and of
// boxes are loops over such a cursor. The time range and the quantiles lock the store themselves
// and run small statements of their own.
std::string_view sql_name(SensorField field) {
  switch (field) {
    case SensorField::Idx:
      return "idx";
    case SensorField::FileIdx:
      return "file_idx";
    case SensorField::Lat:
      return "lat";
    case SensorField::Lon:
      return "lon";
    case SensorField::TsMs:
      return "ts_ms";
    case SensorField::Altitude:
      return "altitude";
    case SensorField::AltTtf:
      return "alt_ttf";
    case SensorField::Pitch:
      return "pitch";
    case SensorField::Roll:
      return "roll";
    case SensorField::Heading:
      return "heading";
    case SensorField::GroundSpeed:
      return "ground_speed";
    case SensorField::Value:
      return "value";
    case SensorField::Extras:
      return "extras_json";
  }
  return "NULL";
}

// The R*Tree entries of the layer's id range that meet the box, joined back
// to their rows.
constexpr std::string_view kBoxFrom =
    " FROM sensor_rtree AS r JOIN sensor_point AS p ON p.layer_id = ? AND p.idx = (r.id & "
    "0xFFFFFFFF) WHERE r.id >= ? AND r.id < ? AND r.min_lat <= ? AND r.max_lat >= ? AND "
    "r.min_lon <= ? AND r.max_lon >= ?";

// The result is as wide as the highest index asked for plus one, and places nobody asked for are
// filled with NULL, so each column stays at its stated index whatever else is read. A list holding
// only Extras at 11 gives eleven NULLs and then extras_json.
std::string select_sql(const SensorRowRead& read) {
  int columns = 0;
  for (const auto& at : read.columns) columns = std::max(columns, at.index + 1);
  std::vector<std::string_view> names(static_cast<std::size_t>(columns), "NULL");
  for (const auto& at : read.columns) {
    // Extras that are not wanted keep their place but select NULL, so the stored value is not
    // fetched and no other column moves.
    const bool unread = at.field == SensorField::Extras && read.extras == SensorExtrasRead::None;
    names[static_cast<std::size_t>(at.index)] = unread ? "NULL" : sql_name(at.field);
  }
  const bool boxed = read.order == SensorRowOrder::InBox;
  std::string sql = "SELECT ";
  for (std::size_t k = 0; k < names.size(); ++k) {
    if (k > 0) sql += ", ";
    // The box read joins two tables, so real columns are qualified with p; NULL is a literal and
    // has to stay bare.
    if (boxed && names[k] != "NULL") sql += "p.";
    sql += names[k];
  }
  switch (read.order) {
    case SensorRowOrder::ByIdx:
      sql += " FROM sensor_point WHERE layer_id = ? ORDER BY idx";
      break;
    case SensorRowOrder::ByFile:
      sql += " FROM sensor_point WHERE layer_id = ? ORDER BY file_idx, idx";
      break;
    case SensorRowOrder::InBox:
      sql += kBoxFrom;
      // A limit counts only for box reads; the other orders ignore it. There is no ORDER BY here,
      // so which rows a limit keeps is up to SQLite.
      if (read.limit) sql += " LIMIT ?";
      break;
  }
  return sql;
}

// Keeps the low 32 bits instead of refusing a number out of range: 4294967297 reads as 1 and -1 as
// 4294967295. Only a failed read is an error.
sqlite::Result<std::uint32_t> low_u32(const sqlite::Statement& row, int index) {
  auto value = sqlite::read_i64(row, index);
  if (!value) return std::unexpected(std::move(value.error()));
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(*value) & 0xFFFFFFFFu);
}

// Gives null for a field that is not an optional measurement. check_row dereferences the result
// for each field it has no case for, so a new field needs either an entry here or its own case
// there.
std::optional<double>* measurement_of(SensorField field, SensorPointRecord& point) {
  switch (field) {
    case SensorField::Altitude:
      return &point.altitude;
    case SensorField::AltTtf:
      return &point.alt_ttf;
    case SensorField::Pitch:
      return &point.pitch;
    case SensorField::Roll:
      return &point.roll;
    case SensorField::Heading:
      return &point.heading;
    case SensorField::GroundSpeed:
      return &point.ground_speed;
    case SensorField::Value:
      return &point.value;
    default:
      return nullptr;
  }
}

// The one check of a row: each selected column in its turn, refused by the
// checked reads' texts.
sqlite::Result<void> check_row(const sqlite::Statement& statement,
                               std::span<const SensorColumnAt> columns, SensorExtrasRead extras,
                               ExtrasDecoder& decoder, SensorRow& row) {
  // Set once this row's extras have been taken undecoded. If a later column then fails, refuse
  // decodes them first and lets their error win, so the error is the one a Text read, which
  // decodes in turn, would meet first. Being local, it also keeps extras left in the reused row by
  // an earlier step out of this.
  std::optional<int> stored_at;
  const auto refuse = [&](sqlite::SqliteError error) -> sqlite::Result<void> {
    if (stored_at && row.stored_extras) {
      if (auto decoded = decoder.decode_blob(*row.stored_extras, *stored_at); !decoded) {
        return std::unexpected(std::move(decoded.error()));
      }
    }
    return std::unexpected(std::move(error));
  };
  for (const auto [field, index] : columns) {
    switch (field) {
      case SensorField::Idx:
      case SensorField::FileIdx: {
        auto value = low_u32(statement, index);
        if (!value) return refuse(std::move(value.error()));
        (field == SensorField::Idx ? row.idx : row.file_idx) = *value;
        break;
      }
      case SensorField::Lat:
      case SensorField::Lon: {
        auto value = sqlite::read_f64(statement, index);
        if (!value) return refuse(std::move(value.error()));
        (field == SensorField::Lat ? row.point.lat : row.point.lon) = *value;
        break;
      }
      case SensorField::TsMs: {
        auto value = sqlite::read_optional_i64(statement, index);
        if (!value) return refuse(std::move(value.error()));
        row.point.ts_ms = *value;
        break;
      }
      case SensorField::Extras:
        if (extras == SensorExtrasRead::Stored) {
          auto stored = stored_extras(statement, index);
          if (!stored) return refuse(std::move(stored.error()));
          row.stored_extras = *stored;
          stored_at = index;
        } else if (extras == SensorExtrasRead::Text) {
          auto text = decoder.decode(statement, index);
          if (!text) return refuse(std::move(text.error()));
          row.point.extras = std::move(*text);
        }
        break;
      default: {
        auto value = sqlite::read_optional_f64(statement, index);
        if (!value) return refuse(std::move(value.error()));
        *measurement_of(field, row.point) = *value;
        break;
      }
    }
  }
  return {};
}

}  // namespace

// Members are destroyed in reverse order, so the statement goes first, then unmapped, and the lock
// last. Moving locked below them would release the connection while a statement on it was still
// alive.
struct SensorRowCursor::State {
  explicit State(sqlite::LockedConnection held) : locked(std::move(held)) {}

  sqlite::LockedConnection locked;
  std::optional<sqlite::MapOff> unmapped;
  // None when the read can give no row (a box read of a layer with no ids).
  std::optional<sqlite::Statement> statement;
  LayerId layer;
  std::vector<SensorColumnAt> columns;
  SensorExtrasRead extras = SensorExtrasRead::None;
  ExtrasDecoder decoder;
  SensorRow row;
};

SensorRowCursor::SensorRowCursor(std::unique_ptr<State> state) : state_(std::move(state)) {}
// The moves and the destructor are defaulted here because unique_ptr needs the complete State to
// delete it. A moved-from cursor has no state, and calling next, row or layer_rows on it would
// dereference null.
SensorRowCursor::SensorRowCursor(SensorRowCursor&&) noexcept = default;
SensorRowCursor& SensorRowCursor::operator=(SensorRowCursor&&) noexcept = default;
SensorRowCursor::~SensorRowCursor() = default;

std::expected<SensorRowCursor, CoreError> SensorRowCursor::open(const ProjectStore& store,
                                                                LayerId layer,
                                                                const SensorRowRead& read) {
  auto locked = store.lock_connection();
  if (!locked) return std::unexpected(locked.error());
  auto state = std::make_unique<State>(std::move(*locked));
  state->layer = layer;
  // Copied because next needs the list long after open has returned, when the caller's read, often
  // a temporary, is gone.
  state->columns.assign(read.columns.begin(), read.columns.end());
  state->extras = read.extras;
  if (read.page_cache) state->unmapped.emplace(state->locked.connection());
  std::optional<EntryIdRange> range;
  if (read.order == SensorRowOrder::InBox) {
    range = layer_entry_id_range(layer);
    // A layer without an id range is an empty result, not an error: the cursor has no statement
    // and next answers false at once.
    if (!range) return SensorRowCursor(std::move(state));
  }
  auto statement =
      or_storage_error(sqlite::Statement::prepare(state->locked.connection(), select_sql(read)));
  if (!statement) return std::unexpected(statement.error());
  if (read.order != SensorRowOrder::InBox) {
    if (auto b = statement->bind_int64(1, layer.value); !b)
      return std::unexpected(storage_error(b.error()));
  } else {
    // The box clause has seven placeholders, starting at 1, and the call returns the index that
    // follows them, which is where LIMIT's placeholder stands.
    auto bound = point_query::bind_layer_box(*statement, 1, layer, *range, read.box);
    if (!bound) return std::unexpected(bound.error());
    if (read.limit) {
      // Clamped before the cast, since a larger size would turn negative and SQLite takes a
      // negative LIMIT as no limit. A limit of 0 stays 0 and gives no rows.
      const auto most = static_cast<std::int64_t>(
          std::min<std::size_t>(*read.limit, std::numeric_limits<std::int64_t>::max()));
      if (auto b = statement->bind_int64(*bound, most); !b)
        return std::unexpected(storage_error(b.error()));
    }
  }
  state->statement = std::move(*statement);
  return SensorRowCursor(std::move(state));
}

// Counts on the connection the cursor already holds instead of locking the store again. The number
// is that of the whole layer, even for a box read, and a negative count becomes 0 so that the cast
// cannot wrap to a huge size.
std::expected<std::size_t, CoreError> SensorRowCursor::layer_rows() {
  auto count = count_layer_rows(state_->locked.connection(), RowTable::SensorPoint, state_->layer);
  if (!count) return std::unexpected(count.error());
  return static_cast<std::size_t>(std::max<std::int64_t>(*count, 0));
}

// False means the end or a cursor without a statement. The shared row is not cleared then and
// still holds the previous values; after an error it may be partly overwritten, so it should be
// used only after true.
std::expected<bool, CoreError> SensorRowCursor::next() {
  if (!state_->statement) return false;
  auto stepped = state_->statement->step();
  if (!stepped) return std::unexpected(storage_error(std::move(stepped.error())));
  if (!*stepped) return false;
  if (auto checked = check_row(*state_->statement, state_->columns, state_->extras, state_->decoder,
                               state_->row);
      !checked) {
    return std::unexpected(storage_error(std::move(checked.error())));
  }
  return true;
}

// The same object on every call. next writes each selected column again, so a caller may move
// values out, but must take what it needs before the next step. Columns that were not selected are
// never written.
SensorRow& SensorRowCursor::row() { return state_->row; }

namespace {

// The map's columns: file_idx third, then the time, value first of the rest.
constexpr SensorColumnAt kMapRow[] = {
    {SensorField::Lat, 0},     {SensorField::Lon, 1},         {SensorField::FileIdx, 2},
    {SensorField::TsMs, 6},    {SensorField::Value, 3},       {SensorField::Altitude, 4},
    {SensorField::AltTtf, 5},  {SensorField::Pitch, 7},       {SensorField::Roll, 8},
    {SensorField::Heading, 9}, {SensorField::GroundSpeed, 10}};

// The float columns have no room for an absent value, so NaN stands for it.
float narrowed(const std::optional<double>& value) {
  return value ? narrow_to_f32(*value) : std::numeric_limits<float>::quiet_NaN();
}

// Nearest rank of q among n sorted values.
std::size_t quantile_index(double q, std::size_t n) {
  // n must be at least 1, or n - 1 wraps; the caller returns early when it has no values. NaN is
  // caught first because clamp would let it through and its cast to an integer is undefined.
  // Halves round up: q 0.5 of 4 values gives 0.5 * 3 = 1.5, so index 2, and q 1.2 is clamped to
  // the last index, 3.
  if (std::isnan(q)) return 0;
  const double rank = std::round(std::clamp(q, 0.0, 1.0) * (static_cast<double>(n) - 1.0));
  const auto index = rank <= 0.0 ? std::size_t{0} : static_cast<std::size_t>(rank);
  return std::min(index, n - 1);
}

}  // namespace

std::expected<SensorColumns, CoreError> ProjectStore::read_sensor_columns(LayerId layer) const {
  auto cursor = SensorRowCursor::open(*this, layer, {.columns = kMapRow});
  if (!cursor) return std::unexpected(std::move(cursor.error()));
  // Used only to reserve space, and asked through the cursor so that it runs under the same lock
  // as the rows.
  auto count = cursor->layer_rows();
  if (!count) return std::unexpected(std::move(count.error()));
  auto columns = SensorColumns::with_capacity(*count);
  for (;;) {
    auto stepped = cursor->next();
    if (!stepped) return std::unexpected(std::move(stepped.error()));
    if (!*stepped) return columns;
    const SensorRow& row = cursor->row();
    const SensorPointRecord& point = row.point;
    // Each row pushes exactly one entry to every column, so index i means the same point in all of
    // them. A new column must be pushed for absent values too.
    columns.lat.push_back(point.lat);
    columns.lon.push_back(point.lon);
    columns.file_idx.push_back(row.file_idx);
    columns.value.push_back(narrowed(point.value));
    columns.altitude.push_back(narrowed(point.altitude));
    columns.alt_ttf.push_back(narrowed(point.alt_ttf));
    // Integers have no NaN, so a missing time is marked by a reserved number.
    columns.ts_ms.push_back(point.ts_ms.value_or(kAbsentTimeMs));
    columns.pitch.push_back(narrowed(point.pitch));
    columns.roll.push_back(narrowed(point.roll));
    columns.heading.push_back(narrowed(point.heading));
    columns.ground_speed.push_back(narrowed(point.ground_speed));
  }
}

std::expected<std::vector<IndexedPoint>, CoreError> ProjectStore::read_sensor_points(
    LayerId layer) const {
  return SensorRowCursor::collect<IndexedPoint>(
      *this, layer, {.columns = kIndexedRow, .extras = SensorExtrasRead::Text}, [](SensorRow& row) {
        return IndexedPoint{row.idx, std::move(row.point)};
      });
}

std::expected<std::vector<PointWithFile>, CoreError> ProjectStore::read_sensor_points_by_file(
    LayerId layer) const {
  // alt_ttf is read too: a copy of the layer made from these rows keeps it.
  return SensorRowCursor::collect<PointWithFile>(*this, layer,
                                                 {.columns = kPointRowWithFile,
                                                  .order = SensorRowOrder::ByFile,
                                                  .extras = SensorExtrasRead::Text},
                                                 take_point_with_file);
}

std::expected<std::vector<SensorPointRecord>, CoreError> ProjectStore::read_sensor_points_in_bbox(
    LayerId layer, const LayerBbox& bbox, std::optional<std::size_t> limit) const {
  // Without a limit every row that meets the box is returned, in no promised order.
  return SensorRowCursor::collect<SensorPointRecord>(*this, layer,
                                                     {.columns = kPointRow,
                                                      .order = SensorRowOrder::InBox,
                                                      .extras = SensorExtrasRead::Text,
                                                      .box = bbox,
                                                      .limit = limit},
                                                     take_point);
}

std::expected<std::vector<PointWithFile>, CoreError>
ProjectStore::read_sensor_points_in_bbox_with_file(LayerId layer, const LayerBbox& bbox) const {
  return SensorRowCursor::collect<PointWithFile>(*this, layer,
                                                 {.columns = kPointRowWithFile,
                                                  .order = SensorRowOrder::InBox,
                                                  .extras = SensorExtrasRead::Text,
                                                  .box = bbox},
                                                 take_point_with_file);
}

// The extras column alone, where the indexed row has it, so a stored value
// that cannot be read fails with the same text as there.
std::expected<bool, CoreError> ProjectStore::sensor_points_have_extras(LayerId layer) const {
  static constexpr SensorColumnAt kExtrasOfIndexedRow[] = {{SensorField::Extras, 11}};
  auto cursor = SensorRowCursor::open(
      *this, layer, {.columns = kExtrasOfIndexedRow, .extras = SensorExtrasRead::Text});
  if (!cursor) return std::unexpected(std::move(cursor.error()));
  for (;;) {
    auto stepped = cursor->next();
    if (!stepped) return std::unexpected(std::move(stepped.error()));
    if (!*stepped) return false;
    const auto& extras = cursor->row().point.extras;
    // Null and empty extras do not count. The scan stops at the first hit, so an unreadable value
    // after it goes unnoticed, while one before it fails the call.
    if (extras && !extras->empty()) return true;
  }
}

std::expected<std::optional<SensorTimeRange>, CoreError> ProjectStore::sensor_time_range(
    LayerId layer) const {
  auto locked = lock_connection();
  if (!locked) return std::unexpected(locked.error());
  auto statement = or_storage_error(sqlite::Statement::prepare(
      locked->connection(),
      "SELECT MIN(ts_ms), MAX(ts_ms) FROM sensor_point WHERE layer_id = ? AND ts_ms IS NOT NULL"));
  if (!statement) return std::unexpected(statement.error());
  if (auto b = statement->bind_int64(1, layer.value); !b)
    return std::unexpected(storage_error(b.error()));
  auto row = statement->step();
  if (!row) return std::unexpected(storage_error(std::move(row.error())));
  if (!*row) return std::nullopt;
  auto min = sqlite::read_optional_i64(*statement, 0);
  if (!min) return std::unexpected(storage_error(std::move(min.error())));
  auto max = sqlite::read_optional_i64(*statement, 1);
  if (!max) return std::unexpected(storage_error(std::move(max.error())));
  // An aggregate without GROUP BY gives a row even when nothing matches, with NULL in both
  // columns, so a layer with no timed points is recognised here. Times 5000, NULL and 9000 give
  // the range 5000 to 9000.
  if (!*min || !*max) return std::nullopt;
  return SensorTimeRange{**min, **max};
}

std::expected<std::vector<std::optional<double>>, CoreError> ProjectStore::sensor_column_quantiles(
    LayerId layer, const std::vector<double>& quantiles, ColorAttribute column) const {
  // A column name cannot be bound as a parameter, so it is joined into the SQL text; it comes from
  // the enum, not from a caller's string.
  const std::string name(column_name(column));
  std::vector<double> values;
  {
    // This block ends the statement and the lock before the filtering and sorting, which need only
    // the copied values and may take long on a large layer.
    auto locked = lock_connection();
    if (!locked) return std::unexpected(locked.error());
    auto statement = or_storage_error(sqlite::Statement::prepare(
        locked->connection(),
        "SELECT " + name + " FROM sensor_point WHERE layer_id = ? AND " + name + " IS NOT NULL"));
    if (!statement) return std::unexpected(statement.error());
    if (auto b = statement->bind_int64(1, layer.value); !b)
      return std::unexpected(storage_error(b.error()));
    auto read = point_query::collect<double>(
        *statement, [](const sqlite::Statement& row) { return sqlite::read_f64(row, 0); });
    if (!read) return std::unexpected(read.error());
    values = std::move(*read);
  }
  // A NaN would break the ordering std::sort relies on, and an infinity could come out as a
  // quantile.
  std::erase_if(values, [](double v) { return !std::isfinite(v); });
  // One answer per requested quantile, in the order asked; all stay absent when no finite value is
  // left.
  std::vector<std::optional<double>> answers(quantiles.size());
  if (values.empty()) return answers;
  std::sort(values.begin(), values.end());
  for (std::size_t i = 0; i < quantiles.size(); ++i) {
    // With values 1, 2, 3 and 10, the quantiles 0.5 and 1.0 pick indexes 2 and 3, giving 3 and 10.
    // Answers are stored values, never interpolated ones.
    answers[i] = values[quantile_index(quantiles[i], values.size())];
  }
  return answers;
}

}  // namespace korv

/*
 * Computes a flow rate for each drawn shape of a plumes layer and stores it with the plane chords
 * behind it. run_plume_q goes through three phases: copy the inputs out of the store, compute from
 * those copies alone, then reopen the store for writing with the stamp taken at the read. Problems
 * with the layers or settings end the run, while a problem with one shape becomes that shape's
 * error and the others go on. Outcomes stay in the same order as the shapes read, and the write
 * phase relies on that pairing.
 */
#include "app/commands/analysis/plume_run.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <utility>

#include "algorithms/plume/flux_planes.hpp"
#include "app/commands/analysis/analysis.hpp"
#include "core/json_write.hpp"
#include "ingest/wkb/wkb.hpp"
#include "storage/layer_columns.hpp"
#include "storage/plumes.hpp"
#include "storage/wind_samples.hpp"

namespace korv {

namespace {

constexpr std::string_view kPlume = "plume";
constexpr double kRadiansPerDegree = 0.017453292519943295;
constexpr double kDegreesPerRadian = 57.29577951308232;
const char* const kNoWind = "wind layer has no usable samples in the sensor layer's time window";
const char* const kNoOuterRing = "polygon has no usable outer ring";
const char* const kShapeChanged = "the shape changed while the analysis ran";

AppError plume_refusal(const std::string& text) { return AppError::internal(std::string(kPlume) + ": " + text); }

// A shape without a usable ring is kept rather than dropped, so it still gets an entry, with an
// error, in the result.
struct PlumeShape {
  PlumeRecord record;
  std::optional<Ring> outer_ring;
};

// Everything the computation needs, held by value so that no store access is required after the
// read phase. The stamp goes back to begin_write_phase.
struct PlumeInputs {
  ProjectStamp stamp;
  std::string plume_layer_name;
  SensorLayerColumns rows;
  std::vector<WindSampleRecord> wind;
  std::vector<PlumeShape> shapes;
};

// Ring 0 of polygon 0; any decoder failure counts as none.
std::optional<Ring> outer_ring_of(const std::vector<std::byte>& geom_wkb) {
  auto polygons = decode_wkb_polygons(geom_wkb);
  // Holes and any further polygons are ignored: just the first polygon's outer boundary takes part
  // in the run.
  if (!polygons || polygons->empty() || polygons->front().empty()) return std::nullopt;
  return std::move(polygons->front().front());
}

// Checks that the layer exists and has the wanted kind. The name is handed out after the kind has
// passed, so on an error the caller's string is untouched.
std::expected<void, AppError> expect_kind(const ProjectStore& store, LayerId id, LayerKind kind,
                                          std::string_view role, std::string_view kind_name,
                                          std::string* name = nullptr) {
  auto layer = store.get_layer(id);
  if (!layer) return std::unexpected(app_error_from_storage(std::move(layer.error())));
  if (layer->kind != kind) {
    return std::unexpected(plume_refusal(std::string(role) + " layer " + std::to_string(id.value) + " must be a " +
                                         std::string(kind_name) + " layer (got " +
                                         std::string(debug_name(layer->kind)) + ")"));
  }
  if (name) *name = std::move(layer->name);
  return {};
}

// Turns a storage error into an application error and passes a value through, which lets each read
// below be checked in one form.
template <class T>
std::expected<T, AppError> from_store(std::expected<T, CoreError> read) {
  if (!read) return std::unexpected(app_error_from_storage(std::move(read.error())));
  return std::move(*read);
}

// The kinds of all three layers are checked before any rows are read, so a wrong layer id is
// refused without loading columns. Empty sensor and wind layers are accepted here and refused by
// run_plume_q.
std::expected<PlumeInputs, AppError> read_plume_inputs(AppState& state, const PlumeQRunArgs& args) {
  auto read = begin_read_phase(state);
  if (!read) return std::unexpected(std::move(read.error()));
  const ProjectStore& store = read->store();
  PlumeInputs in;
  in.stamp = read->stamp;
  if (auto ok = expect_kind(store, args.source_layer_id, LayerKind::Sensor, "source", "SENSOR"); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  if (auto ok = expect_kind(store, args.wind_layer_id, LayerKind::Wind, "wind", "WIND"); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  if (auto ok = expect_kind(store, args.plume_layer_id, LayerKind::Plumes, "plume", "PLUMES", &in.plume_layer_name);
      !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  // Only what the run reads: positions, values and times.
  auto rows = from_store(read_sensor_layer_columns(store, args.source_layer_id, {.ts_ms = true, .value = true}));
  if (!rows) return std::unexpected(std::move(rows.error()));
  in.rows = std::move(*rows);
  // A reading with no place on the ground has no plane to cross; one at
  // infinity would stretch the planes beyond any bound.
  in.rows.drop_unplaced_rows();
  auto wind = from_store(store.read_wind_samples(args.wind_layer_id));
  if (!wind) return std::unexpected(std::move(wind.error()));
  in.wind = std::move(*wind);
  auto plumes = from_store(store.read_plumes_indexed(args.plume_layer_id));
  if (!plumes) return std::unexpected(std::move(plumes.error()));
  if (plumes->empty()) return std::unexpected(plume_refusal("layer has no polygon yet — draw one on the map first"));
  for (PlumeRecord& record : *plumes) {
    // The ring must be decoded before the record is moved into the list, because the move takes
    // the geometry bytes with it.
    std::optional<Ring> ring = outer_ring_of(record.row.geom_wkb);
    in.shapes.push_back({std::move(record), std::move(ring)});
  }
  return in;
}

struct MeanWind {
  double speed_ms = 0.0;
  double direction_deg = 0.0;
};

// The samples inside the sensor rows' time window (both ends included), or
// all of them when no row is timed or no timed sample falls inside.
std::expected<MeanWind, AppError> mean_wind(const SensorLayerColumns& rows,
                                            const std::vector<WindSampleRecord>& samples) {
  // Both bounds are set by the first timed row, so testing t_min alone is enough below. Untimed
  // rows do not affect the window.
  std::optional<std::int64_t> t_min, t_max;
  for (const std::optional<std::int64_t>& ts_ms : rows.ts_ms) {
    if (!ts_ms) continue;
    t_min = t_min ? std::min(*t_min, *ts_ms) : *ts_ms;
    t_max = t_max ? std::max(*t_max, *ts_ms) : *ts_ms;
  }
  std::vector<const WindSampleRecord*> selected;
  if (t_min) {
    for (const WindSampleRecord& sample : samples) {
      if (sample.ts_ms && *t_min <= *sample.ts_ms && *sample.ts_ms <= *t_max) selected.push_back(&sample);
    }
  }
  // Falling back to all samples also brings in the untimed ones, which the window test leaves out.
  if (selected.empty()) {
    for (const WindSampleRecord& sample : samples) selected.push_back(&sample);
  }
  // Directions are averaged as unit vectors because degrees wrap at north. For 350 and 20, the
  // sines sum to about 0.168 and the cosines to about 1.924, which gives 5 degrees; a plain
  // average would give 185.
  double speed_sum = 0.0;
  double s = 0.0, c = 0.0;
  bool any_direction = false;
  for (const WindSampleRecord* sample : selected) {
    speed_sum += sample->speed_ms;
    // A sample without a finite direction still counts towards the mean speed, since its speed was
    // added above and the divisor is the number of selected samples.
    if (!std::isfinite(sample->direction_deg)) continue;
    s += std::sin(sample->direction_deg * kRadiansPerDegree);
    c += std::cos(sample->direction_deg * kRadiansPerDegree);
    any_direction = true;
  }
  // This also covers an empty selection, so the division below has at least one sample.
  if (!any_direction) return std::unexpected(plume_refusal(kNoWind));
  // atan2 gives -180 to 180; adding 360 and taking the remainder maps -90 to 270 and leaves 90 at
  // 90.
  return MeanWind{speed_sum / static_cast<double>(selected.size()),
                  std::fmod(std::atan2(s, c) * kDegreesPerRadian + 360.0, 360.0)};
}

FluxPlaneSettings plume_settings(const std::optional<PlumeOverrides>& overrides) {
  const PlumeOverrides given = overrides.value_or(PlumeOverrides{});
  // The values are matched to FluxPlaneSettings by position, so their order must follow its field
  // order. Each default applies on its own: overriding the plane count leaves the other six as
  // they are.
  return {given.n_planes.value_or(10),
          given.buffer_m.value_or(15.0),
          given.bin_width_m.value_or(1.0),
          given.background_quantile.value_or(0.05),
          given.min_wind_speed_ms.value_or(0.5),
          given.min_samples.value_or(5),
          given.min_mean_angle_deg.value_or(10.0)};
}

// What no bounded computation can hold: refused before any shape is built.
std::expected<void, AppError> check_plane_bounds(const FluxPlaneSettings& settings) {
  if (settings.n_planes > kMaxFluxPlanes) {
    return std::unexpected(plume_refusal("nPlanes must be at most " + std::to_string(kMaxFluxPlanes) + " (got " +
                                         std::to_string(settings.n_planes) + ")"));
  }
  return {};
}

// Estimates the bins as plane count times ring diagonal divided by bin width, for each shape that
// has a ring. With 10 planes, a 500 m diagonal and 1 m bins that is 5000. One shape over the limit
// refuses the whole run, not just that shape.
std::expected<void, AppError> check_bin_bounds(const FluxPlaneSettings& settings, const LocalPlane& plane,
                                               const std::vector<PlumeShape>& shapes) {
  // A negative or NaN width fails this test and is not judged here. Zero does go on to the
  // estimate.
  if (!(settings.bin_width_m >= 0.0)) return {};
  // A count of zero is treated as one plane, so the diagonal is still checked.
  const double count = std::max<std::uint32_t>(settings.n_planes, 1);
  for (const PlumeShape& shape : shapes) {
    if (!shape.outer_ring) continue;
    const double diagonal = flux_ring_diagonal_m(plane, *shape.outer_ring);
    // The width is multiplied onto the limit instead of dividing by it, so a zero width needs no
    // special case: any positive diagonal then exceeds the limit. A diagonal that is not finite is
    // refused explicitly, as a comparison with NaN would let it through.
    if (!std::isfinite(diagonal) || count * diagonal > settings.bin_width_m * kMaxFluxBins) {
      return std::unexpected(plume_refusal(
          std::to_string(static_cast<std::uint32_t>(count)) + " plane(s) of binWidthM " +
          json::plain_number(settings.bin_width_m) + " m would need more than 100000000 bins on shape " +
          std::to_string(shape.record.idx)));
    }
  }
  return {};
}

// The entry is what the caller gets back; the planes are written to the store and do not appear in
// the result.
struct ShapeOutcome {
  PlumeShapeQ entry;
  std::vector<PlumePlaneRecord> planes;
};

// The rates stay absent and the plane list empty, so storing such an outcome passes no flow rate
// and replaces the shape's planes with nothing.
ShapeOutcome failed_shape(const PlumeShape& shape, std::string error) {
  ShapeOutcome out;
  out.entry.idx = shape.record.idx;
  out.entry.name = shape.record.row.name;
  out.entry.error = std::move(error);
  return out;
}

ShapeOutcome evaluate_shape(const PlumeShape& shape, const FluxSamples& samples, const NearestSample& search,
                            const MeanWind& wind, const FluxPlaneSettings& settings) {
  if (!shape.outer_ring) return failed_shape(shape, kNoOuterRing);
  auto result = build_flux_planes(samples, search, *shape.outer_ring, wind.direction_deg, wind.speed_ms, settings);
  if (!result) return failed_shape(shape, result.error().display());
  ShapeOutcome out;
  PlumeShapeQ& entry = out.entry;
  entry.idx = shape.record.idx;
  entry.name = shape.record.row.name;
  entry.n_planes_total = result->n_planes_total;
  entry.n_planes_with_signal = result->n_planes_with_signal;
  entry.background_ppm_m = result->background_ppm_m;
  entry.polygon_downwind_extent_m = result->polygon_downwind_extent_m;
  // Without any plane with signal the five rates stay absent, though the plane counts, background
  // and extent are still reported. This is not an error.
  if (result->n_planes_with_signal > 0) {
    entry.q_kg_per_hour = result->q_kg_per_hour;
    entry.mean_q_kg_per_hour = result->mean_q_kg_per_hour;
    entry.min_q_kg_per_hour = result->min_q_kg_per_hour;
    entry.max_q_kg_per_hour = result->max_q_kg_per_hour;
    entry.spread_pct = result->spread_pct;
  }
  // One record is made per chord, not per plane. A plane that crosses a concave outline in two
  // pieces gives two records carrying the same rate, so adding up the records would count that
  // plane twice.
  for (const FluxPlane& plane : result->planes) {
    for (const FluxChord& chord : plane.chords) {
      out.planes.push_back({shape.record.idx, plane.q_kg_per_hour, plane.with_signal, encode_wkb_line_string(chord)});
    }
  }
  return out;
}

// Testing the first rate is enough because evaluate_shape sets all five together; setting one
// without the others would break the dereferences here.
std::optional<PlumeFlowRate> flow_rate_of(const PlumeShapeQ& entry) {
  if (!entry.q_kg_per_hour) return std::nullopt;
  return PlumeFlowRate{*entry.q_kg_per_hour, *entry.mean_q_kg_per_hour, *entry.min_q_kg_per_hour,
                       *entry.max_q_kg_per_hour, *entry.spread_pct};
}

// Shape by shape, each write committing on its own. A shape whose outline
// differs from the one read keeps what its edit left; one that is gone ends
// the run with the store's error.
std::expected<void, AppError> store_outcomes(const ProjectStore& store, LayerId layer,
                                             const std::vector<PlumeShape>& shapes,
                                             std::vector<ShapeOutcome>& outcomes) {
  // The shapes are read again because they may have been edited while the computation ran without
  // the lock.
  auto now = from_store(store.read_plumes_indexed(layer));
  if (!now) return std::unexpected(std::move(now.error()));
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    const PlumeShape& shape = shapes[i];
    // The lookup goes by idx rather than by position, since the list may have changed length since
    // the first read.
    const auto current = std::ranges::find(*now, shape.record.idx, &PlumeRecord::idx);
    if (current != now->end() && current->row.geom_wkb != shape.record.row.geom_wkb) {
      // Overwriting the outcome in place makes the caller report the change as this shape's error,
      // in place of rates computed for the old outline.
      outcomes[i] = failed_shape(shape, kShapeChanged);
      continue;
    }
    const PlumeShapeQ& entry = outcomes[i].entry;
    // An error here or below stops the loop, leaving the shapes already handled with their new
    // results stored.
    if (auto set = store.set_plume_flow_rate(layer, entry.idx, flow_rate_of(entry)); !set) {
      return std::unexpected(app_error_from_storage(std::move(set.error())));
    }
    if (auto replaced = store.replace_plume_planes(layer, entry.idx, outcomes[i].planes); !replaced) {
      return std::unexpected(app_error_from_storage(std::move(replaced.error())));
    }
  }
  return {};
}

}  // namespace

std::expected<PlumeQResult, AppError> run_plume_q(AppState& state, const PlumeQRunArgs& args) {
  auto in = read_plume_inputs(state, args);
  if (!in) return std::unexpected(std::move(in.error()));
  // Unplaced rows were dropped during the read, so a layer whose readings all lack a usable
  // position is refused here too.
  if (in->rows.empty()) return std::unexpected(plume_refusal("source SENSOR layer has no rows"));
  if (in->wind.empty()) return std::unexpected(plume_refusal(kNoWind));
  auto wind = mean_wind(in->rows, in->wind);
  if (!wind) return std::unexpected(std::move(wind.error()));
  const FluxPlaneSettings settings = plume_settings(args.overrides);
  if (auto bounded = check_plane_bounds(settings); !bounded) return std::unexpected(std::move(bounded.error()));
  // The readings, their background and the search serve every shape.
  const FluxSamples samples = FluxSamples::from_rows(in->rows, settings.background_quantile);
  // This check has to follow the building of the samples, whose local plane is used to measure the
  // rings.
  if (auto bounded = check_bin_bounds(settings, samples.plane, in->shapes); !bounded) {
    return std::unexpected(std::move(bounded.error()));
  }
  const SampleGrid grid(samples);
  std::vector<ShapeOutcome> outcomes;
  outcomes.reserve(in->shapes.size());
  for (const PlumeShape& shape : in->shapes) outcomes.push_back(evaluate_shape(shape, samples, grid, *wind, settings));

  // The stamp from the read phase ties this write to the project that was read.
  auto project = begin_write_phase(state, kPlume, in->stamp);
  if (!project) return std::unexpected(std::move(project.error()));
  if (auto stored = store_outcomes(project->store(), args.plume_layer_id, in->shapes, outcomes); !stored) {
    return std::unexpected(std::move(stored.error()));
  }
  PlumeQResult result{args.plume_layer_id, std::move(in->plume_layer_name), wind->speed_ms, wind->direction_deg, {}};
  // The entries are moved out after storing, because store_outcomes both reads them and may
  // replace them.
  for (ShapeOutcome& outcome : outcomes) result.shapes.push_back(std::move(outcome.entry));
  return result;
}

}  // namespace korv

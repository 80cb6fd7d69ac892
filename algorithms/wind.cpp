/*
 * Estimates wind from a multirotor-style tilt log: rows are averaged per whole second, and sliding
 * windows of those seconds are solved for one wind vector each. Positions become smoothed ground
 * velocities, attitudes become horizontal tilt axes, and a least-squares fit over a window finds
 * the wind that explains the velocity across those axes. The seconds must be in ascending time
 * order before the window solver sees them, which the aggregation guarantees for rows in any
 * order. The resulting windows can then be counted into a wind rose by direction and speed. The
 * overloads taking records or columns only convert their input and pass it on.
 */
#include "algorithms/wind.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <unordered_set>

#include "core/saturating_cast.hpp"

namespace korv {
namespace {

constexpr double kDegToRad = 0.017453292519943295;
constexpr double kRadToDeg = 57.29577951308232;
constexpr double kEarthRadiusM = 6371000.0;

using Wide = __int128;

// The 128-bit argument lets callers multiply or add 64-bit timestamps first and clamp once at the
// end, instead of overflowing on the way.
std::int64_t saturate_to_i64(Wide value) {
  constexpr Wide kMax = std::numeric_limits<std::int64_t>::max();
  constexpr Wide kMin = std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(std::clamp(value, kMin, kMax));
}

// Altitude is deliberately not tested here: a row without one still counts towards position and
// attitude, and SecondSums averages altitude over its own count.
bool usable(const SensorLayerColumns& rows, std::size_t row) {
  return rows.ts_ms[row] && std::isfinite(rows.pitch[row]) && std::isfinite(rows.roll[row]) &&
         std::isfinite(rows.heading[row]) && std::isfinite(rows.lat[row]) && std::isfinite(rows.lon[row]);
}

// Floor division: ts -1 is in second -1.
std::int64_t second_of(std::int64_t ts_ms) {
  // Integer division truncates toward zero, so without the correction second 0 would also take
  // -999 to -1 ms. With it -1000 gives -1 and -1001 gives -2.
  std::int64_t second = ts_ms / 1000;
  if (ts_ms % 1000 < 0) --second;
  return second;
}

// Rounded half away from zero, saturated, at least 1 (NaN gives 1).
std::uint64_t sample_count(double seconds) {
  // The minimum of 1 matters to the window loop: a step of 0 would never advance it, and a length
  // of 0 would leave a window without a last second. For example 0.4 s rounds to 0 and becomes 1.
  return std::max<std::uint64_t>(saturating_u64(std::round(seconds)), 1);
}

struct SecondSums {
  double lat = 0.0;
  double lon = 0.0;
  double pitch = 0.0;
  double roll = 0.0;
  double sin_heading = 0.0;
  double cos_heading = 0.0;
  double altitude = 0.0;
  std::uint64_t rows = 0;
  std::uint64_t altitudes = 0;

  void add(const SensorLayerColumns& columns, std::size_t row) {
    lat += columns.lat[row];
    lon += columns.lon[row];
    pitch += columns.pitch[row];
    roll += columns.roll[row];
    // Headings are summed as unit vectors because plain averaging fails at the wrap: 350 and 10
    // degrees must give 0, not 180.
    const double heading = columns.heading[row] * kDegToRad;
    sin_heading += std::sin(heading);
    cos_heading += std::cos(heading);
    ++rows;
    if (std::isfinite(columns.altitude[row])) {
      altitude += columns.altitude[row];
      ++altitudes;
    }
  }

  // Needs at least one added row, since the sums are divided by the row count. The timestamp is
  // the middle of the second, so second -1 gives -500 ms. Without any finite altitude the mean is
  // NaN, which tilt_terms later rejects. The heading comes back in -180 to 180 degrees.
  WindSecond finish(std::int64_t second) const {
    const double count = static_cast<double>(rows);
    return WindSecond{
        saturate_to_i64(static_cast<Wide>(second) * 1000 + 500),
        lat / count,
        lon / count,
        altitudes == 0 ? std::numeric_limits<double>::quiet_NaN()
                       : altitude / static_cast<double>(altitudes),
        pitch / count,
        roll / count,
        std::atan2(sin_heading, cos_heading) * kRadToDeg,
    };
  }
};

// What one second contributes to a window.
struct SecondTerms {
  // Only valid seconds enter a window's sums. The pair d_east, d_north is the unit horizontal
  // direction opposite to T, and z is the ground velocity's component across it.
  bool valid = false;
  double d_east = 0.0;
  double d_north = 0.0;
  double z = 0.0;
  double cos_heading = 0.0;
  double sin_heading = 0.0;
};

// The unit tilt axis, the tilt angle and |T| of one second.
SecondTerms tilt_terms(const WindSecond& second, double v_east, double v_north,
                       const WindSolverConfig& config) {
  const double p = second.pitch_deg * kDegToRad;
  const double r = second.roll_deg * kDegToRad;
  const double h = second.heading_deg * kDegToRad;
  const double t_north = std::sin(p) * std::cos(h) + std::sin(r) * std::sin(h);
  const double t_east = std::sin(p) * std::sin(h) - std::sin(r) * std::cos(h);
  const double t_length = std::sqrt(t_north * t_north + t_east * t_east);
  SecondTerms terms;
  // An almost level attitude has no usable direction, so the axis stays zero rather than being
  // divided by a tiny length. Such a second is also invalid, because validity asks for a length
  // above 0.001. Pitch -10 with roll 0 and heading 0 gives T north -0.17, hence an axis pointing
  // due north.
  if (t_length > 1e-6) {
    terms.d_east = -t_east / t_length;
    terms.d_north = -t_north / t_length;
  }
  // This is the angle between the airframe's vertical and the true vertical: pitch 10 with roll 0
  // gives 10 degrees. The clamp keeps the argument inside the domain of acos.
  const double tilt_deg = std::acos(std::clamp(std::cos(p) * std::cos(r), -1.0, 1.0)) * kRadToDeg;
  const double ground_speed = std::sqrt(v_east * v_east + v_north * v_north);
  // All limits are strict, and a NaN speed or tilt fails its comparison, so it makes the second
  // invalid.
  terms.valid = std::isfinite(second.altitude_m) && second.altitude_m > config.min_altitude_m &&
                ground_speed > config.min_ground_speed_ms && tilt_deg > config.min_tilt_deg &&
                t_length > 0.001;
  // Motion through the air is taken to run along the tilt axis, so its cross product with that
  // axis vanishes and only the wind's part of the ground velocity remains: z = w_east * d_north -
  // w_north * d_east. The unknown airspeed thus drops out of the fit.
  terms.z = v_east * terms.d_north - v_north * terms.d_east;
  terms.cos_heading = std::cos(h);
  terms.sin_heading = std::sin(h);
  return terms;
}

// The median of this rule: the middle value, or the mean of the two middle
// values for an even count.
double window_median(double lower_middle, double upper_middle, std::size_t count) {
  return count % 2 == 1 ? upper_middle : (lower_middle + upper_middle) / 2.0;
}

// The sorted order of one series of valid seconds, with a Fenwick tree over
// the ranks of those inside the window, so each window's median costs a few
// steps instead of a sort. Ties keep index order, as a stable sort does; the
// values are never NaN (means of finite values).
class SlidingMedian {
 public:
  // Items are named by their index in `values`; rank_ maps each to its sorted position and sorted_
  // maps that position back to a value. The tree starts empty, with one spare node because its
  // indexes begin at 1.
  explicit SlidingMedian(std::vector<double> values) : rank_(values.size()), tree_(values.size() + 1) {
    std::vector<std::size_t> order(values.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::ranges::stable_sort(order, [&values](std::size_t a, std::size_t b) { return values[a] < values[b]; });
    sorted_.reserve(values.size());
    for (std::size_t position = 0; position < order.size(); ++position) {
      rank_[order[position]] = position;
      sorted_.push_back(values[order[position]]);
    }
    while (top_bit_ * 2 <= values.size()) top_bit_ *= 2;
  }

  // An item must be added once before it is removed; otherwise the counts in the tree no longer
  // match the window and kth returns wrong ranks.
  void add(std::size_t item) { update(rank_[item], +1); }
  void remove(std::size_t item) { update(rank_[item], -1); }

  // `count` must be the number of items now present, and at least 1. For 5 items the median is the
  // one at k = 2; for 4 it is the mean of those at k = 1 and k = 2.
  double median(std::size_t count) const {
    const double upper = sorted_[kth(count / 2)];
    const double lower = count % 2 == 1 ? upper : sorted_[kth(count / 2 - 1)];
    return window_median(lower, upper, count);
  }

 private:
  void update(std::size_t rank, std::int64_t delta) {
    // The expression node & (~node + 1) isolates the lowest set bit, which is the step to the next
    // node whose range covers this rank.
    for (std::size_t node = rank + 1; node < tree_.size(); node += node & (~node + 1)) tree_[node] += delta;
  }

  // The rank of the k-th (from 0) item present.
  std::size_t kth(std::size_t k) const {
    std::size_t node = 0;
    std::int64_t remaining = static_cast<std::int64_t>(k);
    // Descends by halving strides, skipping each range that holds no more than `remaining` items.
    // With ranks 1 and 3 present out of four and k = 1, the stride of 4 is refused (2 items), 2 is
    // taken (1 item, remaining 0), then 1 is taken (0 items), giving rank 3.
    for (std::size_t bit = top_bit_; bit > 0; bit /= 2) {
      const std::size_t next = node + bit;
      if (next < tree_.size() && tree_[next] <= remaining) {
        node = next;
        remaining -= tree_[next];
      }
    }
    return node;  // the tree is 1-based: node + 1 is the item, rank node
  }

  std::vector<std::size_t> rank_;
  std::vector<double> sorted_;
  std::vector<std::int64_t> tree_;
  // The largest power of two not above the number of values, the first stride of kth; it stays 1
  // when there are no values.
  std::size_t top_bit_ = 1;
};

// One window's estimate over its valid seconds [first, last) of `valid`.
struct WindowSolve {
  // These are references, so the solver must not outlive the vectors and the configuration it was
  // built from.
  const std::vector<SecondTerms>& terms;
  const std::vector<std::size_t>& valid;
  const WindSolverConfig& config;

  struct Vector {
    double east = 0.0;
    double north = 0.0;
    double diversity = 0.0;
  };

  // Fits the two wind components by least squares on z. The result is empty with fewer than two
  // seconds, too little spread of heading, or axes so nearly parallel that the system has no
  // stable solution.
  std::optional<Vector> operator()(std::size_t first, std::size_t last) const {
    const std::size_t count = last - first;
    if (count < 2) return std::nullopt;
    double cos_sum = 0.0, sin_sum = 0.0;
    double sxx = 0.0, syy = 0.0, sxy = 0.0, szx = 0.0, szy = 0.0;
    for (std::size_t k = first; k < last; ++k) {
      const SecondTerms& t = terms[valid[k]];
      cos_sum += t.cos_heading;
      sin_sum += t.sin_heading;
      sxx += t.d_east * t.d_east;
      syy += t.d_north * t.d_north;
      sxy += t.d_east * t.d_north;
      szx += t.z * t.d_east;
      szy += t.z * t.d_north;
    }
    const double m = static_cast<double>(count);
    const double c_mean = cos_sum / m;
    const double s_mean = sin_sum / m;
    // One minus the length of the mean heading vector: 0 when all headings agree, 1 when they
    // cancel out. Headings 0 and 90 give a mean length of 0.707 and so a diversity of 0.293.
    const double diversity = 1.0 - std::sqrt(c_mean * c_mean + s_mean * s_mean);
    // Written as a negated comparison so that a NaN diversity is refused too.
    if (!(diversity >= config.heading_diversity_gate)) return std::nullopt;
    const double determinant = sxx * syy - sxy * sxy;
    if (std::fabs(determinant) < 1e-12) return std::nullopt;
    // The solution of the normal equations by Cramer's rule. Take a wind of 5 east and 2 north: an
    // axis due north gives z = 5, one due east gives z = -2. Then sxx = syy = 1, sxy = 0, szx =
    // -2, szy = 5, and the result is 5 and 2.
    return Vector{(sxx * szy - szx * sxy) / determinant, (sxy * szy - syy * szx) / determinant,
                  diversity};
  }
};

// The bearing the wind blows from, clockwise from north, hence the negated components: a wind
// moving due east gives -90, which becomes 270.
double direction_from(double w_east, double w_north) {
  double direction = std::fmod(std::atan2(-w_east, -w_north) * kRadToDeg + 360.0, 360.0);
  if (direction < 0.0) direction += 360.0;
  return direction;
}

}  // namespace

std::vector<WindSecond> aggregate_wind_seconds(std::span<const SensorPointRecord> rows) {
  return aggregate_wind_seconds(SensorLayerColumns::from_records(rows));
}

namespace {

// The usable rows' (second, row) pairs, each second's rows in row order,
// through `visit`: the rows as they come where their seconds never go back,
// as logs usually arrive, else sorted.
template <class Visit>
void visit_by_second(const SensorLayerColumns& rows, const Visit& visit) {
  // A first pass only checks order, stopping at the first second that goes back, so that ordered
  // logs need neither the key list nor the sort. Equal neighbouring seconds count as ordered.
  bool in_order = true;
  std::optional<std::int64_t> last;
  for (std::size_t index = 0; index < rows.size() && in_order; ++index) {
    if (!usable(rows, index)) continue;
    const std::int64_t second = second_of(*rows.ts_ms[index]);
    in_order = !last || *last <= second;
    last = second;
  }
  if (in_order) {
    for (std::size_t index = 0; index < rows.size(); ++index) {
      if (usable(rows, index)) visit(second_of(*rows.ts_ms[index]), index);
    }
    return;
  }
  // A stable sort by second keeps each second's rows in row order.
  std::vector<std::pair<std::int64_t, std::size_t>> keyed;
  keyed.reserve(rows.size());
  for (std::size_t index = 0; index < rows.size(); ++index) {
    if (usable(rows, index)) keyed.emplace_back(second_of(*rows.ts_ms[index]), index);
  }
  std::ranges::stable_sort(keyed, [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [second, index] : keyed) visit(second, index);
}

}  // namespace

std::vector<WindSecond> aggregate_wind_seconds(const SensorLayerColumns& rows) {
  // The sums are added in row order within each second, as an ordered map
  // would add them.
  std::vector<WindSecond> seconds;
  std::optional<std::int64_t> current;
  SecondSums sums;
  visit_by_second(rows, [&](std::int64_t second, std::size_t index) {
    // A change of second closes the previous one. This relies on visit_by_second delivering all
    // rows of a second together; otherwise one second would be emitted several times. Seconds
    // without usable rows are left out, not filled in.
    if (current && *current != second) {
      seconds.push_back(sums.finish(*current));
      sums = SecondSums{};
    }
    current = second;
    sums.add(rows, index);
  });
  // No later row closes the last second, so it is finished here; `current` is empty only when no
  // row was usable.
  if (current) seconds.push_back(sums.finish(*current));
  return seconds;
}

std::uint64_t extract_wind_samples(std::span<const SensorPointRecord> rows) {
  return extract_wind_samples(SensorLayerColumns::from_records(rows));
}

// Counts distinct seconds having a usable row, which equals the number of seconds
// aggregate_wind_seconds would return. The set makes row order irrelevant.
std::uint64_t extract_wind_samples(const SensorLayerColumns& rows) {
  std::unordered_set<std::int64_t> seconds;
  for (std::size_t row = 0; row < rows.size(); ++row) {
    if (usable(rows, row)) seconds.insert(second_of(*rows.ts_ms[row]));
  }
  return seconds.size();
}

// A centred mean that shrinks at the ends instead of padding: for 1, 2, 3, 4, 10 the first output
// averages three values to 2, the second four values to 2.5, and the third all five to 4.
std::vector<double> moving_average5(std::span<const double> values) {
  const std::size_t n = values.size();
  std::vector<double> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t first = i < 2 ? 0 : i - 2;
    const std::size_t last = std::min(n - 1, i + 2);
    double sum = 0.0;
    for (std::size_t k = first; k <= last; ++k) sum += values[k];
    out[i] = sum / static_cast<double>(last - first + 1);
  }
  return out;
}

// Central differences inside and one-sided ones at both ends. Dividing by actual time differences
// keeps the rate right across missing seconds, but neighbouring times must differ. Fewer than two
// values give zeros.
std::vector<double> time_derivative(std::span<const double> values, std::span<const double> times) {
  const std::size_t n = values.size();
  std::vector<double> out(n);
  if (n < 2) return out;
  out[0] = (values[1] - values[0]) / (times[1] - times[0]);
  out[n - 1] = (values[n - 1] - values[n - 2]) / (times[n - 1] - times[n - 2]);
  for (std::size_t i = 1; i + 1 < n; ++i) out[i] = (values[i + 1] - values[i - 1]) / (times[i + 1] - times[i - 1]);
  return out;
}

std::vector<WindWindow> solve_wind_windows(std::span<const SensorPointRecord> rows,
                                           const WindSolverConfig& config) {
  return solve_wind_windows(SensorLayerColumns::from_records(rows), config);
}

std::vector<WindWindow> solve_wind_windows(const SensorLayerColumns& rows, const WindSolverConfig& config) {
  return solve_wind_windows(aggregate_wind_seconds(rows), config);
}

// Window length and step count entries of `seconds`, not elapsed time, so a window across a gap in
// the log spans more time than configured.
std::vector<WindWindow> solve_wind_windows(std::span<const WindSecond> seconds, const WindSolverConfig& config) {
  const std::size_t n = seconds.size();
  const std::uint64_t len = sample_count(config.window_length_s);
  const std::uint64_t step = sample_count(config.window_step_s);
  if (n < 2 || n < len) return {};

  // The local plane on the sphere, from the earliest second.
  double lat_sum = 0.0;
  for (const WindSecond& second : seconds) lat_sum += second.lat;
  // A degree of longitude shrinks with the cosine of latitude; one scale from the mean latitude
  // serves the whole flight. At 60 degrees, 0.001 degrees of longitude is about 55.6 m, against
  // 111.2 m for latitude.
  const double east_scale = kDegToRad * kEarthRadiusM * std::cos(lat_sum / static_cast<double>(n) * kDegToRad);
  std::vector<double> east(n), north(n), times(n);
  for (std::size_t i = 0; i < n; ++i) {
    east[i] = (seconds[i].lon - seconds[0].lon) * east_scale;
    north[i] = (seconds[i].lat - seconds[0].lat) * kDegToRad * kEarthRadiusM;
    times[i] = static_cast<double>(seconds[i].ts_ms) / 1000.0;
  }
  // Positions are smoothed before differencing, which would otherwise amplify their noise. Every
  // second takes part, since validity itself depends on the speed found here.
  const std::vector<double> v_east = time_derivative(moving_average5(east), times);
  const std::vector<double> v_north = time_derivative(moving_average5(north), times);

  std::vector<SecondTerms> terms(n);
  std::vector<std::size_t> valid;
  std::vector<double> valid_lat, valid_lon;
  for (std::size_t i = 0; i < n; ++i) {
    terms[i] = tilt_terms(seconds[i], v_east[i], v_north[i], config);
    if (!terms[i].valid) continue;
    // The three lists grow together, so a position in `valid` is also the item number in both
    // medians.
    valid.push_back(i);
    valid_lat.push_back(seconds[i].lat);
    valid_lon.push_back(seconds[i].lon);
  }
  SlidingMedian lat_median(std::move(valid_lat));
  SlidingMedian lon_median(std::move(valid_lon));
  const WindowSolve solve{terms, valid, config};

  std::vector<WindWindow> windows;
  std::size_t first = 0;  // the window's valid seconds are valid[first, last)
  std::size_t last = 0;
  for (std::uint64_t start = 0; len <= n - start;) {
    const std::uint64_t end = start + len;
    // Drops seconds that now lie before the window. Where the step exceeds the length, some were
    // never added, and the test against `last` keeps them from being removed.
    for (; first < valid.size() && valid[first] < start; ++first) {
      if (first < last) {
        lat_median.remove(first);
        lon_median.remove(first);
      }
    }
    // If `first` has overtaken `last`, adding must resume at `first`, or seconds before the window
    // would enter the medians.
    last = std::max(last, first);
    for (; last < valid.size() && valid[last] < end; ++last) {
      lat_median.add(last);
      lon_median.add(last);
    }
    // A refused window is skipped, but the medians have already moved on, so the next window
    // starts from a consistent state. A solved one has at least two seconds, as the medians need.
    if (const auto wind = solve(first, last)) {
      const std::size_t count = last - first;
      const Wide middle = (static_cast<Wide>(seconds[start].ts_ms) + seconds[end - 1].ts_ms) / 2;
      windows.push_back(WindWindow{
          lat_median.median(count), lon_median.median(count), saturate_to_i64(middle),
          direction_from(wind->east, wind->north),
          std::sqrt(wind->east * wind->east + wind->north * wind->north) * config.wind_speed_correction,
          wind->diversity, saturating_u32(static_cast<double>(count))});
    }
    // Compared before adding, so a huge step can neither overflow `start` nor carry it past n,
    // where n - start would wrap.
    if (step > n - start) break;
    start += step;
  }
  return windows;
}

std::optional<WindRose> build_wind_rose(std::span<const WindWindow> windows,
                                        std::uint32_t sectors,
                                        std::span<const double> speed_bin_edges) {
  if (windows.empty() || sectors == 0) return std::nullopt;
  const double width = 360.0 / static_cast<double>(sectors);
  WindRose rose;
  rose.sectors = sectors;
  rose.speed_bin_edges.assign(speed_bin_edges.begin(), speed_bin_edges.end());
  rose.counts.assign(sectors, std::vector<std::uint32_t>(speed_bin_edges.size() + 1, 0));
  for (const WindWindow& window : windows) {
    double direction = std::fmod(window.direction_deg, 360.0);
    if (direction < 0.0) direction += 360.0;
    // Sectors are centred on their bearings, so half a width is added first and the modulo brings
    // the top back to north. With 8 sectors, 350 gives (350 + 22.5) / 45 = 8.28, then 8, then
    // sector 0.
    const std::uint64_t sector = saturating_u64(std::floor((direction + width / 2.0) / width)) % sectors;
    // Edges are expected in ascending order, and a speed equal to an edge belongs to the bin
    // above: 4.0 with edges 2, 4, 6 lands in bin 2. Speeds at or beyond the last edge, and NaN,
    // take the extra last bin.
    std::size_t bin = 0;
    while (bin < speed_bin_edges.size() && !(speed_bin_edges[bin] > window.speed_ms)) ++bin;
    ++rose.counts[sector][bin];
    ++rose.total;
  }
  for (const std::vector<std::uint32_t>& sector : rose.counts) {
    std::uint64_t sum = 0;
    for (const std::uint32_t count : sector) sum += count;
    // A sector's share of all windows over its speed bins; the total is not zero because empty
    // input returned earlier.
    rose.sector_pct.push_back(static_cast<double>(sum) / static_cast<double>(rose.total) * 100.0);
  }
  return rose;
}

std::optional<std::pair<WindRose, double>> estimate_wind_with_rose(
    std::span<const SensorPointRecord> rows, const WindSolverConfig& parameters) {
  return estimate_wind_with_rose(SensorLayerColumns::from_records(rows), parameters);
}

std::optional<std::pair<WindRose, double>> estimate_wind_with_rose(const SensorLayerColumns& rows,
                                                                   const WindSolverConfig& parameters) {
  return estimate_wind_with_rose(aggregate_wind_seconds(rows), parameters);
}

std::optional<std::pair<WindRose, double>> estimate_wind_with_rose(std::span<const WindSecond> seconds,
                                                                   const WindSolverConfig& parameters) {
  const std::vector<WindWindow> windows = solve_wind_windows(seconds, parameters);
  // Fewer than four solved windows give no estimate at all, rather than a rose built on a handful
  // of counts.
  if (windows.size() < 4) return std::nullopt;
  constexpr double kSpeedEdges[] = {2.0, 4.0, 6.0};
  auto rose = build_wind_rose(windows, 8, kSpeedEdges);
  if (!rose) return std::nullopt;
  double speed_sum = 0.0;
  // The plain mean of the windows' speeds, which already include the configured correction;
  // directions play no part, so opposing winds do not cancel.
  for (const WindWindow& window : windows) speed_sum += window.speed_ms;
  return std::pair{std::move(*rose), speed_sum / static_cast<double>(windows.size())};
}

}  // namespace korv

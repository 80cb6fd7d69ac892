#include "algorithms/leak/dbscan.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "core/saturating_cast.hpp"

namespace korv {
namespace {

constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

// Open-addressing map from a pair of 64-bit keys to a dense number given in
// the order the pairs are first seen. Only looked up, never iterated.
class PairNumbers {
 public:
  explicit PairNumbers(std::size_t expected) {
    std::size_t capacity = 16;
    while (capacity < expected * 2) capacity *= 2;
    slots_.assign(capacity, Slot{});
    mask_ = capacity - 1;
  }

  // The pair's number, a new one (`count()` before the call) when unseen.
  std::uint32_t number(std::uint64_t a, std::uint64_t b) {
    if ((static_cast<std::size_t>(count_) + 1) * 2 > slots_.size()) grow();
    for (std::size_t at = hash(a, b) & mask_;; at = (at + 1) & mask_) {
      Slot& slot = slots_[at];
      if (slot.number == kNone) {
        slot = {a, b, count_};
        return count_++;
      }
      if (slot.a == a && slot.b == b) return slot.number;
    }
  }

  std::uint32_t find(std::uint64_t a, std::uint64_t b) const {
    for (std::size_t at = hash(a, b) & mask_;; at = (at + 1) & mask_) {
      const Slot& slot = slots_[at];
      if (slot.number == kNone) return kNone;
      if (slot.a == a && slot.b == b) return slot.number;
    }
  }

  std::uint32_t count() const { return count_; }

 private:
  struct Slot {
    std::uint64_t a = 0;
    std::uint64_t b = 0;
    std::uint32_t number = kNone;
  };

  void grow() {
    std::vector<Slot> old(slots_.size() * 2, Slot{});
    old.swap(slots_);
    mask_ = slots_.size() - 1;
    for (const Slot& slot : old) {
      if (slot.number == kNone) continue;
      std::size_t at = hash(slot.a, slot.b) & mask_;
      while (slots_[at].number != kNone) at = (at + 1) & mask_;
      slots_[at] = slot;
    }
  }

  static std::size_t hash(std::uint64_t a, std::uint64_t b) {
    std::uint64_t h = a * 0x9E3779B97F4A7C15ull ^ (b + 0x632BE59BD9B4E019ull);
    h ^= h >> 32;
    h *= 0xD6E8FEB86659FD93ull;
    h ^= h >> 32;
    return static_cast<std::size_t>(h);
  }

  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
  std::uint32_t count_ = 0;
};

bool finite(const PlanePoint& p) { return std::isfinite(p.x) && std::isfinite(p.y); }

// eps 0: a neighbourhood is the set of points at one position, so each
// position is a cluster of its own when it holds min_samples points.
std::vector<std::int32_t> cluster_equal_positions(std::span<const PlanePoint> points,
                                                  std::uint32_t min_samples) {
  const std::size_t n = points.size();
  PairNumbers positions(n / 64 + 1);  // grown as positions appear
  std::vector<std::uint32_t> group(n, kNone);
  std::vector<std::uint32_t> size;
  for (std::size_t i = 0; i < n; ++i) {
    if (!finite(points[i])) continue;
    // Adding 0.0 turns -0.0 into 0.0, which it equals.
    group[i] = positions.number(std::bit_cast<std::uint64_t>(points[i].x + 0.0),
                                std::bit_cast<std::uint64_t>(points[i].y + 0.0));
    if (group[i] == size.size()) size.push_back(0);
    ++size[group[i]];
  }
  std::vector<std::int32_t> labels(n, kNoCluster);
  std::vector<std::int32_t> group_label(size.size(), kNoCluster);
  std::int32_t next = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (group[i] == kNone) {
      // No neighbour, not even itself: a cluster only when none is needed.
      if (min_samples == 0) labels[i] = next++;
      continue;
    }
    if (size[group[i]] < min_samples) continue;
    std::int32_t& label = group_label[group[i]];
    if (label == kNoCluster) label = next++;
    labels[i] = label;
  }
  return labels;
}

// The candidates of a neighbourhood: square cells at least eps wide, laid
// from the smallest coordinates, with each cell's points stored together in
// ascending index order. The side keeps a margin over eps that covers the
// rounding of the cell coordinates, so a point within eps of another lies
// in one of the nine cells around it; the exact test then decides.
class CellGrid {
 public:
  CellGrid(std::span<const PlanePoint> points, double eps) : eps_squared_(eps * eps) {
    const std::size_t n = points.size();
    double min_x = std::numeric_limits<double>::infinity();
    double min_y = min_x;
    double max_x = -min_x;
    double max_y = -min_x;
    for (const PlanePoint& p : points) {
      if (!finite(p)) continue;
      min_x = std::min(min_x, p.x);
      min_y = std::min(min_y, p.y);
      max_x = std::max(max_x, p.x);
      max_y = std::max(max_y, p.y);
    }
    // At most 2^40 cells a side: the coordinates then round by far less than
    // the margin. Below 2^-500 a squared distance would underflow.
    const double span = std::max(max_x - min_x, max_y - min_y);
    const double side = std::max({std::abs(eps) * (1.0 + 0x1p-10), span * 0x1p-40, 0x1p-500});

    PairNumbers cells(n / 64 + 1);  // grown as cells appear
    cell_of_.assign(n, kNone);
    std::vector<std::uint64_t> keys;  // x, y of each cell
    std::vector<std::uint32_t> count;
    // Points in flight order mostly share the cell of the point before.
    std::uint64_t last_x = 0;
    std::uint64_t last_y = 0;
    std::uint32_t last_cell = kNone;
    for (std::size_t i = 0; i < n; ++i) {
      if (!finite(points[i])) continue;
      const auto cx = static_cast<std::uint64_t>(saturating_i64(std::floor((points[i].x - min_x) / side)));
      const auto cy = static_cast<std::uint64_t>(saturating_i64(std::floor((points[i].y - min_y) / side)));
      const std::uint32_t cell =
          last_cell != kNone && cx == last_x && cy == last_y ? last_cell : cells.number(cx, cy);
      last_x = cx;
      last_y = cy;
      last_cell = cell;
      if (cell == count.size()) {
        count.push_back(0);
        keys.push_back(cx);
        keys.push_back(cy);
      }
      ++count[cell];
      cell_of_[i] = cell;
    }

    const std::size_t cell_count = count.size();
    start_.assign(cell_count + 1, 0);
    for (std::size_t c = 0; c < cell_count; ++c) start_[c + 1] = start_[c] + count[c];
    std::vector<std::uint32_t> fill(start_.begin(), start_.end() - 1);
    xs_.resize(start_[cell_count]);
    ys_.resize(start_[cell_count]);
    index_.resize(start_[cell_count]);
    position_.assign(n, kNone);
    for (std::size_t i = 0; i < n; ++i) {
      if (cell_of_[i] == kNone) continue;
      const std::uint32_t at = position_[i] = fill[cell_of_[i]]++;
      xs_[at] = points[i].x;
      ys_[at] = points[i].y;
      index_[at] = static_cast<std::uint32_t>(i);
    }

    // The cells around each cell; the arithmetic wraps, as keys never reach
    // the ends of the range.
    around_.resize(cell_count * 9);
    for (std::size_t c = 0; c < cell_count; ++c) {
      std::uint32_t* out = &around_[c * 9];
      for (std::uint64_t dx = -1; dx != 2; ++dx) {
        for (std::uint64_t dy = -1; dy != 2; ++dy) *out++ = cells.find(keys[2 * c] + dx, keys[2 * c + 1] + dy);
      }
    }
  }

  // The neighbours of point i, in no particular order, at the start of
  // `out` (grown when too short, never shrunk); answers their count.
  std::size_t neighbours(std::size_t i, std::vector<std::uint32_t>& out) const {
    const std::uint32_t cell = cell_of_[i];
    if (cell == kNone) return 0;
    const double x = xs_[position_[i]];
    const double y = ys_[position_[i]];
    const std::uint32_t* around = &around_[cell * 9];
    std::size_t candidates = 0;
    for (std::size_t k = 0; k < 9; ++k) {
      if (around[k] != kNone) candidates += start_[around[k] + 1] - start_[around[k]];
    }
    // Written without a branch: each candidate is stored, and the count
    // moves on only past the neighbours.
    if (out.size() < candidates) out.resize(std::max(candidates, out.size() * 2));
    std::uint32_t* const first = out.data();
    std::uint32_t* next = first;
    for (std::size_t k = 0; k < 9; ++k) {
      if (around[k] == kNone) continue;
      for (std::uint32_t at = start_[around[k]], end = start_[around[k] + 1]; at < end; ++at) {
        const double dx = xs_[at] - x;
        const double dy = ys_[at] - y;
        *next = index_[at];
        next += dx * dx + dy * dy <= eps_squared_ ? 1 : 0;
      }
    }
    return static_cast<std::size_t>(next - first);
  }

 private:
  double eps_squared_;
  std::vector<std::uint32_t> cell_of_;
  std::vector<std::uint32_t> position_;  // of each point in xs_, ys_ and index_
  std::vector<std::uint32_t> start_;
  // The points cell by cell: positions and indexes.
  std::vector<double> xs_;
  std::vector<double> ys_;
  std::vector<std::uint32_t> index_;
  std::vector<std::uint32_t> around_;
};

}  // namespace

std::vector<std::int32_t> dbscan_cluster(std::span<const PlanePoint> points, double eps,
                                         std::uint32_t min_samples) {
  const std::size_t n = points.size();
  if (eps == 0.0) return cluster_equal_positions(points, min_samples);
  // A NaN eps makes every comparison false: nobody has a neighbour.
  const bool no_neighbours = std::isnan(eps);
  const CellGrid grid(no_neighbours ? std::span<const PlanePoint>() : points, eps);
  std::vector<std::uint32_t> buffer;
  std::span<const std::uint32_t> around;
  const auto query = [&](std::size_t i) {
    const std::size_t count = no_neighbours ? 0 : grid.neighbours(i, buffer);
    around = {buffer.data(), count};
  };

  std::vector<std::int32_t> labels(n, kNoCluster);
  std::vector<std::uint8_t> visited(n, 0);
  // Only unlabelled points enter the seed list, labelled as they go in: the
  // labels are those of expanding every neighbour, in O(n) memory.
  std::vector<std::uint32_t> seeds;
  std::int32_t next = 0;
  for (std::size_t m = 0; m < n; ++m) {
    if (visited[m]) continue;
    visited[m] = 1;
    query(m);
    if (around.size() < min_samples) continue;
    const std::int32_t cluster = next++;
    labels[m] = cluster;
    const auto take = [&] {
      for (const std::uint32_t j : around) {
        if (labels[j] != kNoCluster) continue;
        labels[j] = cluster;
        seeds.push_back(j);
      }
    };
    take();
    while (!seeds.empty()) {
      const std::uint32_t w = seeds.back();
      seeds.pop_back();
      if (visited[w]) continue;
      visited[w] = 1;
      query(w);
      if (around.size() >= min_samples) take();
    }
  }
  return labels;
}

}  // namespace korv

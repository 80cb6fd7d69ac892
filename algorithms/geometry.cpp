/*
 * Builds convex and concave outlines of a point set and classifies a point against a ring. Both
 * hulls first reduce the input to sorted distinct points and then work on 32-bit indexes into that
 * array. The concave hull starts from the convex one and works through a queue of edges: a k-d
 * tree proposes the nearest free point for each edge, and a grid of outline edges rejects
 * replacements that would cross the outline. Tree, grid and ring refer to the same sorted array,
 * so it must stay unchanged while they live. Each accepted point leaves the tree and enters the
 * ring, which bounds the digging.
 */
#include "algorithms/geometry.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <deque>
#include <limits>
#include <optional>

namespace korv {
namespace {

// Marks an absent point, node or successor, so real indexes must stay below this value.
constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

// Twice the signed area of (a, b, c): positive when c is left of a -> b.
double orient(PlanePoint a, PlanePoint b, PlanePoint c) {
  return (b.x - a.x) * (c.y - a.y) - (b.y - a.y) * (c.x - a.x);
}

double distance(PlanePoint a, PlanePoint b) { return std::hypot(a.x - b.x, a.y - b.y); }

bool lexicographic_less(PlanePoint a, PlanePoint b) { return a.x < b.x || (a.x == b.x && a.y < b.y); }

bool same_point(PlanePoint a, PlanePoint b) { return a.x == b.x && a.y == b.y; }

// Projects p onto the line through a and b and clamps the foot to the segment. For p (3,4), a
// (0,0), b (10,0), t is 30 / 100 = 0.3, the foot is (3,0) and the distance 4. When a equals b, t
// is set to 0 to avoid dividing by zero, which leaves the distance to a.
double segment_distance(PlanePoint p, PlanePoint a, PlanePoint b) {
  const double dx = b.x - a.x;
  const double dy = b.y - a.y;
  const double length2 = dx * dx + dy * dy;
  double t = length2 > 0.0 ? ((p.x - a.x) * dx + (p.y - a.y) * dy) / length2 : 0.0;
  t = std::clamp(t, 0.0, 1.0);
  return distance(p, {a.x + t * dx, a.y + t * dy});
}

// c lies on the closed segment (a, b), given that the three are collinear.
bool within_box(PlanePoint a, PlanePoint b, PlanePoint c) {
  return std::min(a.x, b.x) <= c.x && c.x <= std::max(a.x, b.x) && std::min(a.y, b.y) <= c.y &&
         c.y <= std::max(a.y, b.y);
}

// The closed segments share at least one point.
bool segments_meet(PlanePoint p1, PlanePoint p2, PlanePoint q1, PlanePoint q2) {
  const double d1 = orient(q1, q2, p1);
  const double d2 = orient(q1, q2, p2);
  const double d3 = orient(p1, p2, q1);
  const double d4 = orient(p1, p2, q2);
  // A proper crossing: each segment has its ends strictly on opposite sides of the other. Touching
  // and collinear cases give a zero here and fall through to the box tests. With p from (0,0) to
  // (4,0) and q from (2,0) to (2,3), d3 is 0 and q1 lies in p's box, so they meet.
  if (((d1 > 0 && d2 < 0) || (d1 < 0 && d2 > 0)) && ((d3 > 0 && d4 < 0) || (d3 < 0 && d4 > 0))) return true;
  return (d1 == 0 && within_box(q1, q2, p1)) || (d2 == 0 && within_box(q1, q2, p2)) ||
         (d3 == 0 && within_box(p1, p2, q1)) || (d4 == 0 && within_box(p1, p2, q2));
}

// Starts inverted, with infinite bounds, so the first point added sets all four sides.
struct Box {
  double min_x = std::numeric_limits<double>::infinity();
  double min_y = std::numeric_limits<double>::infinity();
  double max_x = -std::numeric_limits<double>::infinity();
  double max_y = -std::numeric_limits<double>::infinity();

  void add(PlanePoint p) {
    min_x = std::min(min_x, p.x);
    min_y = std::min(min_y, p.y);
    max_x = std::max(max_x, p.x);
    max_y = std::max(max_y, p.y);
  }
  bool contains(PlanePoint p) const { return min_x <= p.x && p.x <= max_x && min_y <= p.y && p.y <= max_y; }
};

// Liang-Barsky: whether the segment passes through the closed box.
bool segment_meets_box(PlanePoint a, PlanePoint b, const Box& box) {
  double t0 = 0.0;
  double t1 = 1.0;
  const double dx = b.x - a.x;
  const double dy = b.y - a.y;
  // Each k is one side of the box. A negative p[k] means the segment enters across that side, a
  // positive one that it leaves, and q[k] is negative when a lies outside it. From (-1,0.5) to
  // (3,0.5) against the unit box, t0 becomes 0.25 and t1 0.5, so the stretch between them is
  // inside.
  const double p[4] = {-dx, dx, -dy, dy};
  const double q[4] = {a.x - box.min_x, box.max_x - a.x, a.y - box.min_y, box.max_y - a.y};
  for (int k = 0; k < 4; ++k) {
    // Parallel to this side: no crossing to compute, and dividing would fail. The segment misses
    // the box if it runs outside the side, otherwise the side sets no limit.
    if (p[k] == 0.0) {
      if (q[k] < 0.0) return false;
      continue;
    }
    const double r = q[k] / p[k];
    if (p[k] < 0.0) {
      t0 = std::max(t0, r);
    } else {
      t1 = std::min(t1, r);
    }
    if (t0 > t1) return false;
  }
  return true;
}

double point_box_distance(PlanePoint p, const Box& box) {
  // At most one of the two differences is positive on an axis, and 0.0 wins when p is within the
  // box's range there.
  const double dx = std::max({box.min_x - p.x, 0.0, p.x - box.max_x});
  const double dy = std::max({box.min_y - p.y, 0.0, p.y - box.max_y});
  return std::hypot(dx, dy);
}

// Between two disjoint convex shapes the least distance is reached at a
// corner of one of them.
double segment_box_distance(PlanePoint a, PlanePoint b, const Box& box) {
  if (segment_meets_box(a, b, box)) return 0.0;
  double best = std::min(point_box_distance(a, box), point_box_distance(b, box));
  for (const PlanePoint corner : {PlanePoint{box.min_x, box.min_y}, PlanePoint{box.min_x, box.max_y},
                                  PlanePoint{box.max_x, box.min_y}, PlanePoint{box.max_x, box.max_y}}) {
    best = std::min(best, segment_distance(corner, a, b));
  }
  return best;
}

// A k-d tree over the points not yet on the outline, answering which one is
// nearest to an edge. Points leave it as they join the outline.
class PointIndex {
 public:
  // Keeps a view of the points, not a copy, so the caller's array must outlive the index. order_
  // is a permutation of the indexes in which each node owns the range [begin, end).
  explicit PointIndex(std::span<const PlanePoint> points) : points_(points), leaf_of_(points.size()) {
    order_.resize(points.size());
    for (std::uint32_t i = 0; i < order_.size(); ++i) order_[i] = i;
    alive_.assign(points.size(), true);
    if (!points.empty()) build(0, static_cast<std::uint32_t>(points.size()), kNone);
  }

  // Lowers the live count from the point's leaf up to the root, so visit can skip emptied
  // subtrees. Boxes are not shrunk; they may be larger than needed, which costs time but loses no
  // point. The early return keeps a repeated removal from lowering the counts twice.
  void remove(std::uint32_t point) {
    if (!alive_[point]) return;
    alive_[point] = false;
    for (std::uint32_t node = leaf_of_[point]; node != kNone; node = nodes_[node].parent) --nodes_[node].alive;
  }

  // The nearest remaining point to the edge (a, b) within `reach` that lies
  // strictly left of it or strictly between its ends; ties go to the lower
  // index.
  std::optional<std::uint32_t> nearest_inward(PlanePoint a, PlanePoint b, double reach) const {
    // The caller's limit doubles as the current best distance, and visit tightens it with each
    // point it accepts.
    Search search{a, b, reach, kNone};
    if (!nodes_.empty()) visit(0, search);
    if (search.best == kNone) return std::nullopt;
    return search.best;
  }

 private:
  struct Node {
    Box box;
    std::uint32_t begin = 0;
    std::uint32_t end = 0;
    std::uint32_t left = kNone;
    std::uint32_t right = kNone;
    std::uint32_t parent = kNone;
    std::uint32_t alive = 0;
  };
  struct Search {
    PlanePoint a;
    PlanePoint b;
    double reach;
    std::uint32_t best;
  };
  static constexpr std::uint32_t kLeafSize = 8;

  std::uint32_t build(std::uint32_t begin, std::uint32_t end, std::uint32_t parent) {
    // Nodes are addressed by number because the recursive calls below append to nodes_ and may
    // move it, which would leave a reference dangling.
    const auto id = static_cast<std::uint32_t>(nodes_.size());
    nodes_.push_back({});
    Box box;
    for (std::uint32_t k = begin; k < end; ++k) box.add(points_[order_[k]]);
    nodes_[id].box = box;
    nodes_[id].begin = begin;
    nodes_[id].end = end;
    nodes_[id].parent = parent;
    nodes_[id].alive = end - begin;
    if (end - begin <= kLeafSize) {
      for (std::uint32_t k = begin; k < end; ++k) leaf_of_[order_[k]] = id;
      return id;
    }
    const bool by_x = box.max_x - box.min_x >= box.max_y - box.min_y;
    // Splitting by count rather than by coordinate keeps both halves non-empty even when many
    // coordinates are equal. 20 points split into 10 and 10, then into leaves of 5.
    const std::uint32_t middle = begin + (end - begin) / 2;
    // Only the halves need to be separated, not sorted. The index breaks ties, so the comparison
    // is a total order over distinct indexes.
    std::nth_element(order_.begin() + begin, order_.begin() + middle, order_.begin() + end,
                     [&](std::uint32_t l, std::uint32_t r) {
                       const PlanePoint pl = points_[l];
                       const PlanePoint pr = points_[r];
                       return by_x ? (pl.x < pr.x || (pl.x == pr.x && l < r))
                                   : (pl.y < pr.y || (pl.y == pr.y && l < r));
                     });
    const std::uint32_t left = build(begin, middle, id);
    const std::uint32_t right = build(middle, end, id);
    nodes_[id].left = left;
    nodes_[id].right = right;
    return id;
  }

  bool inward(std::uint32_t point, PlanePoint a, PlanePoint b) const {
    const PlanePoint p = points_[point];
    const double side = orient(a, b, p);
    if (side > 0.0) return true;
    if (side < 0.0) return false;
    // The point is on the edge's line, so its projection decides. For a (0,0) and b (4,0), a point
    // at (1,0) gives 4 of 16 and is accepted; one at (5,0) gives 20 and is refused, as are the
    // ends themselves.
    const double t = (p.x - a.x) * (b.x - a.x) + (p.y - a.y) * (b.y - a.y);
    const double length2 = (b.x - a.x) * (b.x - a.x) + (b.y - a.y) * (b.y - a.y);
    return t > 0.0 && t < length2;
  }

  // Every corner strictly right of the edge: nothing in the box is inward.
  static bool behind(const Box& box, PlanePoint a, PlanePoint b) {
    return orient(a, b, {box.min_x, box.min_y}) < 0.0 && orient(a, b, {box.min_x, box.max_y}) < 0.0 &&
           orient(a, b, {box.max_x, box.min_y}) < 0.0 && orient(a, b, {box.max_x, box.max_y}) < 0.0;
  }

  void visit(std::uint32_t id, Search& search) const {
    const Node& node = nodes_[id];
    if (node.alive == 0 || behind(node.box, search.a, search.b)) return;
    // Strictly greater, so a box exactly at the current distance is still opened: it may hold a
    // tied point with a lower index.
    if (segment_box_distance(search.a, search.b, node.box) > search.reach) return;
    if (node.left == kNone) {
      for (std::uint32_t k = node.begin; k < node.end; ++k) {
        const std::uint32_t point = order_[k];
        if (!alive_[point] || !inward(point, search.a, search.b)) continue;
        const double d = segment_distance(points_[point], search.a, search.b);
        // The equality case accepts a first point lying exactly at the limit, and later lets a
        // lower index win a tie. The answer therefore does not depend on the order of the visits.
        if (d < search.reach || (d == search.reach && (search.best == kNone || point < search.best))) {
          search.reach = d;
          search.best = point;
        }
      }
      return;
    }
    const double dl = segment_box_distance(search.a, search.b, nodes_[node.left].box);
    const double dr = segment_box_distance(search.a, search.b, nodes_[node.right].box);
    // The nearer child goes first, since a hit there shrinks the reach and often lets the other
    // child be pruned.
    if (dl <= dr) {
      visit(node.left, search);
      visit(node.right, search);
    } else {
      visit(node.right, search);
      visit(node.left, search);
    }
  }

  std::span<const PlanePoint> points_;
  std::vector<std::uint32_t> order_;
  std::vector<std::uint32_t> leaf_of_;
  std::vector<bool> alive_;
  std::vector<Node> nodes_;
};

// The outline's edges filed under the grid cells they pass through; an edge
// is named by its first vertex and is current while the outline still runs
// from that vertex to its end.
class EdgeGrid {
 public:
  EdgeGrid(const Box& box, std::size_t point_count) : box_(box) {
    const double width = box.max_x - box.min_x;
    const double height = box.max_y - box.min_y;
    const double side = std::max(width, height);
    // About the square root of the point count along the longer side, capped at 1024 to bound
    // memory. 100 points in a box 50 by 20 give 10 cells along x, a cell size of 5, and 10 columns
    // by 4 rows.
    const auto cells = std::clamp<double>(std::ceil(std::sqrt(static_cast<double>(point_count))), 1.0, 1024.0);
    cell_ = side > 0.0 ? side / cells : 1.0;
    columns_ = std::max<std::int64_t>(1, static_cast<std::int64_t>(std::ceil(width / cell_)));
    rows_ = std::max<std::int64_t>(1, static_cast<std::int64_t>(std::ceil(height / cell_)));
    cells_.resize(static_cast<std::size_t>(columns_ * rows_));
  }

  struct Edge {
    std::uint32_t from;
    std::uint32_t to;
  };

  // Files the edge in each cell its segment may touch. Nothing is taken out when an edge is
  // replaced, so readers must filter out edges that are no longer current.
  void add(Edge edge, PlanePoint a, PlanePoint b) {
    for_cells(a, b, [&](std::vector<Edge>& cell) { cell.push_back(edge); });
  }

  // May hand over the same edge several times, once for each shared cell, along with replaced
  // edges; Outline::blocked sorts out both.
  template <class Visit>
  void for_each_near(PlanePoint a, PlanePoint b, Visit&& visit) {
    for_cells(a, b, [&](std::vector<Edge>& cell) {
      for (const Edge& edge : cell) visit(edge);
    });
  }

 private:
  std::int64_t column_of(double x) const {
    // Clamping puts a point on the far side of the box, whose quotient equals the column count,
    // into the last column, and absorbs the slack that reaches past either side.
    return std::clamp<std::int64_t>(static_cast<std::int64_t>(std::floor((x - box_.min_x) / cell_)), 0,
                                    columns_ - 1);
  }
  std::int64_t row_of(double y) const {
    return std::clamp<std::int64_t>(static_cast<std::int64_t>(std::floor((y - box_.min_y) / cell_)), 0,
                                    rows_ - 1);
  }

  // Every cell the segment may touch, a hair wider than exact.
  template <class Act>
  void for_cells(PlanePoint a, PlanePoint b, Act&& act) {
    // Widening makes segments that touch on a cell border share a cell despite rounding, so a
    // contact there is not missed.
    const double slack = cell_ * 1e-6;
    if (a.x > b.x) std::swap(a, b);
    const std::int64_t first = column_of(a.x - slack);
    const std::int64_t last = column_of(b.x + slack);
    const double dx = b.x - a.x;
    for (std::int64_t column = first; column <= last; ++column) {
      const double x0 = std::max(a.x, box_.min_x + static_cast<double>(column) * cell_ - slack);
      const double x1 = std::min(b.x, box_.min_x + static_cast<double>(column + 1) * cell_ + slack);
      double y0 = a.y;
      double y1 = b.y;
      // Narrows the rows to the part of the segment within this column. With cells of 5 from the
      // origin and a segment from (2,2) to (12,7), column 1 covers x 5 to 10 and so y 3.5 to 6,
      // which is rows 0 and 1. A vertical segment keeps its full y range.
      if (dx > 0.0) {
        y0 = a.y + (b.y - a.y) * (std::clamp(x0, a.x, b.x) - a.x) / dx;
        y1 = a.y + (b.y - a.y) * (std::clamp(x1, a.x, b.x) - a.x) / dx;
      }
      const std::int64_t low = row_of(std::min(y0, y1) - slack);
      const std::int64_t high = row_of(std::max(y0, y1) + slack);
      for (std::int64_t row = low; row <= high; ++row) {
        act(cells_[static_cast<std::size_t>(row * columns_ + column)]);
      }
    }
  }

  Box box_;
  double cell_ = 1.0;
  std::int64_t columns_ = 1;
  std::int64_t rows_ = 1;
  std::vector<std::vector<Edge>> cells_;
};

// The outline as a ring of point indexes with its edge grid.
class Outline {
 public:
  Outline(std::span<const PlanePoint> points, const Box& box)
      : points_(points), next_(points.size(), kNone), seen_(points.size(), 0), grid_(box, points.size()) {}

  // Overwriting next_ is what retires the previous edge out of `from`; its grid entries stay but
  // no longer match.
  void link(std::uint32_t from, std::uint32_t to) {
    next_[from] = to;
    grid_.add({from, to}, points_[from], points_[to]);
  }
  std::uint32_t next(std::uint32_t vertex) const { return next_[vertex]; }

  // Whether the edge (s, t) would meet the outline anywhere but at the ends
  // it shares with it; the edge (skip_from, skip_to) is being replaced.
  bool blocked(std::uint32_t s, std::uint32_t t, std::uint32_t skip_from, std::uint32_t skip_to) {
    // A new stamp marks all vertices as unseen without clearing seen_. One mark per vertex is
    // enough because a vertex has a single current outgoing edge.
    ++stamp_;
    bool hit = false;
    grid_.for_each_near(points_[s], points_[t], [&](EdgeGrid::Edge edge) {
      // The check for a current edge must come before the mark below: a replaced edge that set the
      // mark would hide the current edge leaving the same vertex.
      if (hit || next_[edge.from] != edge.to || seen_[edge.from] == stamp_) return;
      seen_[edge.from] = stamp_;
      // The edge being replaced has to be ignored, since a point lying on it would make the new
      // edge overlap it and count as a hit.
      if (edge.from == skip_from && edge.to == skip_to) return;
      hit = meets(s, t, edge.from, edge.to);
    });
    return hit;
  }

 private:
  bool meets(std::uint32_t s, std::uint32_t t, std::uint32_t u, std::uint32_t v) const {
    const bool shares_s = u == s || v == s;
    const bool shares_t = u == t || v == t;
    if (!shares_s && !shares_t) return segments_meet(points_[s], points_[t], points_[u], points_[v]);
    // Sharing one end, they meet elsewhere only when they overlap along a line.
    const std::uint32_t common = shares_s ? s : t;
    const std::uint32_t mine = common == s ? t : s;
    const std::uint32_t theirs = u == common ? v : u;
    const PlanePoint c = points_[common];
    const PlanePoint m = points_[mine];
    const PlanePoint o = points_[theirs];
    // Collinear and pointing the same way from the common end. From (0,0), ends (1,1) and (3,3)
    // give a dot product of 6 and overlap; (1,1) and (-3,-3) give -6 and touch only at the common
    // end.
    return orient(c, m, o) == 0.0 && (m.x - c.x) * (o.x - c.x) + (m.y - c.y) * (o.y - c.y) > 0.0;
  }

  std::span<const PlanePoint> points_;
  std::vector<std::uint32_t> next_;
  std::vector<std::uint64_t> seen_;
  std::uint64_t stamp_ = 0;
  EdgeGrid grid_;
};

// The sorted order matters beyond merging duplicates: hull_indexes relies on it, and ties between
// points are settled by these indexes.
std::vector<PlanePoint> distinct_points(std::span<const PlanePoint> points) {
  std::vector<PlanePoint> distinct(points.begin(), points.end());
  std::sort(distinct.begin(), distinct.end(), lexicographic_less);
  distinct.erase(std::unique(distinct.begin(), distinct.end(), same_point), distinct.end());
  return distinct;
}

// Monotone chain over sorted distinct points, as indexes into them.
std::vector<std::uint32_t> hull_indexes(std::span<const PlanePoint> sorted) {
  const std::size_t n = sorted.size();
  if (n <= 1) return n == 1 ? std::vector<std::uint32_t>{0} : std::vector<std::uint32_t>{};
  // Room for both chains before trimming: up to n entries from the lower pass and n - 1 from the
  // upper.
  std::vector<std::uint32_t> hull(2 * n);
  std::size_t k = 0;
  for (std::uint32_t i = 0; i < n; ++i) {
    while (k >= 2 && orient(sorted[hull[k - 2]], sorted[hull[k - 1]], sorted[i]) <= 0.0) --k;
    hull[k++] = i;
  }
  // The upper chain runs back from the second-last point. `lower` stops it from popping the
  // finished lower chain, including the rightmost point where the two join. For the unit square
  // sorted as (0,0), (0,1), (1,0), (1,1), the passes leave 0, 2, 3, 1, 0.
  for (std::size_t i = n - 1, lower = k + 1; i-- > 0;) {
    while (k >= lower && orient(sorted[hull[k - 2]], sorted[hull[k - 1]], sorted[i]) <= 0.0) --k;
    hull[k++] = static_cast<std::uint32_t>(i);
  }
  // The upper pass ends by adding index 0 again, so the last entry is dropped.
  hull.resize(k - 1);
  return hull;
}

}  // namespace

std::vector<PlanePoint> convex_hull(std::span<const PlanePoint> points) {
  const std::vector<PlanePoint> sorted = distinct_points(points);
  std::vector<PlanePoint> hull;
  for (const std::uint32_t index : hull_indexes(sorted)) hull.push_back(sorted[index]);
  return hull;
}

std::vector<PlanePoint> concave_hull(std::span<const PlanePoint> points, double concavity) {
  const std::vector<PlanePoint> sorted = distinct_points(points);
  const std::vector<std::uint32_t> hull = hull_indexes(sorted);
  std::vector<PlanePoint> ring;
  // No area to dig into. One distinct point yields two equal coordinates, a collinear set yields
  // three, and no points yield an empty ring.
  if (hull.size() < 3) {
    for (const std::uint32_t index : hull) ring.push_back(sorted[index]);
    if (!ring.empty()) ring.push_back(ring.front());
    return ring;
  }

  Box box;
  for (const PlanePoint& p : sorted) box.add(p);
  // Only hull corners are removed below, so points lying along a hull edge stay candidates and can
  // be inserted at distance 0.
  PointIndex remaining(sorted);
  Outline outline(sorted, box);
  std::deque<std::uint32_t> pending;
  for (std::size_t k = 0; k < hull.size(); ++k) {
    remaining.remove(hull[k]);
    outline.link(hull[k], hull[(k + 1) % hull.size()]);
    pending.push_back(hull[k]);
  }

  // Each queued vertex stands for its current outgoing edge. An edge that fails a test is dropped
  // for good, while a successful one queues its two replacements. As each success uses up a free
  // point, the loop ends.
  while (!pending.empty()) {
    const std::uint32_t a = pending.front();
    pending.pop_front();
    const std::uint32_t b = outline.next(a);
    // An edge of length 10 with concavity 2 may reach 5, so larger values keep the outline closer
    // to the convex hull. A negative or NaN concavity fails the next test for each edge and leaves
    // the convex hull.
    const double reach = distance(sorted[a], sorted[b]) / concavity;
    if (!(reach >= 0.0)) continue;
    const std::optional<std::uint32_t> p = remaining.nearest_inward(sorted[a], sorted[b], reach);
    if (!p) continue;
    // The tree measures to the whole edge, but the limit applies to the nearer end. With length 10
    // and reach 4, a point 1 above the middle is about 5.1 from both ends, so the edge stays. No
    // farther point is tried in its place.
    if (!(std::min(distance(sorted[*p], sorted[a]), distance(sorted[*p], sorted[b])) <= reach)) continue;
    // Both halves are checked before anything changes, so a refusal leaves the ring and the tree
    // untouched.
    if (outline.blocked(a, *p, a, b) || outline.blocked(*p, b, a, b)) continue;
    remaining.remove(*p);
    outline.link(a, *p);
    outline.link(*p, b);
    pending.push_back(a);
    pending.push_back(*p);
  }

  // Digging inserts vertices but drops none, so the first hull corner is still on the ring and the
  // walk returns to it.
  const std::uint32_t start = hull.front();
  std::uint32_t vertex = start;
  do {
    ring.push_back(sorted[vertex]);
    vertex = outline.next(vertex);
  } while (vertex != start);
  ring.push_back(sorted[start]);
  return ring;
}

RingSide point_in_ring(std::span<const PlanePoint> ring, PlanePoint point) {
  if (!std::isfinite(point.x) || !std::isfinite(point.y)) return RingSide::Outside;
  // A single coordinate has no edge for the loop to test, so it is compared directly. An empty
  // ring falls through to Outside.
  if (ring.size() == 1) return same_point(ring[0], point) ? RingSide::Boundary : RingSide::Outside;
  int winding = 0;
  for (std::size_t k = 0; k + 1 < ring.size(); ++k) {
    const PlanePoint a = ring[k];
    const PlanePoint b = ring[k + 1];
    const double side = orient(a, b, point);
    if (side == 0.0 && within_box(a, b, point)) return RingSide::Boundary;
    // Upward edges include their lower end and exclude their upper one, and downward edges do the
    // reverse, so a vertex level with the point is not counted twice. For (1,1) in the square from
    // (0,0) to (2,2), only the right edge counts, giving a winding of 1.
    if (a.y <= point.y) {
      if (b.y > point.y && side > 0.0) ++winding;
    } else if (b.y <= point.y && side < 0.0) {
      --winding;
    }
  }
  return winding != 0 ? RingSide::Inside : RingSide::Outside;
}

}  // namespace korv

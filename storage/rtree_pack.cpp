#include "storage/rtree_pack.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <span>
#include <string>
#include <utility>

#include "storage/project_store.hpp"

namespace korv {
namespace {

using sqlite::Statement;

// The layout of a node blob: two bytes of tree depth (read from node 1 only),
// two bytes of cell count, then the cells: an 8-byte id (an entry's id in a
// leaf, a child's node number above) and the box as four float32, in column
// order, every number big-endian.
constexpr std::size_t kNodeHeader = 4;
constexpr std::size_t kCellBytes = 8 + 4 * 4;
// SQLite's own limit on the depth it accepts.
constexpr int kMaxDepth = 40;

// SQLite's rtree rounds a REAL outward by one part in 2^23 when the nearest
// float32 lies on the wrong side of it.
constexpr double kTowardsZero = 1.0 - 1.0 / 8388608.0;
constexpr double kAwayFromZero = 1.0 + 1.0 / 8388608.0;

// Where the two routes cross, measured with bench/rtree_bench: 1 M new
// survey points into trees of 0, 1 M and 5 M, with the page cache an ingest
// sets, on this machine class under a heavily shared load:
//   into an empty tree:  per-row 45.8 s (45.8 us/new)  packed  3.3 s (3.3 us/entry)
//   into a tree of 1 M:  per-row 60.6 s (60.6 us/new)  packed  8.2 s (4.1 us/entry)
//   into a tree of 5 M:  per-row 70.5 s (70.5 us/new)  packed 38.0 s (6.3 us/entry)
// A per-row insert grows slowly with the tree; a rebuild costs a few us per
// entry of the whole tree, more once the tree outgrows the page cache. They
// meet near ten tree entries per new entry; the tree is packed anew while it
// holds at most eight per new entry, the margin for a rebuild's growing cost.
// A batch of a few hundred entries (drawn features, edits, a small file)
// costs milliseconds either way and stays on the per-row route, which leaves
// the tree as the module itself would build it.
// A third route keeps a large batch's cost to the batch: packed on its own
// and joined under the root, beside the subtrees already there (1 M into
// 5 M, same load: packed anew 17.9 s, per row 19.0 s, joined 1.2 s). It takes a batch of at least a few thousand entries, since each
// join spends cells of the root, which holds 51; a tree at most twice the
// batch is still packed anew with it, which leaves one packed tree again. A
// root without room for the batch's subtrees is raised a level instead: the
// old root moves to a node of its own beside the batch's tops under a new
// root (a lateral correction's 5 M rows beside their 5 M source: the
// write's commit took 30.4 s packed anew, 18.4 s raised). Only a batch too
// large even for that, or a tree too deep for one more level, takes the two
// routes above.
constexpr std::size_t kPerRowBatch = 256;
constexpr std::size_t kRebuildEntriesPerNewEntry = 8;
constexpr std::size_t kJoinBatch = 4096;
constexpr std::size_t kJoinEntriesPerNewEntry = 2;

void put_u16(std::byte* at, std::uint16_t value) {
  at[0] = static_cast<std::byte>(value >> 8);
  at[1] = static_cast<std::byte>(value);
}

void put_u32(std::byte* at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::byte>(value >> (24 - 8 * i));
}

void put_u64(std::byte* at, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) at[i] = static_cast<std::byte>(value >> (56 - 8 * i));
}

std::uint16_t get_u16(const std::byte* at) {
  return static_cast<std::uint16_t>((std::to_integer<unsigned>(at[0]) << 8) |
                                    std::to_integer<unsigned>(at[1]));
}

std::uint32_t get_u32(const std::byte* at) {
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value = (value << 8) | std::to_integer<std::uint32_t>(at[i]);
  return value;
}

std::uint64_t get_u64(const std::byte* at) {
  std::uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value = (value << 8) | std::to_integer<std::uint64_t>(at[i]);
  return value;
}

void put_cell(std::byte* at, const RtreeEntry& cell) {
  put_u64(at, static_cast<std::uint64_t>(cell.id));
  put_u32(at + 8, std::bit_cast<std::uint32_t>(cell.min_lat));
  put_u32(at + 12, std::bit_cast<std::uint32_t>(cell.max_lat));
  put_u32(at + 16, std::bit_cast<std::uint32_t>(cell.min_lon));
  put_u32(at + 20, std::bit_cast<std::uint32_t>(cell.max_lon));
}

RtreeEntry get_cell(const std::byte* at) {
  return {static_cast<std::int64_t>(get_u64(at)), std::bit_cast<float>(get_u32(at + 8)),
          std::bit_cast<float>(get_u32(at + 12)), std::bit_cast<float>(get_u32(at + 16)),
          std::bit_cast<float>(get_u32(at + 20))};
}

CoreError sqlite_failure(int code, std::string message) {
  return storage_error(sqlite::SqliteError{code, std::move(message)});
}

constexpr int kSqliteConstraint = 19;
constexpr int kSqliteCorruptVtab = 267;

// The names of one tree's tables, quoted for SQL.
struct TreeNames {
  std::string tree;
  std::string node;
  std::string rowid;
  std::string parent;

  explicit TreeNames(RowTable table)
      : tree(rtree_name(table)),
        node("\"" + tree + "_node\""),
        rowid("\"" + tree + "_rowid\""),
        parent("\"" + tree + "_parent\"") {}
};

// Resets `statement` and binds `values` from parameter 1 on.
template <class... Values>
std::expected<void, CoreError> bind_values(Statement& statement, Values... values) {
  int index = 1;
  auto bound = statement.reset();
  auto bind = [&](auto value) {
    if (!bound) return;
    using T = decltype(value);
    if constexpr (std::is_same_v<T, double>) {
      bound = statement.bind_double(index++, value);
    } else if constexpr (std::is_same_v<T, std::span<const std::byte>>) {
      bound = statement.bind_blob_unowned(index++, value);
    } else {
      bound = statement.bind_int64(index++, static_cast<std::int64_t>(value));
    }
  };
  (bind(values), ...);
  if (!bound) return std::unexpected(storage_error(std::move(bound.error())));
  return {};
}

template <class... Values>
std::expected<void, CoreError> run(Statement& statement, Values... values) {
  if (auto bound = bind_values(statement, values...); !bound) return bound;
  return or_storage_error(statement.run());
}

// As run, for a query: true with its first row to read, false with none.
template <class... Values>
std::expected<bool, CoreError> fetch(Statement& statement, Values... values) {
  if (auto bound = bind_values(statement, values...); !bound) return std::unexpected(bound.error());
  return or_storage_error(statement.step());
}

std::expected<Statement, CoreError> prepare(sqlite::Connection& connection,
                                            const std::string& sql) {
  return or_storage_error(Statement::prepare(connection, sql));
}

// The size of every node of the tree: the length of its root's blob, which
// the module fixed from the page size when it created the table.
std::expected<std::size_t, CoreError> node_size(sqlite::Connection& connection,
                                                const TreeNames& names) {
  auto size = or_storage_error(
      connection.query_int64("SELECT length(data) FROM " + names.node + " WHERE nodeno = 1"));
  if (!size) return std::unexpected(size.error());
  if (!*size || **size < static_cast<std::int64_t>(kNodeHeader + 3 * kCellBytes)) {
    return std::unexpected(
        sqlite_failure(kSqliteCorruptVtab, names.tree + ": root node missing or too small"));
  }
  return static_cast<std::size_t>(**size);
}

std::expected<std::size_t, CoreError> entry_count(sqlite::Connection& connection,
                                                  const TreeNames& names) {
  auto count = or_storage_error(connection.query_int64("SELECT count(*) FROM " + names.rowid));
  if (!count) return std::unexpected(count.error());
  return static_cast<std::size_t>(count->value_or(0));
}

double center_lon(const RtreeEntry& e) { return static_cast<double>(e.min_lon) + e.max_lon; }
double center_lat(const RtreeEntry& e) { return static_cast<double>(e.min_lat) + e.max_lat; }

// Sort-tile-recursive order: vertical slices of whole nodes by longitude,
// each slice by latitude, so that every run of `per_node` items is a compact
// tile. Ties go by id, which keeps the order deterministic.
void str_order(std::span<RtreeEntry> items, std::size_t per_node) {
  if (items.size() <= per_node) return;
  const std::size_t nodes = (items.size() + per_node - 1) / per_node;
  const auto slices = static_cast<std::size_t>(std::ceil(std::sqrt(static_cast<double>(nodes))));
  const std::size_t slice_items = slices * per_node;
  auto by = [](double (*center)(const RtreeEntry&)) {
    return [center](const RtreeEntry& a, const RtreeEntry& b) {
      const double ca = center(a);
      const double cb = center(b);
      return ca < cb || (ca == cb && a.id < b.id);
    };
  };
  std::sort(items.begin(), items.end(), by(center_lon));
  for (std::size_t start = 0; start < items.size(); start += slice_items) {
    const std::size_t end = std::min(items.size(), start + slice_items);
    std::sort(items.begin() + static_cast<std::ptrdiff_t>(start),
              items.begin() + static_cast<std::ptrdiff_t>(end), by(center_lat));
  }
}

RtreeEntry bounds_of(std::int64_t id, std::span<const RtreeEntry> cells) {
  RtreeEntry box{id, cells[0].min_lat, cells[0].max_lat, cells[0].min_lon, cells[0].max_lon};
  for (const RtreeEntry& cell : cells.subspan(1)) {
    box.min_lat = std::min(box.min_lat, cell.min_lat);
    box.max_lat = std::max(box.max_lat, cell.max_lat);
    box.min_lon = std::min(box.min_lon, cell.min_lon);
    box.max_lon = std::max(box.max_lon, cell.max_lon);
  }
  return box;
}

// Every entry of the tree, leaf by leaf, appended to `out`.
std::expected<void, CoreError> read_entries(sqlite::Connection& connection, const TreeNames& names,
                                            std::size_t size, std::vector<RtreeEntry>& out) {
  auto select = prepare(connection, "SELECT data FROM " + names.node + " WHERE nodeno = ?");
  if (!select) return std::unexpected(select.error());
  auto malformed = [&](std::int64_t node) {
    return std::unexpected(sqlite_failure(
        kSqliteCorruptVtab, names.tree + ": node " + std::to_string(node) + " is malformed"));
  };
  std::vector<std::pair<std::int64_t, int>> pending = {
      {1, -1}};  // node, height (-1: read the root's)
  std::vector<std::int64_t> children;
  while (!pending.empty()) {
    auto [node, height] = pending.back();
    pending.pop_back();
    if (auto reset = select->reset(); !reset)
      return std::unexpected(storage_error(std::move(reset.error())));
    if (auto bound = select->bind_int64(1, node); !bound) {
      return std::unexpected(storage_error(std::move(bound.error())));
    }
    auto row = select->step();
    if (!row) return std::unexpected(storage_error(std::move(row.error())));
    if (!*row || select->column_type(0) != Statement::ColumnType::Blob) return malformed(node);
    const std::span<const std::byte> data = select->column_blob(0);
    if (data.size() != size) return malformed(node);
    if (height < 0) height = get_u16(data.data());
    if (height > kMaxDepth) return malformed(node);
    const std::size_t cells = get_u16(data.data() + 2);
    if (kNodeHeader + cells * kCellBytes > data.size()) return malformed(node);
    for (std::size_t i = 0; i < cells; ++i) {
      const RtreeEntry cell = get_cell(data.data() + kNodeHeader + i * kCellBytes);
      if (height == 0) {
        out.push_back(cell);
      } else {
        pending.emplace_back(cell.id, height - 1);
      }
    }
  }
  return {};
}

// The blob of `node` holding `cells`; only node 1 records the depth.
void encode_node(std::vector<std::byte>& blob, std::int64_t node, int depth,
                 std::span<const RtreeEntry> cells) {
  std::fill(blob.begin(), blob.end(), std::byte{0});
  if (node == 1) put_u16(blob.data(), static_cast<std::uint16_t>(depth));
  put_u16(blob.data() + 2, static_cast<std::uint16_t>(cells.size()));
  for (std::size_t i = 0; i < cells.size(); ++i)
    put_cell(blob.data() + kNodeHeader + i * kCellBytes, cells[i]);
}

// Writes `items` (already in STR order) as nodes of `per_node` cells,
// numbered from `first_node`, and returns one item per node: its number and
// its bounds. The root (a level of one node, number 1) carries `depth`.
std::expected<std::vector<RtreeEntry>, CoreError> write_level(Statement& insert_node,
                                                              std::span<const RtreeEntry> items,
                                                              std::size_t per_node,
                                                              std::size_t size,
                                                              std::int64_t first_node, int depth) {
  std::vector<RtreeEntry> nodes;
  nodes.reserve((items.size() + per_node - 1) / per_node);
  std::vector<std::byte> blob(size);
  for (std::size_t start = 0; start < items.size(); start += per_node) {
    const std::span<const RtreeEntry> cells =
        items.subspan(start, std::min(per_node, items.size() - start));
    const std::int64_t node = first_node + static_cast<std::int64_t>(nodes.size());
    encode_node(blob, node, depth, cells);
    if (auto written = run(insert_node, node, std::span<const std::byte>(blob)); !written) {
      return std::unexpected(written.error());
    }
    nodes.push_back(bounds_of(node, cells));
  }
  return nodes;
}

// Packs `entries` into nodes of heights 0 to `top`, numbered upward from
// `first_node`, and answers the nodes of height `top`. With `top_is_root`
// that level is the single node 1, which carries `depth`. Every entry's leaf
// and every node's parent below `top` are recorded. `entries` is left as
// scratch.
std::expected<std::vector<RtreeEntry>, CoreError> write_subtree(sqlite::Connection& connection,
                                                                const TreeNames& names,
                                                                std::size_t size,
                                                                std::vector<RtreeEntry>& entries,
                                                                std::int64_t first_node, int top,
                                                                bool top_is_root, int depth) {
  const std::size_t per_node = (size - kNodeHeader) / kCellBytes;
  auto insert_node =
      prepare(connection, "INSERT INTO " + names.node + " (nodeno, data) VALUES (?, ?)");
  if (!insert_node) return std::unexpected(insert_node.error());
  auto first_of = [&](int height, std::int64_t next) {
    return height == top && top_is_root ? std::int64_t{1} : next;
  };

  // The leaves.
  str_order(entries, per_node);
  const std::int64_t first_leaf = first_of(0, first_node);
  auto level = write_level(*insert_node, entries, per_node, size, first_leaf, depth);
  if (!level) return std::unexpected(level.error());

  // Each entry's leaf, in id order: the entry's slot for min_lat holds the
  // leaf's number from here on, which keeps the scratch within the entries.
  for (std::size_t i = 0; i < entries.size(); ++i) {
    entries[i].min_lat = std::bit_cast<float>(
        static_cast<std::uint32_t>(first_leaf + static_cast<std::int64_t>(i / per_node)));
  }
  std::sort(entries.begin(), entries.end(),
            [](const RtreeEntry& a, const RtreeEntry& b) { return a.id < b.id; });
  {
    auto insert_rowid =
        prepare(connection, "INSERT INTO " + names.rowid + " (rowid, nodeno) VALUES (?, ?)");
    if (!insert_rowid) return std::unexpected(insert_rowid.error());
    for (const RtreeEntry& entry : entries) {
      // A repeated id fails here, on the table's primary key.
      if (auto inserted = run(*insert_rowid, entry.id, std::bit_cast<std::uint32_t>(entry.min_lat));
          !inserted) {
        return std::unexpected(inserted.error());
      }
    }
  }

  // The levels above, each child's parent recorded on the way.
  auto insert_parent =
      prepare(connection, "INSERT INTO " + names.parent + " (nodeno, parentnode) VALUES (?, ?)");
  if (!insert_parent) return std::unexpected(insert_parent.error());
  std::int64_t next_node = first_leaf + static_cast<std::int64_t>(level->size());
  std::vector<std::pair<std::int64_t, std::int64_t>> parents;
  for (int height = 1; height <= top; ++height) {
    std::vector<RtreeEntry> children = std::move(*level);
    str_order(children, per_node);
    const std::int64_t first = first_of(height, next_node);
    level = write_level(*insert_node, children, per_node, size, first, depth);
    if (!level) return std::unexpected(level.error());
    for (std::size_t i = 0; i < children.size(); ++i) {
      parents.emplace_back(children[i].id, first + static_cast<std::int64_t>(i / per_node));
    }
    next_node += static_cast<std::int64_t>(level->size());
  }
  std::sort(parents.begin(), parents.end());
  for (const auto& [child, parent] : parents) {
    if (auto inserted = run(*insert_parent, child, parent); !inserted) {
      return std::unexpected(inserted.error());
    }
  }
  return level;
}

// The number of levels a tree of `entries` packed `per_node` to a node has.
std::size_t packed_levels(std::size_t entries, std::size_t per_node) {
  std::size_t levels = 1;
  for (std::size_t nodes = (entries + per_node - 1) / per_node; nodes > 1;
       nodes = (nodes + per_node - 1) / per_node) {
    ++levels;
  }
  return levels;
}

// Replaces the tree's tables with a tree packed from `entries`: every node
// full but the last of each level, leaves numbered from 2 upward, the
// levels above after them, the root at node 1. No entries leave the empty
// root leaf the module creates a tree with.
std::expected<void, CoreError> pack(sqlite::Connection& connection, const TreeNames& names,
                                    std::size_t size, std::vector<RtreeEntry>& entries) {
  const std::size_t per_node = (size - kNodeHeader) / kCellBytes;
  const std::size_t levels = packed_levels(entries.size(), per_node);
  if (levels > static_cast<std::size_t>(kMaxDepth)) {
    return std::unexpected(sqlite_failure(kSqliteConstraint, names.tree + ": too many entries"));
  }
  const int depth = static_cast<int>(levels) - 1;
  for (const std::string* table : {&names.node, &names.rowid, &names.parent}) {
    if (auto cleared = or_storage_error(connection.execute("DELETE FROM " + *table)); !cleared)
      return cleared;
  }
  if (entries.empty()) {
    auto insert_node =
        prepare(connection, "INSERT INTO " + names.node + " (nodeno, data) VALUES (1, ?)");
    if (!insert_node) return std::unexpected(insert_node.error());
    const std::vector<std::byte> empty_root(size);
    return run(*insert_node, std::span<const std::byte>(empty_root));
  }
  auto root = write_subtree(connection, names, size, entries, 2, depth, true, depth);
  if (!root) return std::unexpected(root.error());
  return {};
}

// The root's blob and the depth and cell count it records.
struct RootNode {
  std::vector<std::byte> data;
  int depth = 0;
  std::size_t cells = 0;
};

std::expected<RootNode, CoreError> read_root(sqlite::Connection& connection, const TreeNames& names,
                                             std::size_t size) {
  auto select = prepare(connection, "SELECT data FROM " + names.node + " WHERE nodeno = 1");
  if (!select) return std::unexpected(select.error());
  auto row = select->step();
  if (!row) return std::unexpected(storage_error(std::move(row.error())));
  const auto malformed = [&] {
    return std::unexpected(sqlite_failure(kSqliteCorruptVtab, names.tree + ": node 1 is malformed"));
  };
  if (!*row || select->column_type(0) != Statement::ColumnType::Blob) return malformed();
  const std::span<const std::byte> data = select->column_blob(0);
  if (data.size() != size) return malformed();
  RootNode root{{data.begin(), data.end()}, get_u16(data.data()), get_u16(data.data() + 2)};
  if (root.depth > kMaxDepth || kNodeHeader + root.cells * kCellBytes > size) return malformed();
  return root;
}

// The nodes a batch of `entries` makes at `height`, packed `per_node` to a node.
std::size_t nodes_at(std::size_t entries, int height, std::size_t per_node) {
  std::size_t nodes = (entries + per_node - 1) / per_node;
  for (int level = 1; level <= height; ++level) nodes = (nodes + per_node - 1) / per_node;
  return nodes;
}

// The number after the highest node's: where a batch's own nodes start.
std::expected<std::int64_t, CoreError> next_node(sqlite::Connection& connection, const TreeNames& names) {
  auto last = or_storage_error(connection.query_int64("SELECT max(nodeno) FROM " + names.node));
  if (!last) return std::unexpected(last.error());
  return last->value_or(1) + 1;
}

// Appends `children` to the root's cells, records node 1 as their parent
// and stores the root.
std::expected<void, CoreError> put_under_root(sqlite::Connection& connection, const TreeNames& names,
                                              RootNode& root, std::span<const RtreeEntry> children) {
  auto insert_parent =
      prepare(connection, "INSERT INTO " + names.parent + " (nodeno, parentnode) VALUES (?, ?)");
  if (!insert_parent) return std::unexpected(insert_parent.error());
  for (const RtreeEntry& node : children) {
    put_cell(root.data.data() + kNodeHeader + root.cells * kCellBytes, node);
    ++root.cells;
    if (auto inserted = run(*insert_parent, node.id, 1); !inserted) {
      return std::unexpected(inserted.error());
    }
  }
  put_u16(root.data.data(), static_cast<std::uint16_t>(root.depth));
  put_u16(root.data.data() + 2, static_cast<std::uint16_t>(root.cells));
  auto update = prepare(connection, "UPDATE " + names.node + " SET data = ? WHERE nodeno = 1");
  if (!update) return std::unexpected(update.error());
  return run(*update, std::span<const std::byte>(root.data));
}

// The batch packed into subtrees of their own whose tops become children of
// the root, so that the cost follows the batch, not the tree. False, with
// nothing written, when the root is a leaf or has no room for those tops;
// the caller then takes another route.
std::expected<bool, CoreError> join_under_root(sqlite::Connection& connection, const TreeNames& names,
                                               std::size_t size, RootNode root,
                                               std::vector<RtreeEntry>& entries) {
  const std::size_t per_node = (size - kNodeHeader) / kCellBytes;
  if (root.depth == 0) return false;
  // The nodes of the batch at the height of the root's children: a batch
  // smaller than a subtree of that height still reaches it, through nodes of
  // one child each.
  if (root.cells + nodes_at(entries.size(), root.depth - 1, per_node) > per_node) return false;
  auto first_node = next_node(connection, names);
  if (!first_node) return std::unexpected(first_node.error());
  auto top = write_subtree(connection, names, size, entries, *first_node, root.depth - 1, false, root.depth);
  if (!top) return std::unexpected(top.error());
  if (auto put = put_under_root(connection, names, root, *top); !put) return std::unexpected(put.error());
  return true;
}

// The tree one level taller, for a batch that does not fit under the root:
// the root's cells move to a new node, which becomes the first child of a
// new root; the batch, packed on its own to the old root's height, gives
// the others. False, with nothing written, when the root is a leaf, the
// tree is as deep as the module allows, or the batch's tops and the old
// root together overfill a node.
std::expected<bool, CoreError> raise_root(sqlite::Connection& connection, const TreeNames& names,
                                          std::size_t size, const RootNode& root,
                                          std::vector<RtreeEntry>& entries) {
  const std::size_t per_node = (size - kNodeHeader) / kCellBytes;
  if (root.depth == 0 || root.cells == 0 || root.depth + 1 > kMaxDepth) return false;
  if (1 + nodes_at(entries.size(), root.depth, per_node) > per_node) return false;
  auto moved = next_node(connection, names);
  if (!moved) return std::unexpected(moved.error());

  std::vector<RtreeEntry> children;
  for (std::size_t i = 0; i < root.cells; ++i) {
    children.push_back(get_cell(root.data.data() + kNodeHeader + i * kCellBytes));
  }
  // The depth is read from node 1 only; a node below it records none.
  std::vector<std::byte> moved_data = root.data;
  put_u16(moved_data.data(), 0);
  auto insert_node = prepare(connection, "INSERT INTO " + names.node + " (nodeno, data) VALUES (?, ?)");
  if (!insert_node) return std::unexpected(insert_node.error());
  if (auto inserted = run(*insert_node, *moved, std::span<const std::byte>(moved_data)); !inserted) {
    return std::unexpected(inserted.error());
  }
  auto reparent = prepare(connection, "UPDATE " + names.parent + " SET parentnode = ? WHERE nodeno = ?");
  if (!reparent) return std::unexpected(reparent.error());
  for (const RtreeEntry& child : children) {
    if (auto updated = run(*reparent, *moved, child.id); !updated) return std::unexpected(updated.error());
  }

  auto top = write_subtree(connection, names, size, entries, *moved + 1, root.depth, false, root.depth + 1);
  if (!top) return std::unexpected(top.error());
  std::vector<RtreeEntry> cells{bounds_of(*moved, children)};
  cells.insert(cells.end(), top->begin(), top->end());
  RootNode raised{std::vector<std::byte>(size), root.depth + 1, 0};
  if (auto put = put_under_root(connection, names, raised, cells); !put) return std::unexpected(put.error());
  return true;
}

// The batch through the module, INSERT after INSERT in spatial order, so
// that consecutive entries descend the same path.
std::expected<void, CoreError> insert_each(sqlite::Connection& connection, const TreeNames& names,
                                           std::size_t per_node, std::vector<RtreeEntry>& entries) {
  str_order(entries, per_node);
  auto insert =
      prepare(connection, "INSERT INTO " + names.tree +
                              " (id, min_lat, max_lat, min_lon, max_lon) VALUES (?,?,?,?,?)");
  if (!insert) return std::unexpected(insert.error());
  for (const RtreeEntry& e : entries) {
    // Float32 values stored again as they are: the module's rounding keeps them.
    auto inserted =
        run(*insert, e.id, static_cast<double>(e.min_lat), static_cast<double>(e.max_lat),
            static_cast<double>(e.min_lon), static_cast<double>(e.max_lon));
    if (!inserted) return inserted;
  }
  return {};
}

std::expected<void, CoreError> check_boxes(const TreeNames& names,
                                           std::span<const RtreeEntry> entries) {
  for (const RtreeEntry& e : entries) {
    // Negated, so that a NaN bound fails as well.
    if (!(e.min_lat <= e.max_lat)) {
      return std::unexpected(sqlite_failure(
          kSqliteConstraint, "rtree constraint failed: " + names.tree + ".(min_lat<=max_lat)"));
    }
    if (!(e.min_lon <= e.max_lon)) {
      return std::unexpected(sqlite_failure(
          kSqliteConstraint, "rtree constraint failed: " + names.tree + ".(min_lon<=max_lon)"));
    }
  }
  return {};
}

// ---- removal ---------------------------------------------------------------

// `ranges` sorted by their start, overlapping and touching ones merged.
std::vector<EntryIdRange> merged_ranges(std::span<const EntryIdRange> ranges) {
  std::vector<EntryIdRange> sorted;
  for (const EntryIdRange& range : ranges) {
    if (range.begin < range.end) sorted.push_back(range);
  }
  std::sort(sorted.begin(), sorted.end(),
            [](const EntryIdRange& a, const EntryIdRange& b) { return a.begin < b.begin; });
  std::vector<EntryIdRange> merged;
  for (const EntryIdRange& range : sorted) {
    if (!merged.empty() && range.begin <= merged.back().end) {
      merged.back().end = std::max(merged.back().end, range.end);
    } else {
      merged.push_back(range);
    }
  }
  return merged;
}

bool in_ranges(std::span<const EntryIdRange> ranges, std::int64_t id) {
  auto after =
      std::upper_bound(ranges.begin(), ranges.end(), id,
                       [](std::int64_t value, const EntryIdRange& r) { return value < r.begin; });
  return after != ranges.begin() && id < std::prev(after)->end;
}

// The tree's entries in `ranges`, counted on its rowid table.
std::expected<std::size_t, CoreError> count_in_ranges(sqlite::Connection& connection,
                                                      const TreeNames& names,
                                                      std::span<const EntryIdRange> ranges) {
  auto count = prepare(connection,
                       "SELECT count(*) FROM " + names.rowid + " WHERE rowid >= ? AND rowid < ?");
  if (!count) return std::unexpected(count.error());
  std::size_t total = 0;
  for (const EntryIdRange& range : ranges) {
    auto row = fetch(*count, range.begin, range.end);
    if (!row) return std::unexpected(row.error());
    if (*row) total += static_cast<std::size_t>(count->column_int64(0));
  }
  return total;
}

// The values of column 0 of `select` over each range, appended to `out`.
std::expected<void, CoreError> collect_in_ranges(Statement& select,
                                                 std::span<const EntryIdRange> ranges,
                                                 std::vector<std::int64_t>& out) {
  for (const EntryIdRange& range : ranges) {
    for (auto row = fetch(select, range.begin, range.end);; row = or_storage_error(select.step())) {
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      out.push_back(select.column_int64(0));
    }
  }
  return or_storage_error(select.reset());
}

// The entries one by one through the module, as an edit of a few removes them.
std::expected<void, CoreError> remove_each(sqlite::Connection& connection, const TreeNames& names,
                                           std::span<const EntryIdRange> ranges,
                                           std::vector<RtreeEntry>* removed) {
  std::vector<std::int64_t> ids;
  {
    auto select =
        prepare(connection, "SELECT rowid FROM " + names.rowid + " WHERE rowid >= ? AND rowid < ?");
    if (!select) return std::unexpected(select.error());
    if (auto collected = collect_in_ranges(*select, ranges, ids); !collected) return collected;
  }
  auto read = prepare(
      connection, "SELECT min_lat, max_lat, min_lon, max_lon FROM " + names.tree + " WHERE id = ?");
  auto remove = prepare(connection, "DELETE FROM " + names.tree + " WHERE id = ?");
  if (!read) return std::unexpected(read.error());
  if (!remove) return std::unexpected(remove.error());
  for (const std::int64_t id : ids) {
    if (removed != nullptr) {
      auto row = fetch(*read, id);
      if (!row) return std::unexpected(row.error());
      if (*row) {
        // The module answers its float32 values widened; narrowing keeps them.
        removed->push_back({id, static_cast<float>(read->column_double(0)),
                            static_cast<float>(read->column_double(1)),
                            static_cast<float>(read->column_double(2)),
                            static_cast<float>(read->column_double(3))});
      }
      if (auto reset = or_storage_error(read->reset()); !reset) return reset;
    }
    if (auto deleted = run(*remove, id); !deleted) return deleted;
  }
  return {};
}

// The rest of the tree packed anew, for a removal that leaves little of it.
std::expected<void, CoreError> pack_rest(sqlite::Connection& connection, const TreeNames& names,
                                         std::size_t size, std::span<const EntryIdRange> ranges,
                                         std::vector<RtreeEntry>* removed) {
  std::vector<RtreeEntry> entries;
  if (auto read = read_entries(connection, names, size, entries); !read) return read;
  const auto gone = std::partition(entries.begin(), entries.end(),
                                   [&](const RtreeEntry& e) { return !in_ranges(ranges, e.id); });
  if (removed != nullptr) removed->insert(removed->end(), gone, entries.end());
  entries.erase(gone, entries.end());
  return pack(connection, names, size, entries);
}

// One node as stored: its cells, and the depth where it is the root.
struct StoredNode {
  int depth = 0;
  std::vector<RtreeEntry> cells;
};

// The statements that edit one tree's nodes in place.
struct NodeEdits {
  Statement select_node;
  Statement update_node;
  Statement delete_node;
  Statement select_parent;
  Statement delete_parent;
  std::vector<std::byte> blob;

  static std::expected<NodeEdits, CoreError> prepare_for(sqlite::Connection& connection,
                                                         const TreeNames& names, std::size_t size) {
    auto select_node = prepare(connection, "SELECT data FROM " + names.node + " WHERE nodeno = ?");
    auto update_node =
        prepare(connection, "UPDATE " + names.node + " SET data = ? WHERE nodeno = ?");
    auto delete_node = prepare(connection, "DELETE FROM " + names.node + " WHERE nodeno = ?");
    auto select_parent =
        prepare(connection, "SELECT parentnode FROM " + names.parent + " WHERE nodeno = ?");
    auto delete_parent = prepare(connection, "DELETE FROM " + names.parent + " WHERE nodeno = ?");
    for (auto* s : {&select_node, &update_node, &delete_node, &select_parent, &delete_parent}) {
      if (!*s) return std::unexpected(s->error());
    }
    return NodeEdits{std::move(*select_node),   std::move(*update_node),
                     std::move(*delete_node),   std::move(*select_parent),
                     std::move(*delete_parent), std::vector<std::byte>(size)};
  }
};

std::expected<StoredNode, CoreError> load_node(NodeEdits& edits, const TreeNames& names,
                                               std::int64_t node) {
  const auto malformed = [&] {
    return std::unexpected(sqlite_failure(
        kSqliteCorruptVtab, names.tree + ": node " + std::to_string(node) + " is malformed"));
  };
  auto row = fetch(edits.select_node, node);
  if (!row) return std::unexpected(row.error());
  if (!*row || edits.select_node.column_type(0) != Statement::ColumnType::Blob) return malformed();
  const std::span<const std::byte> data = edits.select_node.column_blob(0);
  if (data.size() != edits.blob.size()) return malformed();
  StoredNode stored{get_u16(data.data()), {}};
  const std::size_t cells = get_u16(data.data() + 2);
  if (stored.depth > kMaxDepth || kNodeHeader + cells * kCellBytes > data.size())
    return malformed();
  stored.cells.reserve(cells);
  for (std::size_t i = 0; i < cells; ++i)
    stored.cells.push_back(get_cell(data.data() + kNodeHeader + i * kCellBytes));
  if (auto reset = or_storage_error(edits.select_node.reset()); !reset)
    return std::unexpected(reset.error());
  return stored;
}

std::expected<void, CoreError> store_node(NodeEdits& edits, std::int64_t node, int depth,
                                          std::span<const RtreeEntry> cells) {
  encode_node(edits.blob, node, depth, cells);
  return run(edits.update_node, std::span<const std::byte>(edits.blob), node);
}

// What became of a node below the level being edited: gone, or its cells
// now within `bounds`.
struct NodeChange {
  std::int64_t parent = 0;
  bool removed = false;
  RtreeEntry bounds;  // id: the node
};

// Stores `node` with what is left of its cells and notes the change for its
// parent: a node left empty goes, with its parent mapping. The root stays,
// as an empty leaf once nothing is left under it.
std::expected<void, CoreError> settle_node(NodeEdits& edits, const TreeNames& names,
                                           std::int64_t node, int depth,
                                           std::span<const RtreeEntry> cells,
                                           std::vector<NodeChange>& changes) {
  if (node == 1) return store_node(edits, 1, cells.empty() ? 0 : depth, cells);
  auto row = fetch(edits.select_parent, node);
  if (!row) return std::unexpected(row.error());
  if (!*row) {
    return std::unexpected(sqlite_failure(
        kSqliteCorruptVtab, names.tree + ": node " + std::to_string(node) + " has no parent"));
  }
  const std::int64_t parent = edits.select_parent.column_int64(0);
  if (auto reset = or_storage_error(edits.select_parent.reset()); !reset) return reset;
  if (cells.empty()) {
    if (auto deleted = run(edits.delete_node, node); !deleted) return deleted;
    if (auto deleted = run(edits.delete_parent, node); !deleted) return deleted;
    changes.push_back({parent, true, {node}});
    return {};
  }
  if (auto stored = store_node(edits, node, 0, cells); !stored) return stored;
  changes.push_back({parent, false, bounds_of(node, cells)});
  return {};
}

// While the root has a single child, the child's cells move up into it and
// the tree is one level lower, as the module leaves a tree after a delete.
std::expected<void, CoreError> lower_root(sqlite::Connection& connection, NodeEdits& edits,
                                          const TreeNames& names) {
  auto repoint_entry =
      prepare(connection, "UPDATE " + names.rowid + " SET nodeno = 1 WHERE rowid = ?");
  auto repoint_node =
      prepare(connection, "UPDATE " + names.parent + " SET parentnode = 1 WHERE nodeno = ?");
  if (!repoint_entry) return std::unexpected(repoint_entry.error());
  if (!repoint_node) return std::unexpected(repoint_node.error());
  for (;;) {
    auto root = load_node(edits, names, 1);
    if (!root) return std::unexpected(root.error());
    if (root->depth == 0 || root->cells.size() != 1) return {};
    const std::int64_t child = root->cells.front().id;
    auto below = load_node(edits, names, child);
    if (!below) return std::unexpected(below.error());
    Statement& repoint = root->depth == 1 ? *repoint_entry : *repoint_node;
    for (const RtreeEntry& cell : below->cells) {
      if (auto updated = run(repoint, cell.id); !updated) return updated;
    }
    if (auto deleted = run(edits.delete_node, child); !deleted) return deleted;
    if (auto deleted = run(edits.delete_parent, child); !deleted) return deleted;
    if (auto stored = store_node(edits, 1, root->depth - 1, below->cells); !stored) return stored;
  }
}

// Cuts the entries out of the leaves that hold them (found on the rowid
// table), then walks up level by level: a node left empty is dropped from
// its parent, any other one's box in its parent is tightened to what it
// still holds. Only the nodes on the paths to those leaves are read, so a
// layer lying in subtrees of its own takes those subtrees whole.
std::expected<void, CoreError> prune(sqlite::Connection& connection, const TreeNames& names,
                                     std::size_t size, std::span<const EntryIdRange> ranges,
                                     std::size_t count, std::vector<RtreeEntry>* removed) {
  std::vector<std::int64_t> leaves;
  leaves.reserve(count);
  {
    auto select = prepare(connection,
                          "SELECT nodeno FROM " + names.rowid + " WHERE rowid >= ? AND rowid < ?");
    if (!select) return std::unexpected(select.error());
    if (auto collected = collect_in_ranges(*select, ranges, leaves); !collected) return collected;
    auto forget =
        prepare(connection, "DELETE FROM " + names.rowid + " WHERE rowid >= ? AND rowid < ?");
    if (!forget) return std::unexpected(forget.error());
    for (const EntryIdRange& range : ranges) {
      if (auto deleted = run(*forget, range.begin, range.end); !deleted) return deleted;
    }
  }
  const std::size_t found = leaves.size();
  std::sort(leaves.begin(), leaves.end());
  leaves.erase(std::unique(leaves.begin(), leaves.end()), leaves.end());

  auto edits = NodeEdits::prepare_for(connection, names, size);
  if (!edits) return std::unexpected(edits.error());
  std::vector<NodeChange> changes;
  std::size_t cut = 0;
  for (const std::int64_t leaf : leaves) {
    auto node = load_node(*edits, names, leaf);
    if (!node) return std::unexpected(node.error());
    const auto gone =
        std::stable_partition(node->cells.begin(), node->cells.end(),
                              [&](const RtreeEntry& e) { return !in_ranges(ranges, e.id); });
    cut += static_cast<std::size_t>(node->cells.end() - gone);
    if (removed != nullptr) removed->insert(removed->end(), gone, node->cells.end());
    node->cells.erase(gone, node->cells.end());
    if (auto settled = settle_node(*edits, names, leaf, node->depth, node->cells, changes);
        !settled)
      return settled;
  }
  if (cut != found) {
    return std::unexpected(
        sqlite_failure(kSqliteCorruptVtab, names.tree + ": rowid table and leaves disagree"));
  }

  for (int height = 1; !changes.empty(); ++height) {
    if (height > kMaxDepth) {
      return std::unexpected(
          sqlite_failure(kSqliteCorruptVtab, names.tree + ": parent chain too long"));
    }
    std::sort(changes.begin(), changes.end(), [](const NodeChange& a, const NodeChange& b) {
      return a.parent != b.parent ? a.parent < b.parent : a.bounds.id < b.bounds.id;
    });
    std::vector<NodeChange> above;
    for (auto first = changes.begin(); first != changes.end();) {
      const std::int64_t parent = first->parent;
      const auto last = std::find_if(first, changes.end(),
                                     [&](const NodeChange& c) { return c.parent != parent; });
      auto node = load_node(*edits, names, parent);
      if (!node) return std::unexpected(node.error());
      std::vector<RtreeEntry> kept;
      kept.reserve(node->cells.size());
      for (const RtreeEntry& cell : node->cells) {
        const auto change =
            std::lower_bound(first, last, cell.id,
                             [](const NodeChange& c, std::int64_t id) { return c.bounds.id < id; });
        if (change == last || change->bounds.id != cell.id) {
          kept.push_back(cell);
        } else if (!change->removed) {
          kept.push_back(change->bounds);
        }
      }
      if (auto settled = settle_node(*edits, names, parent, node->depth, kept, above); !settled)
        return settled;
      first = last;
    }
    changes = std::move(above);
  }
  return lower_root(connection, *edits, names);
}

}  // namespace

float rtree_round_down(double value) {
  // A NaN is bound as NULL, which the module reads as 0.
  if (std::isnan(value)) return 0.0f;
  float rounded = static_cast<float>(value);
  if (rounded > value)
    rounded = static_cast<float>(value * (value < 0 ? kAwayFromZero : kTowardsZero));
  return rounded;
}

float rtree_round_up(double value) {
  if (std::isnan(value)) return 0.0f;
  float rounded = static_cast<float>(value);
  if (rounded < value)
    rounded = static_cast<float>(value * (value < 0 ? kTowardsZero : kAwayFromZero));
  return rounded;
}

RtreeEntry rtree_entry(std::int64_t id, double min_lat, double max_lat, double min_lon,
                       double max_lon) {
  return {id, rtree_round_down(min_lat), rtree_round_up(max_lat), rtree_round_down(min_lon),
          rtree_round_up(max_lon)};
}

namespace {

// The route of a batch that cannot be joined under the root.
RtreeWrite rebuild_or_each(std::size_t tree_entries, std::size_t new_entries) {
  return tree_entries <= kRebuildEntriesPerNewEntry * new_entries ? RtreeWrite::Packed
                                                                  : RtreeWrite::PerRow;
}

}  // namespace

RtreeWrite choose_rtree_write(std::size_t tree_entries, std::size_t new_entries) {
  if (new_entries < kPerRowBatch) return RtreeWrite::PerRow;
  if (tree_entries <= kJoinEntriesPerNewEntry * new_entries) return RtreeWrite::Packed;
  if (new_entries < kJoinBatch) return rebuild_or_each(tree_entries, new_entries);
  return RtreeWrite::Joined;
}

std::expected<void, CoreError> add_rtree_entries(sqlite::Connection& connection, RowTable table,
                                                 std::vector<RtreeEntry> entries) {
  if (entries.empty()) return {};
  const TreeNames names(table);
  auto existing = entry_count(connection, names);
  if (!existing) return std::unexpected(existing.error());
  const RtreeWrite route = choose_rtree_write(*existing, entries.size());
  return add_rtree_entries(connection, table, std::move(entries), route);
}

std::expected<void, CoreError> add_new_layer_rtree_entries(sqlite::Connection& connection,
                                                           RowTable table,
                                                           std::vector<RtreeEntry> entries) {
  if (entries.empty()) return {};
  const TreeNames names(table);
  auto existing = entry_count(connection, names);
  if (!existing) return std::unexpected(existing.error());
  RtreeWrite route = choose_rtree_write(*existing, entries.size());
  // Packing anew would read and rewrite every other layer's entries too.
  if (route == RtreeWrite::Packed && *existing > 0 && entries.size() >= kJoinBatch) {
    route = RtreeWrite::Joined;
  }
  return add_rtree_entries(connection, table, std::move(entries), route);
}

std::expected<void, CoreError> add_rtree_entries(sqlite::Connection& connection, RowTable table,
                                                 std::vector<RtreeEntry> entries,
                                                 RtreeWrite route) {
  if (entries.empty()) return {};
  const TreeNames names(table);
  if (auto checked = check_boxes(names, entries); !checked) return checked;
  auto size = node_size(connection, names);
  if (!size) return std::unexpected(size.error());
  const std::size_t per_node = (*size - kNodeHeader) / kCellBytes;
  if (route == RtreeWrite::PerRow) return insert_each(connection, names, per_node, entries);
  auto existing = entry_count(connection, names);
  if (!existing) return std::unexpected(existing.error());
  if (route == RtreeWrite::Joined) {
    auto root = read_root(connection, names, *size);
    if (!root) return std::unexpected(root.error());
    auto joined = join_under_root(connection, names, *size, *root, entries);
    if (!joined) return std::unexpected(joined.error());
    if (*joined) return {};
    auto raised = raise_root(connection, names, *size, *root, entries);
    if (!raised) return std::unexpected(raised.error());
    if (*raised) return {};
    if (rebuild_or_each(*existing, entries.size()) == RtreeWrite::PerRow) {
      return insert_each(connection, names, per_node, entries);
    }
  }
  if (*existing > 0) {
    // Exactly as large as the whole tree, so that the scratch stays at one
    // entry's 24 bytes per entry of the tree.
    std::vector<RtreeEntry> all;
    all.reserve(entries.size() + *existing);
    all.insert(all.end(), entries.begin(), entries.end());
    entries = std::vector<RtreeEntry>();
    if (auto read = read_entries(connection, names, *size, all); !read) return read;
    entries = std::move(all);
  }
  return pack(connection, names, *size, entries);
}

// ---- removal ---------------------------------------------------------------

namespace {

// Below this many removed entries the module removes them, as any edit of a
// few does. The rest of the tree is packed anew once it holds at most one
// entry per this many removed: a pruned tree would be left with nodes
// nearly empty, and packing the few left costs less than the removal.
constexpr std::size_t kPerRowRemoval = kPerRowBatch;
constexpr std::size_t kRemovedPerEntryLeftForRepack = 8;

}  // namespace

RtreeRemoval choose_rtree_removal(std::size_t tree_entries, std::size_t removed_entries) {
  if (removed_entries < kPerRowRemoval) return RtreeRemoval::PerRow;
  const std::size_t left = tree_entries - std::min(tree_entries, removed_entries);
  if (left * kRemovedPerEntryLeftForRepack <= removed_entries) return RtreeRemoval::Packed;
  return RtreeRemoval::Pruned;
}

std::vector<EntryIdRange> entry_id_ranges(std::vector<std::int64_t> ids) {
  std::sort(ids.begin(), ids.end());
  std::vector<EntryIdRange> ranges;
  for (const std::int64_t id : ids) {
    if (!ranges.empty() && id <= ranges.back().end) {
      ranges.back().end = std::max(ranges.back().end, id + 1);
    } else {
      ranges.push_back({id, id + 1});
    }
  }
  return ranges;
}

std::expected<std::size_t, CoreError> remove_rtree_entries(sqlite::Connection& connection,
                                                           RowTable table,
                                                           std::span<const EntryIdRange> ranges,
                                                           std::vector<RtreeEntry>* removed) {
  return remove_rtree_entries(connection, table, ranges, std::nullopt, removed);
}

std::expected<std::size_t, CoreError> remove_rtree_entries(sqlite::Connection& connection,
                                                           RowTable table,
                                                           std::span<const EntryIdRange> ranges,
                                                           std::optional<RtreeRemoval> route,
                                                           std::vector<RtreeEntry>* removed) {
  const TreeNames names(table);
  const std::vector<EntryIdRange> merged = merged_ranges(ranges);
  auto count = count_in_ranges(connection, names, merged);
  if (!count) return std::unexpected(count.error());
  if (*count == 0) return 0;
  if (!route) {
    auto tree = entry_count(connection, names);
    if (!tree) return std::unexpected(tree.error());
    route = choose_rtree_removal(*tree, *count);
  }
  std::expected<void, CoreError> done;
  if (*route == RtreeRemoval::PerRow) {
    done = remove_each(connection, names, merged, removed);
  } else {
    auto size = node_size(connection, names);
    if (!size) return std::unexpected(size.error());
    done = *route == RtreeRemoval::Packed
               ? pack_rest(connection, names, *size, merged, removed)
               : prune(connection, names, *size, merged, *count, removed);
  }
  if (!done) return std::unexpected(done.error());
  return *count;
}

}  // namespace korv

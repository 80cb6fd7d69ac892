#pragma once

// Bulk writing and removal of R*Tree entries. A large batch is written
// straight into the tree's own tables (<name>_node, <name>_rowid,
// <name>_parent) as a tree packed from sorted entries, in the node layout
// SQLite's rtree module reads: an ordinary rtree table that any SQLite opens,
// queries and edits as before. A large removal edits the same tables.
// Everything happens in the caller's open transaction.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "core/core_error.hpp"
#include "storage/layers.hpp"
#include "storage/sqlite.hpp"

namespace korv {

// One entry as the tree stores it: float32 bounds, rounded outward.
struct RtreeEntry {
  std::int64_t id = 0;
  float min_lat = 0;
  float max_lat = 0;
  float min_lon = 0;
  float max_lon = 0;

  friend bool operator==(const RtreeEntry&, const RtreeEntry&) = default;
};
static_assert(sizeof(RtreeEntry) == 24);

// A REAL as an INSERT into an rtree table stores it: the float32 at or below
// it for a minimum, at or above it for a maximum.
float rtree_round_down(double value);
float rtree_round_up(double value);

RtreeEntry rtree_entry(std::int64_t id, double min_lat, double max_lat, double min_lon,
                       double max_lon);

// How a batch reaches the tree; chosen by choose_rtree_write.
enum class RtreeWrite : std::uint8_t {
  PerRow,  // INSERT after INSERT through the rtree module, in spatial order
  Packed,  // the whole tree packed anew from its entries and the batch
  Joined,  // the batch packed apart and joined under the root; where the
           // root has no room, under a new root a level up beside the old
           // one; where that cannot be, Packed or PerRow as the sizes say
};

RtreeWrite choose_rtree_write(std::size_t tree_entries, std::size_t new_entries);

// Adds `entries` to the R*Tree of `table`. The vector is consumed (sorted and
// reused as scratch). A box with its minimum above its maximum, or an id the
// tree already holds, fails as the rtree module's INSERT would.
std::expected<void, CoreError> add_rtree_entries(sqlite::Connection& connection, RowTable table,
                                                 std::vector<RtreeEntry> entries);

// As add_rtree_entries, for the entries of a layer the tree holds none of
// yet (a result layer): a large batch is joined under the root, in subtrees
// of its own, whenever the root (or a new root a level up) has room, so that
// its cost follows the layer rather than the whole tree; otherwise the route
// is the usual one.
std::expected<void, CoreError> add_new_layer_rtree_entries(sqlite::Connection& connection,
                                                           RowTable table,
                                                           std::vector<RtreeEntry> entries);

// As add_rtree_entries with the route forced; for tests and benchmarks.
std::expected<void, CoreError> add_rtree_entries(sqlite::Connection& connection, RowTable table,
                                                 std::vector<RtreeEntry> entries, RtreeWrite route);

// How a batch leaves the tree; chosen by choose_rtree_removal.
enum class RtreeRemoval : std::uint8_t {
  PerRow,  // DELETE after DELETE through the rtree module
  Pruned,  // cut out of the leaves that hold them: nodes left empty go,
           // the boxes above are tightened, the rest is not read
  Packed,  // the rest of the tree packed anew
};

RtreeRemoval choose_rtree_removal(std::size_t tree_entries, std::size_t removed_entries);

// The fewest ranges that hold exactly `ids`, in order.
std::vector<EntryIdRange> entry_id_ranges(std::vector<std::int64_t> ids);

// Removes every entry of the R*Tree of `table` whose id lies in one of
// `ranges` and answers how many there were; with `removed`, the entries
// are appended to it as the tree stored them. Ids without an entry are
// passed over.
std::expected<std::size_t, CoreError> remove_rtree_entries(
    sqlite::Connection& connection, RowTable table, std::span<const EntryIdRange> ranges,
    std::vector<RtreeEntry>* removed = nullptr);

// As remove_rtree_entries with the route forced when given; for tests and
// benchmarks.
std::expected<std::size_t, CoreError> remove_rtree_entries(
    sqlite::Connection& connection, RowTable table, std::span<const EntryIdRange> ranges,
    std::optional<RtreeRemoval> route, std::vector<RtreeEntry>* removed = nullptr);

}  // namespace korv

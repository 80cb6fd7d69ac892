#pragma once

// Reads the file through SQLite's own page cache while it lives: a whole
// layer stepped through the memory map would leave up to the map's size of
// the file resident in the process, beside the rows it copies out.

#include <cstdint>
#include <string>

#include "storage/sqlite.hpp"

namespace korv {

class MapOff {
 public:
  explicit MapOff(sqlite::Connection& connection) : connection_(connection) {
    auto size = connection.query_int64("PRAGMA mmap_size");
    if (size && *size && **size > 0 && connection.execute("PRAGMA mmap_size = 0")) size_ = **size;
  }
  ~MapOff() {
    // A failure only leaves the map off.
    if (size_ > 0) (void)connection_.execute("PRAGMA mmap_size = " + std::to_string(size_));
  }
  MapOff(const MapOff&) = delete;
  MapOff& operator=(const MapOff&) = delete;

 private:
  sqlite::Connection& connection_;
  std::int64_t size_ = 0;
};

}  // namespace korv

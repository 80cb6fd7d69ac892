#pragma once

#include <cstdint>

namespace korv {

// What a move of source files carried over.
struct MovedFiles {
  std::uint32_t files_moved = 0;
  std::uint64_t rows_moved = 0;

  friend bool operator==(const MovedFiles&, const MovedFiles&) = default;
};

}  // namespace korv

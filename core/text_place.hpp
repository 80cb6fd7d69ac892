#pragma once

#include <cstddef>

namespace korv {

// Where in a text a fault lies: line from 1, column in bytes since the last
// line feed.
struct TextPlace {
  std::size_t line = 0;
  std::size_t column = 0;

  friend bool operator==(TextPlace, TextPlace) = default;
};

}  // namespace korv

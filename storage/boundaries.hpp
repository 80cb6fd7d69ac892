#pragma once

// A boundary feature as listed with its row number.

#include <cstdint>

#include "storage/layer_row.hpp"

namespace korv {

struct BoundaryRecord {
  std::uint32_t idx = 0;
  BoundaryFeature feature;

  friend bool operator==(const BoundaryRecord&, const BoundaryRecord&) = default;
};

}  // namespace korv

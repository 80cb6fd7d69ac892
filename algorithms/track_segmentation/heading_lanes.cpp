// The heading lanes at each width, each built under the instructions it
// needs, and the run-time choice among them. Every width must give the
// numbers of the plain steps (test_and_add, spread_tolerance, fold_heading),
// which the equivalence test checks at each width and with the lanes off.

#include "algorithms/track_segmentation/heading_lanes.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

namespace korv {
namespace scan_detail {
namespace {

// The lanes' work at each width, each under the instructions it needs.
#if defined(__x86_64__)
#pragma GCC push_options
#pragma GCC target("avx512f,avx512dq,avx512vl")
#define KORV_LANE_WIDTH 8
#define KORV_LANE_SPACE wide_lanes
#include "algorithms/track_segmentation/heading_lanes.inc"
#undef KORV_LANE_SPACE
#undef KORV_LANE_WIDTH
#pragma GCC pop_options

#pragma GCC push_options
#pragma GCC target("avx2")
#define KORV_LANE_WIDTH 4
#define KORV_LANE_SPACE avx2_lanes
#include "algorithms/track_segmentation/heading_lanes.inc"
#undef KORV_LANE_SPACE
#undef KORV_LANE_WIDTH
#pragma GCC pop_options
#endif

#define KORV_LANE_WIDTH 2
#define KORV_LANE_SPACE plain_lanes
#include "algorithms/track_segmentation/heading_lanes.inc"
#undef KORV_LANE_SPACE
#undef KORV_LANE_WIDTH

std::atomic<int> pinned_heading_lanes{0};

bool machine_has(int width) {
#if defined(__x86_64__)
  if (width == 8) {
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl");
  }
  if (width == 4) return __builtin_cpu_supports("avx2");
#endif
  return width == 2;
}

}  // namespace

HeadingLaneRunner heading_lane_runner() {
  const int pinned = pinned_heading_lanes.load(std::memory_order_relaxed);
#if defined(__x86_64__)
  if ((pinned == 0 || pinned == 8) && machine_has(8)) return wide_lanes::run_lanes;
  if ((pinned == 0 || pinned >= 4) && machine_has(4)) return avx2_lanes::run_lanes;
#endif
  return plain_lanes::run_lanes;
}

}  // namespace scan_detail

void pin_heading_lanes(int width) {
  scan_detail::pinned_heading_lanes.store(width, std::memory_order_relaxed);
}

bool heading_lanes_supported(int width) { return width == 0 || scan_detail::machine_has(width); }

}  // namespace korv

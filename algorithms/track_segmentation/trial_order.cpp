// The forms of the gate scan: which of a run's 64 heading gates a segment
// passes. The wide form must give the bits of open_gates_by_lane, the
// plain one, for every gate.

#include "algorithms/track_segmentation/trial_order.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <cmath>
#include <cstddef>
#include <cstdint>

namespace korv::scan_detail {
namespace {

// Which of 64 gates a segment of folded heading `heading` may pass: within
// the tolerance of the axis, on either side of the fold. Each form below is
// chosen at run time by gate_scan (not by the compiler's clones, whose
// choosing runs before a sanitizer's run time is ready).
[[gnu::always_inline]] inline std::uint64_t open_gates_by_lane(const float* axis, const float* tolerance,
                                                               float heading) {
  constexpr float kPiFloat = static_cast<float>(kPi);
  std::uint64_t open = 0;
  for (std::size_t k = 0; k < 64; ++k) {
    const float distance = std::abs(axis[k] - heading);
    const bool near = (distance <= tolerance[k]) | (kPiFloat - distance <= tolerance[k]);
    open |= std::uint64_t{near} << k;
  }
  return open;
}

std::uint64_t open_gates_plain(const float* axis, const float* tolerance, float heading) {
  return open_gates_by_lane(axis, tolerance, heading);
}

#if defined(__x86_64__)
[[gnu::target("avx2")]] std::uint64_t open_gates_avx2(const float* axis, const float* tolerance, float heading) {
  return open_gates_by_lane(axis, tolerance, heading);
}
#endif

#if defined(__x86_64__)
// The same, sixteen gates to a comparison, whose masks are the bits.
[[gnu::target("avx512f,avx512dq")]] std::uint64_t open_gates_wide(const float* axis, const float* tolerance, float heading) {
  const __m512 toward = _mm512_set1_ps(heading);
  const __m512 half_turn = _mm512_set1_ps(static_cast<float>(kPi));
  const __m512 sign = _mm512_set1_ps(-0.0f);
  std::uint64_t open = 0;
  for (int part = 0; part < 4; ++part) {
    const __m512 limit = _mm512_loadu_ps(tolerance + 16 * part);
    const __m512 distance = _mm512_andnot_ps(sign, _mm512_sub_ps(_mm512_loadu_ps(axis + 16 * part), toward));
    const __mmask16 near = _mm512_cmp_ps_mask(distance, limit, _CMP_LE_OQ) |
                           _mm512_cmp_ps_mask(_mm512_sub_ps(half_turn, distance), limit, _CMP_LE_OQ);
    open |= std::uint64_t{near} << (16 * part);
  }
  return open;
}
#endif

}  // namespace

GateScan gate_scan() {
#if defined(__x86_64__)
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq")) return open_gates_wide;
  if (__builtin_cpu_supports("avx2")) return open_gates_avx2;
#endif
  return open_gates_plain;
}

}  // namespace korv::scan_detail

/*
 * Trims a memory range inward to whole 2 MiB pages and, on Linux, hints that the kernel should
 * back them with huge pages.
 */
#include "core/huge_pages.hpp"

#include <cstdint>

#include "core/allocator.hpp"

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace korv {

void prefer_huge_pages(const void* data, std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  if (data == nullptr || bytes < kOwnMappingBytes) return;
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  // Rounding inward leaves neighbours alone: 5 MiB from 1 MiB gives 2 to 6.
  const std::uintptr_t first = (begin + kHugePageSize - 1) & ~(kHugePageSize - 1);
  const std::uintptr_t last = (begin + bytes) & ~(kHugePageSize - 1);
  if (last <= first) return;
  // A refusal (no transparent huge pages) leaves ordinary pages.
  (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
  (void)data;
  (void)bytes;
#endif
}

}  // namespace korv

/*
 * Rounds a buffer inward to whole 2 MiB pages and advises the kernel on those alone.
 */
#include "ingest/huge_pages.hpp"

#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace korv {

void advise_huge_pages(void* data, std::size_t size) {
#if defined(MADV_HUGEPAGE)
  const auto start = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (start + kHugePageSize - 1) & ~(kHugePageSize - 1);
  const std::uintptr_t last = (start + size) & ~(kHugePageSize - 1);
  // A buffer from 1 MiB to 5 MiB gives 2 to 4 MiB; one holding no whole page stops here.
  if (last <= first) return;
  // A refusal (no transparent huge pages) leaves ordinary pages.
  (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
  (void)data;
  (void)size;
#endif
}

}  // namespace korv

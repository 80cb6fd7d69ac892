#pragma once

// Live heap bytes and their peak, counted by usable block size, for the
// benchmarks' peak-memory figures. It replaces the global operator new and
// delete: include it in the benchmark's one source file only.

#include <malloc.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace korv::bench::heap {

inline std::atomic<std::size_t> live_bytes{0};
inline std::atomic<std::size_t> peak_bytes{0};

inline void* counted_allocate(std::size_t size) {
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) throw std::bad_alloc();
  const std::size_t now =
      live_bytes.fetch_add(malloc_usable_size(block), std::memory_order_relaxed) +
      malloc_usable_size(block);
  std::size_t peak = peak_bytes.load(std::memory_order_relaxed);
  while (now > peak && !peak_bytes.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
  return block;
}

inline void counted_free(void* block) noexcept {
  if (block == nullptr) return;
  live_bytes.fetch_sub(malloc_usable_size(block), std::memory_order_relaxed);
  std::free(block);
}

// Starts a peak measurement from the bytes live now, which it answers.
inline std::size_t restart_peak() {
  const std::size_t live = live_bytes.load();
  peak_bytes.store(live);
  return live;
}

// The peak since restart_peak, above the bytes live at its start.
inline std::size_t peak_above(std::size_t start) { return peak_bytes.load() - start; }

}  // namespace korv::bench::heap

void* operator new(std::size_t size) { return korv::bench::heap::counted_allocate(size); }
void* operator new[](std::size_t size) { return korv::bench::heap::counted_allocate(size); }
void operator delete(void* block) noexcept { korv::bench::heap::counted_free(block); }
void operator delete[](void* block) noexcept { korv::bench::heap::counted_free(block); }
void operator delete(void* block, std::size_t) noexcept { korv::bench::heap::counted_free(block); }
void operator delete[](void* block, std::size_t) noexcept { korv::bench::heap::counted_free(block); }

#pragma once

// How the process's allocator holds memory. Column buffers of a layer run
// to tens of megabytes; glibc would raise its mmap threshold after the
// first such free and from then on carve them from its arenas, which keep
// what is freed. With the threshold fixed, every block of at least
// kOwnMappingBytes is a mapping of its own, given back to the system the
// moment it is freed.

#include <cstddef>

namespace korv {

inline constexpr std::size_t kOwnMappingBytes = std::size_t{4} << 20;

// Fixes the mmap threshold at kOwnMappingBytes. Call it once, first thing
// in main.
void fix_allocator_thresholds();

// Gives the free pages malloc's arenas hold back to the system. It walks
// every arena, so it belongs on a worker thread after a large release
// (a project's close), never on the main thread or under a lock.
void release_free_memory();

}  // namespace korv

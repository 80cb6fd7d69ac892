#pragma once

// Large arrays that are filled once, front to back, fault their memory in
// far fewer, larger pages where the system lets a process ask for them:
// in a virtual machine each page fault costs several microseconds, which a
// layer's worth of small pages turns into a good part of a whole-layer read.
//
// The hint is given only to a block that is a mapping of its own (see
// core/allocator.hpp): one carved from malloc's arenas would leave its
// large pages there, held by the arena, after the block is freed.

#include <cstddef>
#include <vector>

namespace korv {

inline constexpr std::size_t kHugePageSize = std::size_t{2} << 20;

// Asks for large pages over the whole large-page-aligned part of
// [data, data + bytes) when the block is large enough to be its own
// mapping; a hint only, ignored where it cannot be given. Call it before
// the memory is first touched.
void prefer_huge_pages(const void* data, std::size_t bytes);

// The same over a vector's reserved storage.
template <class T>
void prefer_huge_pages(const std::vector<T>& storage) {
  prefer_huge_pages(storage.data(), storage.capacity() * sizeof(T));
}

// Reserves room for `count` elements in an empty vector and gives its
// untouched buffer the hint.
template <class Vector>
void reserve_with_huge_pages(Vector& vector, std::size_t count) {
  vector.reserve(count);
  prefer_huge_pages(vector.data(), vector.capacity() * sizeof(typename Vector::value_type));
}

}  // namespace korv

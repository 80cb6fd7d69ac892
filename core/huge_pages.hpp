#pragma once

// Large arrays that are filled once, front to back, fault their memory in
// far fewer, larger pages where the system lets a process ask for them:
// in a virtual machine each page fault costs several microseconds, which a
// layer's worth of small pages turns into a good part of a whole-layer read.

#include <cstddef>
#include <vector>

namespace korv {

// Asks for large pages over the whole large-page-aligned part of
// [data, data + bytes); a hint only, ignored where it cannot be given.
void prefer_huge_pages(const void* data, std::size_t bytes);

// The same over a vector's reserved storage.
template <class T>
void prefer_huge_pages(const std::vector<T>& storage) {
  prefer_huge_pages(storage.data(), storage.capacity() * sizeof(T));
}

}  // namespace korv

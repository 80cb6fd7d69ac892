#pragma once

// Large buffers that are written once from end to end (a whole file's text,
// blocks of coordinates) fault in far faster in 2 MiB pages: one fault and
// one TLB entry where there would be 512. It is only a hint to the kernel;
// the memory behaves the same either way.

#include <cstddef>

namespace korv {

inline constexpr std::size_t kHugePageSize = std::size_t{2} << 20;

// Advises the whole huge pages inside [data, data + size); call it before
// the memory is first touched. Does nothing where the system has no such
// advice.
void advise_huge_pages(void* data, std::size_t size);

// Reserves room for `count` elements in an empty vector and advises its
// untouched buffer.
template <class Vector>
void reserve_with_huge_pages(Vector& vector, std::size_t count) {
  vector.reserve(count);
  advise_huge_pages(vector.data(), vector.capacity() * sizeof(typename Vector::value_type));
}

}  // namespace korv

#pragma once
// Memory for the large arrays of an events table. Blocks of 2 MiB and more come straight from
// the kernel, aligned and marked for transparent huge pages: a file of a million rows would
// otherwise pay one page fault per 4 KiB it fills, which costs more than parsing the rows.
// Smaller blocks come from operator new. Throws std::bad_alloc like it.
#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

namespace tavro::value {

void* large_allocate(std::size_t bytes);
void large_deallocate(void* p, std::size_t bytes) noexcept;

template <class T>
struct LargeAllocator {
  using value_type = T;
  LargeAllocator() = default;
  template <class U>
  LargeAllocator(const LargeAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) {
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(large_allocate(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept { large_deallocate(p, n * sizeof(T)); }
  friend bool operator==(const LargeAllocator&, const LargeAllocator&) { return true; }
};
template <class T>
using LargeVector = std::vector<T, LargeAllocator<T>>;

}  // namespace tavro::value

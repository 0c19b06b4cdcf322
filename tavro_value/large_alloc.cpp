/*
 * Provides memory for LargeVector. Requests under 2 MiB go to operator new. Larger ones get an
 * anonymous mapping rounded up to a 2 MiB multiple, aligned to 2 MiB and advised for huge pages.
 * large_deallocate chooses its path by the same size test, so it must get the byte count that was
 * allocated.
 */
#include "tavro_value/large_alloc.hpp"

#include <sys/mman.h>

#include <cstdint>
#include <new>

namespace tavro::value {

namespace {
constexpr std::size_t HUGE_PAGE = std::size_t{2} << 20;
// Rounds up to a whole huge page. Example: 3 MiB becomes 4 MiB.
std::size_t huge_rounded(std::size_t bytes) { return (bytes + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1); }
}  // namespace

void* large_allocate(std::size_t bytes) {
  if (bytes < HUGE_PAGE) return ::operator new(bytes);
  // Guards the rounding and the extra huge page below against overflowing size_t.
  if (bytes > SIZE_MAX - 2 * HUGE_PAGE) throw std::bad_alloc();
  const std::size_t size = huge_rounded(bytes);
  // Map one huge page more than needed and trim both ends to a huge-page boundary.
  void* raw =
      ::mmap(nullptr, size + HUGE_PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  auto start = reinterpret_cast<std::uintptr_t>(raw);
  auto aligned = (start + HUGE_PAGE - 1) & ~(std::uintptr_t{HUGE_PAGE} - 1);
  if (aligned > start) ::munmap(raw, aligned - start);
  // The unused tail past aligned + size is unmapped. When the mapping already started aligned,
  // this is the whole extra huge page.
  if (std::size_t tail = start + HUGE_PAGE - aligned)
    ::munmap(reinterpret_cast<void*>(aligned + size), tail);
#ifdef MADV_HUGEPAGE
  ::madvise(reinterpret_cast<void*>(aligned), size, MADV_HUGEPAGE);  // a hint; refusal is fine
#endif
  return reinterpret_cast<void*>(aligned);
}

void large_deallocate(void* p, std::size_t bytes) noexcept {
  if (!p) return;
  if (bytes < HUGE_PAGE)
    ::operator delete(p);
  else
    ::munmap(p, huge_rounded(bytes));
}

}  // namespace tavro::value

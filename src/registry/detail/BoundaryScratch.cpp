/*
 * Gives out and takes back memory for large temporary tables: on Linux, sizes of 64 KiB and more
 * are mapped straight from the system and smaller ones come from the heap, and since the size
 * alone tells FreeScratch which of the two to undo, it must be the size that was allocated.
 */
#include "registry/detail/BoundaryScratch.hpp"

#include <cstdint>

#ifdef __linux__
#include <sys/mman.h>
#endif

namespace aislewing::registry::detail {

namespace {

/// Scratch tables from this size on get pages of their own.
constexpr std::size_t OwnPagesFrom = std::size_t{64} << 10;

}  // namespace

void AdviseHugePages(void* data, std::size_t bytes) {
#ifdef __linux__
  constexpr std::uintptr_t LargePage = std::uintptr_t{2} << 20;
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  // The start is rounded up and the end down to 2 MiB, so the hint covers whole large pages inside
  // the table.
  const std::uintptr_t first = (begin + LargePage - 1) & ~(LargePage - 1);
  const std::uintptr_t last = (begin + bytes) & ~(LargePage - 1);
  if (bytes >= 2 * LargePage && last > first) {
    ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
  }
#else
  (void)data;
  (void)bytes;
#endif
}

void* AllocateScratch(std::size_t bytes) {
#ifdef __linux__
  if (bytes >= OwnPagesFrom) {
    void* pages =
        ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pages == MAP_FAILED) throw std::bad_alloc();
    return pages;
  }
#endif
  return ::operator new(bytes);
}

void FreeScratch(void* data, std::size_t bytes) noexcept {
#ifdef __linux__
  if (bytes >= OwnPagesFrom) {
    ::munmap(data, bytes);
    return;
  }
#endif
  ::operator delete(data);
}

}  // namespace aislewing::registry::detail

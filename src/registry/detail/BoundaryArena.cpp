/*
 * Hands out zeroed words from one block by advancing an offset. Reserve obtains the block, already
 * zeroed by the system or calloc, and Release returns it whole; single pieces are never freed.
 */
#include "registry/detail/BoundaryArena.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "registry/detail/BoundaryScratch.hpp"

#ifdef __linux__
#include <sys/mman.h>
#endif

namespace aislewing::registry::detail {

bool BoundaryArena::Reserve(std::size_t words, bool largePages) {
  if (words > std::numeric_limits<std::size_t>::max() / sizeof(std::uint32_t)) return false;
  // A request for zero words still takes one, as mmap refuses an empty length.
  const std::size_t bytes = std::max<std::size_t>(words, 1) * sizeof(std::uint32_t);
#ifdef __linux__
  void* pages = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (pages == MAP_FAILED) return false;
  constexpr std::size_t SmallPart = std::size_t{2} << 20;
  if (largePages && bytes > SmallPart) {
    AdviseHugePages(static_cast<char*>(pages) + SmallPart, bytes - SmallPart);
  }
#else
  (void)largePages;
  void* pages = std::calloc(bytes, 1);
  if (pages == nullptr) return false;
#endif
  base_ = static_cast<std::uint32_t*>(pages);
  capacity_ = bytes / sizeof(std::uint32_t);
  return true;
}

void BoundaryArena::Release() {
  if (base_ == nullptr) return;
#ifdef __linux__
  ::munmap(base_, capacity_ * sizeof(std::uint32_t));
#else
  std::free(base_);
#endif
  base_ = nullptr;
  capacity_ = 0;
}

std::uint32_t* BoundaryArena::Allocate(std::size_t words) {
  const std::lock_guard lock(mutex_);
  // Comparing with the room left avoids a wrapping sum. With 10 words reserved and 8 used, 2 fit,
  // while 3 get null and change nothing.
  if (words > capacity_ - used_) return nullptr;
  std::uint32_t* at = base_ + used_;
  used_ += words;
  usedBytes_.store(used_ * sizeof(std::uint32_t), std::memory_order_relaxed);
  return at;
}

}  // namespace aislewing::registry::detail

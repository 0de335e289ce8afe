#pragma once

#include <cstddef>
#include <limits>
#include <new>
#include <vector>

namespace aislewing::registry::detail {

/// Asks for large pages under a big table that is about to be filled: a fault per 4 KiB page
/// costs more than filling it. Only a hint; where it is refused, small pages serve.
void AdviseHugePages(void* data, std::size_t bytes);

/// Room for a scratch table of `bytes`: pages of its own from the system when it is large, else
/// from the heap. Fails with std::bad_alloc.
void* AllocateScratch(std::size_t bytes);
/// Gives back room from AllocateScratch of the same size.
void FreeScratch(void* data, std::size_t bytes) noexcept;

/// Allocates the boundary loader's large scratch tables straight from the system and gives them
/// back when they are freed. Left to malloc, tens of megabytes freed at the end of a load would
/// stay with the process (in the main heap below the tables kept, and in the arenas of the
/// threads that index), so the bridge would hold about half as much again as the set it loaded.
/// Small blocks come from the heap as usual.
template <typename T>
class BoundaryScratch {
 public:
  using value_type = T;
  BoundaryScratch() = default;
  template <typename U>
  BoundaryScratch(const BoundaryScratch<U>&) noexcept {}

  T* allocate(std::size_t n) {
    if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_alloc();
    return static_cast<T*>(AllocateScratch(n * sizeof(T)));
  }
  void deallocate(T* data, std::size_t n) noexcept { FreeScratch(data, n * sizeof(T)); }
  template <typename U>
  bool operator==(const BoundaryScratch<U>&) const noexcept {
    return true;
  }
};

template <typename T>
using ScratchVector = std::vector<T, BoundaryScratch<T>>;

}  // namespace aislewing::registry::detail

#pragma once

#include <algorithm>
#include <cstddef>

namespace aislewing::host::detail {

/// When the allocator's free memory is handed back to the system. Bodies that grow and go under a
/// flood leave free memory scattered between what is still in use, which the allocator keeps
/// until it is trimmed; but once the heap is fragmented, what stays free after a trim never falls
/// below the mark, and a trim that can give nothing back costs a walk of the whole heap under the
/// allocator's locks. So a trim is due when more than FreeBytes lie free and memory in use has
/// fallen by at least FreeBytes since the most it held after the last trim: only then can there be
/// something new to give back. At rest, in use stays level and nothing is trimmed.
///
/// Threading: none of its own; the server's watchdog asks it.
class MemoryTrim {
 public:
  static constexpr std::size_t FreeBytes = 2 * 1024 * 1024;

  /// Whether to trim now, with `inUse` bytes in use and `free` bytes free in the allocator; when
  /// it says so, the caller trims.
  bool Due(std::size_t inUse, std::size_t free) {
    peak_ = std::max(peak_, inUse);
    if (free <= FreeBytes || peak_ < inUse + FreeBytes) return false;
    peak_ = inUse;
    return true;
  }

 private:
  std::size_t peak_ = 0;  ///< the most in use since the last trim
};

}  // namespace aislewing::host::detail

#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace aislewing::host::detail {

/// When the heap's figures are read, and when the allocator's free memory is handed back to the
/// system. Bodies that grow and go, and connections that close by the thousand, leave free memory
/// scattered between what is still in use, which the allocator keeps until it is trimmed. Both
/// steps cost, whatever they find: reading the figures walks every free chunk (13-18 ms on a
/// fragmented heap of 120 MB), and a trim walks the whole heap under the allocator's locks (26-31
/// ms there).
///
/// So the figures are read only when something closed or fell since the last sweep (a
/// connection, or the bytes bodies hold), or when connections or bodies grew much since they were
/// last read (RisenConnections more, FreeBytes more), so that the most in use is seen before it
/// falls: at rest nothing does. And a trim is due when more than FreeBytes lie free and memory in
/// use has fallen by at least FreeBytes since the most it held after the last trim: only then
/// can there be something new to give back. Once the heap is fragmented what stays free after a
/// trim never falls below the mark; and a host that opens hundreds of idle connections at once
/// and closes them, again and again, frees about 4 kB a connection, well under FreeBytes for 300,
/// which the next ones take again: nothing is trimmed for it.
///
/// Threading: none of its own; the server's watchdog asks it.
class MemoryTrim {
 public:
  static constexpr std::size_t FreeBytes = 2 * 1024 * 1024;

  /// Connections opened since the figures were last read that are worth a reading, so that what
  /// they hold is seen before they close.
  static constexpr std::size_t RisenConnections = 256;

  /// Every sweep, cheaply: how many connections have closed so far, how many are open, and the
  /// bytes bodies hold now. Whether to read the heap's figures now.
  bool WorthReading(std::uint64_t closed, std::size_t open, std::size_t bodyBytes) {
    const bool worth = closed != closed_ || bodyBytes < bodyBytes_ ||
                       bodyBytes >= readBodyBytes_ + FreeBytes ||
                       open >= readOpen_ + RisenConnections;
    closed_ = closed;
    bodyBytes_ = bodyBytes;
    if (worth) {
      readBodyBytes_ = bodyBytes;
      readOpen_ = open;
    }
    return worth;
  }

  /// With the heap's figures read, `inUse` bytes in use and `free` bytes free in the allocator:
  /// whether to trim now; when it says so, the caller trims.
  bool Due(std::size_t inUse, std::size_t free) {
    peak_ = std::max(peak_, inUse);
    if (free <= FreeBytes || peak_ < inUse + FreeBytes) return false;
    peak_ = inUse;
    return true;
  }

 private:
  std::size_t peak_ = 0;  ///< the most in use seen since the last trim
  std::uint64_t closed_ = 0;
  std::size_t bodyBytes_ = 0;
  /// What bodies held, and how many connections were open, when the figures were last read.
  std::size_t readBodyBytes_ = 0;
  std::size_t readOpen_ = 0;
};

}  // namespace aislewing::host::detail

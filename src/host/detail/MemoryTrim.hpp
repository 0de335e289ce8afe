#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace aislewing::host::detail {

/// When the heap's figures are read, and when the allocator's free memory is handed back to the
/// system. Both steps cost whatever they find, so each is taken only when it can find something:
/// - the figures are read when a connection closed or the bytes bodies hold fell since the last
///   sweep, or when connections or body bytes rose by RisenConnections or FreeBytes since they
///   were last read (so that the most in use is seen before it falls); at rest nothing is read;
/// - a trim is due when more than FreeBytes lie free and the memory in use has fallen by at least
///   FreeBytes since the most it held after the last trim.
/// docs/sharing.md ("Memory given back to the system") says why; what the steps cost is in
/// docs/benchmarks.md.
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

#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace aislewing::registry::detail {

/// Room for tables built as lookups need them, in one range of address space reserved at its
/// largest and written as it is handed out: only the pages written are resident, and what is
/// handed out never moves, so a table can be named by its offset from the base.
///
/// Threading: Reserve and Release are called before lookups begin and after they end; Allocate
/// may be called from any thread at once (under its own lock), and Base and Bytes read anywhere.
class BoundaryArena {
 public:
  BoundaryArena() = default;
  BoundaryArena(const BoundaryArena&) = delete;
  BoundaryArena& operator=(const BoundaryArena&) = delete;
  ~BoundaryArena() { Release(); }

  /// Reserves room for `words` words; false, with nothing reserved, where the system refuses
  /// the address space (an address-space limit, strict overcommit). With `largePages`, all but
  /// the first 2 MiB sit on large pages, since lookups land anywhere in them; small sets stay
  /// on small pages.
  bool Reserve(std::size_t words, bool largePages);
  /// Gives the reserved room back; nothing may be allocated or read from it after.
  void Release();
  /// Whether room is reserved.
  bool Reserved() const { return base_ != nullptr; }
  /// Zeroed room for `words` words, or null once the reserved room is spent (or none is).
  std::uint32_t* Allocate(std::size_t words);
  const std::uint32_t* Base() const { return base_; }
  /// Bytes handed out so far.
  std::size_t Bytes() const { return usedBytes_.load(std::memory_order_relaxed); }

 private:
  std::uint32_t* base_ = nullptr;
  std::size_t capacity_ = 0;
  std::mutex mutex_;
  std::size_t used_ = 0;
  std::atomic<std::size_t> usedBytes_{0};
};

}  // namespace aislewing::registry::detail

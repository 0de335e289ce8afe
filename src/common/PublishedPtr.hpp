#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace aislewing {

/// A shared pointer that threads read and replace, each read keeping what it read alive: what
/// `std::atomic<std::shared_ptr<T>>` offers, behind a mutex held for a pointer's copy. GCC 12's
/// atomic shared pointer ends a load by releasing its lock with a relaxed decrement, so the load's
/// read of the pointer is not ordered before a later store's write of it: a data race by the
/// language's rules, which ThreadSanitizer reports and a weakly ordered processor may act on. An
/// uncontended lock costs tens of nanoseconds, paid here once a sample at most
/// (docs/benchmarks.md, "Programs on the library's code").
///
/// What a store or an exchange replaces is let go outside the lock, so a destructor that does
/// work (a recorder closing its file) never holds up a reader.
///
/// Threading: every member may be called from any thread.
template <typename T>
class PublishedPtr {
 public:
  PublishedPtr() = default;
  explicit PublishedPtr(std::shared_ptr<T> value) : value_(std::move(value)) {}
  PublishedPtr(const PublishedPtr&) = delete;
  PublishedPtr& operator=(const PublishedPtr&) = delete;

  std::shared_ptr<T> Load() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void Store(std::shared_ptr<T> value) { Exchange(std::move(value)); }
  /// Publishes `value`; what was published before.
  std::shared_ptr<T> Exchange(std::shared_ptr<T> value) {
    {
      std::lock_guard lock(mutex_);
      value_.swap(value);
    }
    return value;
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<T> value_;
};

}  // namespace aislewing

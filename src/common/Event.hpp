#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace aislewing {

/// A list of handlers raised by one owner. Subscribing swaps in a new immutable list; raising
/// copies the current list and calls it with no lock held, so a handler may subscribe,
/// unsubscribe or raise again. Owners raise after releasing their own lock.
///
/// Threading: every member may be called from any thread.
template <typename... Args>
class Event {
 public:
  using Handler = std::function<void(Args...)>;
  using Token = std::uint64_t;

  Token Subscribe(Handler handler) {
    std::lock_guard lock(mutex_);
    auto next = std::make_shared<List>(handlers_ ? *handlers_ : List{});
    next->emplace_back(++lastToken_, std::move(handler));
    handlers_ = std::move(next);
    return lastToken_;
  }

  void Unsubscribe(Token token) {
    std::lock_guard lock(mutex_);
    if (!handlers_) return;
    auto next = std::make_shared<List>();
    for (const auto& entry : *handlers_) {
      if (entry.first != token) next->push_back(entry);
    }
    handlers_ = std::move(next);
  }

  void Raise(const Args&... args) const {
    std::shared_ptr<const List> current;
    {
      std::lock_guard lock(mutex_);
      current = handlers_;
    }
    if (!current) return;
    for (const auto& entry : *current) entry.second(args...);
  }

 private:
  using List = std::vector<std::pair<Token, Handler>>;
  mutable std::mutex mutex_;
  std::shared_ptr<const List> handlers_;
  Token lastToken_ = 0;
};

}  // namespace aislewing

#include "host/detail/BodyBudget.hpp"

#include <algorithm>
#include <cassert>
#include <tuple>

namespace aislewing::host::detail {

bool BodyBudget::Holder::Take(std::size_t bytes, std::function<void()> ready) {
  auto& budget = budget_;
  bytes = std::min(bytes, budget.capacity_);
  if (bytes == 0) return true;
  std::list<Wait> served;
  // The asker's own callback when it is served at once: never called, and destroyed unlocked.
  std::function<void()> unused;
  bool taken = false;
  {
    std::lock_guard lock(budget.mutex_);
    assert(held_ == 0 && !waiting_);
    ++budget.addresses_[address_].Waits;
    waiting_ = true;
    wait_ =
        budget.waits_.insert(budget.waits_.end(), {this, bytes, ++budget.asked_, std::move(ready)});
    budget.Serve(served);
    taken = !waiting_;
    for (auto& wait : served) {
      if (wait.Asker == this) unused = std::move(wait.Ready);
    }
    budget.CheckInvariants();
  }
  for (auto& wait : served) {
    if (wait.Ready) wait.Ready();
  }
  return taken;
}

void BodyBudget::Holder::Release() {
  // Most connections hold nothing: every request without a body ends here, with no lock taken.
  if (!waiting_ && held_ == 0) return;
  auto& budget = budget_;
  std::list<Wait> served;
  std::list<Wait> dropped;
  {
    std::lock_guard lock(budget.mutex_);
    if (!waiting_ && held_ == 0) return;
    const auto address = budget.addresses_.find(address_);
    if (waiting_) {
      dropped.splice(dropped.end(), budget.waits_, wait_);
      --address->second.Waits;
      waiting_ = false;
    } else {
      budget.used_ -= held_;
      address->second.Held -= held_;
      held_ = 0;
    }
    if (address->second.Held == 0 && address->second.Waits == 0) budget.addresses_.erase(address);
    budget.Serve(served);
    budget.CheckInvariants();
  }
  for (auto& wait : served) wait.Ready();
}

bool BodyBudget::WithinShare(const Wait& wait) const {
  const auto& address = addresses_.at(wait.Asker->address_);
  return (address.Held + wait.Bytes) * addresses_.size() <= capacity_;
}

bool BodyBudget::Fits(const Wait& wait) const {
  const std::size_t reserve = addresses_.at(wait.Asker->address_).Held > 0 ? Reserve() : 0;
  return used_ + wait.Bytes + reserve <= capacity_;
}

std::list<BodyBudget::Wait>::const_iterator BodyBudget::Next() const {
  auto best = waits_.cend();
  std::tuple<bool, std::size_t, std::uint64_t> bestKey;
  for (auto wait = waits_.cbegin(); wait != waits_.cend(); ++wait) {
    const std::tuple<bool, std::size_t, std::uint64_t> key{
        !WithinShare(*wait), addresses_.at(wait->Asker->address_).Held, wait->Order};
    if (best == waits_.cend() || key < bestKey) {
      best = wait;
      bestKey = key;
    }
  }
  return best;
}

void BodyBudget::Serve(std::list<Wait>& served) {
  for (auto next = Next(); next != waits_.cend() && Fits(*next); next = Next()) {
    Holder& asker = *next->Asker;
    auto& address = addresses_.at(asker.address_);
    asker.held_ = next->Bytes;
    asker.waiting_ = false;
    address.Held += next->Bytes;
    --address.Waits;
    used_ += next->Bytes;
    served.splice(served.end(), waits_, next);
  }
}

void BodyBudget::CheckInvariants() const {
#ifndef NDEBUG
  std::size_t held = 0;
  for (const auto& entry : addresses_) {
    const Address& address = entry.second;
    assert(address.Held > 0 || address.Waits > 0);
    held += address.Held;
    const auto waits = std::count_if(waits_.begin(), waits_.end(), [&](const Wait& wait) {
      return wait.Asker->address_ == entry.first;
    });
    assert(static_cast<std::size_t>(waits) == address.Waits);
  }
  assert(held == used_);
  assert(used_ <= capacity_);
  for (auto wait = waits_.begin(); wait != waits_.end(); ++wait) {
    assert(wait->Asker->waiting_ && wait->Asker->held_ == 0 && wait->Asker->wait_ == wait);
  }
  // Served as far as it goes: the next in order does not fit.
  const auto next = Next();
  assert(next == waits_.end() || !Fits(*next));
#endif
}

}  // namespace aislewing::host::detail

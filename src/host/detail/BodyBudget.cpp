#include "host/detail/BodyBudget.hpp"

#include <algorithm>
#include <cassert>
#include <tuple>

namespace aislewing::host::detail {

std::size_t BodyBudget::Used() const {
  std::lock_guard lock(mutex_);
  return used_;
}

BodyBudget::Grant BodyBudget::Holder::Grow(std::size_t bytes, Ready ready) {
  auto& budget = budget_;
  std::list<Wait> ended;
  // The asker's own callback when its ask ends at once: never called, and destroyed unlocked.
  Ready unused;
  Grant grant = Grant::Waits;
  {
    std::lock_guard lock(budget.mutex_);
    assert(!waiting_);
    bytes = std::min(bytes, budget.capacity_ - held_);
    if (bytes == 0) return Grant::Taken;
    auto& address = budget.addresses_[address_];
    ++address.Waits;
    if (held_ > 0) --budget.moving_;
    waiting_ = true;
    wait_ =
        budget.waits_.insert(budget.waits_.end(), {this, bytes, ++budget.asked_, std::move(ready)});
    budget.Serve(ended);
    for (auto& wait : ended) {
      if (wait.Asker != this) continue;
      unused = std::move(wait.Done);
      grant = wait.Taken ? Grant::Taken : Grant::GivenUp;
    }
    budget.CheckInvariants();
  }
  for (auto& wait : ended) {
    if (wait.Done) wait.Done(wait.Taken);
  }
  return grant;
}

void BodyBudget::Holder::Release() {
  // Most connections hold nothing: every request without a body ends here, with no lock taken.
  if (!waiting_ && held_ == 0) return;
  auto& budget = budget_;
  std::list<Wait> ended;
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
      --budget.moving_;
    }
    budget.used_ -= held_;
    address->second.Held -= held_;
    held_ = 0;
    if (address->second.Held == 0 && address->second.Waits == 0) budget.addresses_.erase(address);
    budget.Serve(ended);
    budget.CheckInvariants();
  }
  for (auto& wait : ended) {
    if (wait.Done) wait.Done(wait.Taken);
  }
}

void BodyBudget::Holder::Keep(std::size_t bytes) {
  if (held_ <= bytes) return;
  auto& budget = budget_;
  std::list<Wait> ended;
  {
    std::lock_guard lock(budget.mutex_);
    assert(!waiting_);
    const std::size_t back = held_ - bytes;
    const auto address = budget.addresses_.find(address_);
    budget.used_ -= back;
    address->second.Held -= back;
    held_ = bytes;
    if (bytes == 0) {
      --budget.moving_;
      if (address->second.Held == 0 && address->second.Waits == 0) {
        budget.addresses_.erase(address);
      }
    }
    budget.Serve(ended);
    budget.CheckInvariants();
  }
  for (auto& wait : ended) {
    if (wait.Done) wait.Done(wait.Taken);
  }
}

bool BodyBudget::WithinShare(const Wait& wait) const {
  const auto& address = addresses_.at(wait.Asker->address_);
  return (address.Held + wait.Bytes) * addresses_.size() <= capacity_;
}

bool BodyBudget::Fits(const Wait& wait) const {
  // The reserve is for addresses that would still hold no more than an equal share if one more
  // address came.
  const std::size_t after = addresses_.at(wait.Asker->address_).Held + wait.Bytes;
  const std::size_t reserve = after * (addresses_.size() + 1) > capacity_ ? Reserve() : 0;
  return used_ + wait.Bytes + reserve <= capacity_;
}

std::list<BodyBudget::Wait>::iterator BodyBudget::Next() {
  auto best = waits_.end();
  std::tuple<bool, std::size_t, std::uint64_t> bestKey;
  for (auto wait = waits_.begin(); wait != waits_.end(); ++wait) {
    const std::tuple<bool, std::size_t, std::uint64_t> key{
        !WithinShare(*wait), addresses_.at(wait->Asker->address_).Held, wait->Order};
    if (best == waits_.end() || key < bestKey) {
      best = wait;
      bestKey = key;
    }
  }
  return best;
}

std::list<BodyBudget::Wait>::iterator BodyBudget::GiveUpFor(const Wait& next) {
  // Only a body waiting with room can be given up: it holds room that does not move.
  const bool stuck = moving_ == 0;
  const bool owed = stuck || WithinShare(next);
  if (!owed) return waits_.end();
  const auto& asking = next.Asker->address_;
  auto victim = waits_.end();
  std::tuple<std::size_t, std::uint64_t> victimKey;
  for (auto wait = waits_.begin(); wait != waits_.end(); ++wait) {
    if (wait->Asker->held_ == 0) continue;
    const auto& address = wait->Asker->address_;
    const std::size_t held = addresses_.at(address).Held;
    // An ask within its share takes room only from another address holding past its share.
    if (!stuck && (address == asking || held * addresses_.size() <= capacity_)) continue;
    const std::tuple<std::size_t, std::uint64_t> key{held, wait->Order};
    if (victim == waits_.end() || key > victimKey) {
      victim = wait;
      victimKey = key;
    }
  }
  return victim;
}

void BodyBudget::End(std::list<Wait>::iterator wait, bool taken, std::list<Wait>& ended) {
  Holder& asker = *wait->Asker;
  auto& address = addresses_.at(asker.address_);
  --address.Waits;
  if (taken) {
    asker.held_ += wait->Bytes;
    address.Held += wait->Bytes;
    used_ += wait->Bytes;
    ++moving_;
  } else {
    address.Held -= asker.held_;
    used_ -= asker.held_;
    asker.held_ = 0;
    if (address.Held == 0 && address.Waits == 0) addresses_.erase(asker.address_);
  }
  asker.waiting_ = false;
  wait->Taken = taken;
  ended.splice(ended.end(), waits_, wait);
}

void BodyBudget::Serve(std::list<Wait>& ended) {
  for (auto next = Next(); next != waits_.end(); next = Next()) {
    if (Fits(*next)) {
      End(next, true, ended);
      continue;
    }
    const auto victim = GiveUpFor(*next);
    if (victim == waits_.end()) return;
    End(victim, false, ended);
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
    assert(wait->Asker->waiting_ && wait->Asker->wait_ == wait);
    assert(wait->Asker->held_ + wait->Bytes <= capacity_);
  }
  // Served as far as it goes: the next in order does not fit, and no give-up is owed for it.
  auto& self = const_cast<BodyBudget&>(*this);
  const auto next = self.Next();
  assert(next == self.waits_.end() || (!Fits(*next) && self.GiveUpFor(*next) == self.waits_.end()));
#endif
}

}  // namespace aislewing::host::detail

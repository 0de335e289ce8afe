#include "host/detail/BodyBudget.hpp"

#include <algorithm>
#include <cassert>
#include <iterator>
#include <utility>
#include <vector>

namespace aislewing::host::detail {

std::size_t BodyBudget::Used() const {
  std::lock_guard lock(mutex_);
  return used_;
}

void BodyBudget::DropWaitCallbacks() {
  std::vector<Ready> dropped;
  {
    std::lock_guard lock(mutex_);
    for (auto& wait : waits_) {
      if (wait.Done) dropped.push_back(std::exchange(wait.Done, nullptr));
    }
  }
  // Destroyed here, with no lock held: a holder whose connection goes with its callback releases
  // its wait through the lock.
  dropped.clear();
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
    Address& address = budget.Join(*this);
    if (budget.waits_.empty() && budget.Fits(address, bytes)) {
      // Nothing else waits, so this ask would be the only one to serve, and it fits: taken at
      // once, with nothing filed and nothing left to serve.
      if (held_ == 0) ++budget.moving_;
      held_ += bytes;
      address.Held += bytes;
      budget.used_ += bytes;
      budget.CheckInvariants();
      return Grant::Taken;
    }
    if (held_ > 0) --budget.moving_;
    waiting_ = true;
    wait_ = budget.waits_.emplace(budget.waits_.end());
    wait_->Asker = this;
    wait_->Bytes = bytes;
    wait_->Order = ++budget.asked_;
    wait_->Done = std::move(ready);
    budget.Enqueue(*wait_);
    budget.Refile(address);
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
    Address& address = *entry_;
    if (waiting_) {
      budget.Dequeue(*wait_);
      dropped.splice(dropped.end(), budget.waits_, wait_);
      waiting_ = false;
    } else {
      --budget.moving_;
    }
    budget.used_ -= held_;
    address.Held -= held_;
    held_ = 0;
    budget.Refile(address);
    budget.Leave(*this);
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
    Address& address = *entry_;
    const std::size_t back = held_ - bytes;
    budget.used_ -= back;
    address.Held -= back;
    held_ = bytes;
    if (bytes == 0) --budget.moving_;
    budget.Refile(address);
    if (bytes == 0) budget.Leave(*this);
    budget.Serve(ended);
    budget.CheckInvariants();
  }
  for (auto& wait : ended) {
    if (wait.Done) wait.Done(wait.Taken);
  }
}

BodyBudget::Address& BodyBudget::Join(Holder& holder) {
  // The one look-up by name: a holder keeps its record while it holds room or waits.
  if (holder.entry_ == nullptr) holder.entry_ = &addresses_[holder.address_];
  return *holder.entry_;
}

void BodyBudget::Leave(Holder& holder) {
  Address& address = *holder.entry_;
  holder.entry_ = nullptr;
  if (address.Held == 0 && address.Waits.Empty()) addresses_.erase(holder.address_);
}

void BodyBudget::Enqueue(Wait& wait) {
  Address& address = *wait.Asker->entry_;
  wait.InWaits = address.Waits.Insert(&wait);
  if (wait.Asker->held_ > 0) wait.InHolding = address.Holding.insert(address.Holding.end(), &wait);
}

void BodyBudget::Dequeue(Wait& wait) {
  Address& address = *wait.Asker->entry_;
  address.Waits.Erase(wait.InWaits);
  wait.InWaits = nullptr;
  if (wait.InHolding) {
    address.Holding.erase(*wait.InHolding);
    wait.InHolding.reset();
  }
}

void BodyBudget::Refile(Address& address) {
  if (address.Waits.Empty()) {
    if (address.InQueue != nullptr) queue_.Erase(address.InQueue);
    address.InQueue = nullptr;
  } else {
    const Queued queued{address.Held, address.Waits.First()->Value()->Order,
                        address.Held + address.Waits.Least(), &address};
    if (address.InQueue == nullptr) {
      address.InQueue = queue_.Insert(queued);
    } else {
      const Queued& filed = address.InQueue->Value();
      if (filed.Held != queued.Held || filed.FirstOrder != queued.FirstOrder ||
          filed.Need != queued.Need) {
        queue_.Replace(address.InQueue, queued);
      }
    }
  }
  std::optional<GiveUpKey> key;
  if (!address.Holding.empty()) key = GiveUpKey{address.Held, address.Holding.back()->Order};
  if (key != address.InGiveUps) {
    if (address.InGiveUps) giveUps_.erase(*address.InGiveUps);
    if (key) giveUps_.emplace(*key, &address);
    address.InGiveUps = key;
  }
}

bool BodyBudget::WithinShare(const Wait& wait) const {
  return (wait.Asker->entry_->Held + wait.Bytes) * addresses_.size() <= capacity_;
}

bool BodyBudget::Fits(const Address& address, std::size_t bytes) const {
  // The reserve is for addresses that would still hold no more than an equal share if one more
  // address came.
  const std::size_t after = address.Held + bytes;
  const std::size_t reserve = after * (addresses_.size() + 1) > capacity_ ? Reserve() : 0;
  return used_ + bytes + reserve <= capacity_;
}

BodyBudget::Wait* BodyBudget::Next() const {
  if (queue_.Empty()) return nullptr;
  // A wait keeps its address within its share when Held + Bytes <= share: the first address in
  // queue_ whose least Need is within it holds least among those with such a wait.
  const std::size_t share = capacity_ / addresses_.size();
  const QueueTree::Entry* first = queue_.FirstAtMost(share);
  if (first == nullptr) {
    // None is within its share: the address holding least, and its earliest wait.
    return queue_.First()->Value().Of->Waits.First()->Value();
  }
  // Of the addresses holding that least with a wait within their share, the one whose earliest
  // such wait asked first. They come by their first wait, and no wait of an address asked
  // before its first, so the look stops at the first address that began waiting after the best
  // so far (at once when each has one wait).
  const std::size_t held = first->Value().Held;
  Wait* best = nullptr;
  for (const QueueTree::Entry* at = first; at != nullptr && at->Value().Held == held;
       at = QueueTree::NextAtMost(at, share)) {
    if (best != nullptr && at->Value().FirstOrder > best->Order) break;
    Wait* candidate = at->Value().Of->Waits.FirstAtMost(share - held)->Value();
    if (best == nullptr || candidate->Order < best->Order) best = candidate;
  }
  return best;
}

BodyBudget::Wait* BodyBudget::GiveUpFor(const Wait& next) const {
  // Only a body waiting with room can be given up: it holds room that does not move.
  const bool stuck = moving_ == 0;
  const bool owed = stuck || WithinShare(next);
  if (!owed || giveUps_.empty()) return nullptr;
  auto victim = std::prev(giveUps_.end());
  if (!stuck) {
    // An ask within its share takes room only from another address holding past its share;
    // the address holding most is the one that may.
    if (victim->second == next.Asker->entry_) {
      if (victim == giveUps_.begin()) return nullptr;
      --victim;
    }
    if (victim->second->Held * addresses_.size() <= capacity_) return nullptr;
  }
  return victim->second->Holding.back();
}

void BodyBudget::End(Wait& wait, bool taken, std::list<Wait>& ended) {
  Holder& asker = *wait.Asker;
  Address& address = *asker.entry_;
  Dequeue(wait);
  if (taken) {
    asker.held_ += wait.Bytes;
    address.Held += wait.Bytes;
    used_ += wait.Bytes;
    ++moving_;
  } else {
    address.Held -= asker.held_;
    used_ -= asker.held_;
    asker.held_ = 0;
  }
  asker.waiting_ = false;
  wait.Taken = taken;
  Refile(address);
  if (!taken) Leave(asker);
  ended.splice(ended.end(), waits_, asker.wait_);
}

void BodyBudget::Serve(std::list<Wait>& ended) {
  for (Wait* next = Next(); next != nullptr; next = Next()) {
    assert(next == ScanNext());
    if (Fits(*next->Asker->entry_, next->Bytes)) {
      End(*next, true, ended);
      continue;
    }
    Wait* victim = GiveUpFor(*next);
    assert(victim == ScanGiveUpFor(*next));
    if (victim == nullptr) return;
    End(*victim, false, ended);
  }
}

const BodyBudget::Wait* BodyBudget::ScanNext() const {
  const Wait* best = nullptr;
  std::tuple<bool, std::size_t, std::uint64_t> bestKey;
  for (const auto& wait : waits_) {
    const std::tuple<bool, std::size_t, std::uint64_t> key{
        (addresses_.at(wait.Asker->address_).Held + wait.Bytes) * addresses_.size() > capacity_,
        addresses_.at(wait.Asker->address_).Held, wait.Order};
    if (best == nullptr || key < bestKey) {
      best = &wait;
      bestKey = key;
    }
  }
  return best;
}

const BodyBudget::Wait* BodyBudget::ScanGiveUpFor(const Wait& next) const {
  const auto& asking = next.Asker->address_;
  const bool stuck = moving_ == 0;
  const bool owed =
      stuck || (addresses_.at(asking).Held + next.Bytes) * addresses_.size() <= capacity_;
  if (!owed) return nullptr;
  const Wait* victim = nullptr;
  std::tuple<std::size_t, std::uint64_t> victimKey;
  for (const auto& wait : waits_) {
    if (wait.Asker->held_ == 0) continue;
    const auto& address = wait.Asker->address_;
    const std::size_t held = addresses_.at(address).Held;
    if (!stuck && (address == asking || held * addresses_.size() <= capacity_)) continue;
    const std::tuple<std::size_t, std::uint64_t> key{held, wait.Order};
    if (victim == nullptr || key > victimKey) {
      victim = &wait;
      victimKey = key;
    }
  }
  return victim;
}

void BodyBudget::CheckInvariants() const {
#ifndef NDEBUG
  // What each address's structures should hold, recomputed from the waits themselves.
  struct Seen {
    std::size_t Waits = 0;
    std::vector<const Wait*> Holding;  // in Order, as waits_ is
  };
  std::unordered_map<const Address*, Seen> seen;
  std::uint64_t order = 0;
  for (const auto& wait : waits_) {
    const Holder& asker = *wait.Asker;
    assert(asker.waiting_ && &*asker.wait_ == &wait);
    assert(asker.held_ + wait.Bytes <= capacity_);
    assert(wait.Order > order && wait.Order <= asked_);
    order = wait.Order;
    assert(asker.entry_ == &addresses_.at(asker.address_));
    assert(wait.InWaits != nullptr && wait.InWaits->Value() == &wait);
    assert(wait.InHolding.has_value() == (asker.held_ > 0));
    assert(!wait.InHolding || **wait.InHolding == &wait);
    auto& counts = seen[asker.entry_];
    ++counts.Waits;
    if (asker.held_ > 0) counts.Holding.push_back(&wait);
  }
  std::size_t held = 0;
  std::size_t queued = 0;
  std::size_t givingUp = 0;
  for (const auto& entry : addresses_) {
    const Address& address = entry.second;
    assert(address.Held > 0 || !address.Waits.Empty());
    held += address.Held;
    address.Waits.Check();
    const auto counts = seen.find(&address);
    const std::size_t waits = counts == seen.end() ? 0 : counts->second.Waits;
    assert(address.Waits.Size() == waits);
    if (counts != seen.end()) {
      assert(std::equal(address.Holding.begin(), address.Holding.end(),
                        counts->second.Holding.begin(), counts->second.Holding.end()));
    } else {
      assert(address.Holding.empty());
    }
    if (address.Waits.Empty()) {
      assert(address.InQueue == nullptr);
    } else {
      ++queued;
      assert(address.InQueue != nullptr);
      const Queued& filed = address.InQueue->Value();
      assert(filed.Of == &address && filed.Held == address.Held);
      assert(filed.FirstOrder == address.Waits.First()->Value()->Order);
      assert(filed.Need == address.Held + address.Waits.Least());
    }
    if (address.Holding.empty()) {
      assert(!address.InGiveUps);
    } else {
      ++givingUp;
      const GiveUpKey key{address.Held, address.Holding.back()->Order};
      assert(address.InGiveUps == key && giveUps_.at(key) == &address);
    }
  }
  assert(seen.size() == queued);
  assert(queue_.Size() == queued);
  queue_.Check();
  assert(giveUps_.size() == givingUp);
  assert(held == used_);
  assert(used_ <= capacity_);
  // Served as far as it goes: the next in order does not fit, and no give-up is owed for it.
  const Wait* next = Next();
  assert(next == ScanNext());
  assert(next == nullptr || (!Fits(*next->Asker->entry_, next->Bytes) &&
                             GiveUpFor(*next) == nullptr && ScanGiveUpFor(*next) == nullptr));
#endif
}

}  // namespace aislewing::host::detail

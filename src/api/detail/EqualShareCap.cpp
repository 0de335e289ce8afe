/*
 * Counts the items each address holds in two views that change together: a map from address to
 * amount, and a set ordered by amount for walking down from the biggest holder. Add and Remove
 * keep both in step with the total, while the queries leave them unchanged.
 */
#include "api/detail/EqualShareCap.hpp"

namespace aislewing::api::detail {

std::size_t EqualShareCap::HeldBy(const std::string& address) const {
  const auto found = held_.find(address);
  return found == held_.end() ? 0 : found->second;
}

void EqualShareCap::Add(const std::string& address) {
  std::size_t& held = held_[address];
  // The amount is part of the set's key, so the old pair must go before the new one enters.
  if (held > 0) ranks_.erase({held, address});
  ++held;
  ranks_.emplace(held, address);
  ++count_;
}

void EqualShareCap::Remove(const std::string& address) {
  const auto found = held_.find(address);
  if (found == held_.end()) return;
  ranks_.erase({found->second, address});
  if (--found->second == 0) {
    held_.erase(found);
  } else {
    ranks_.emplace(found->second, address);
  }
  --count_;
}

bool EqualShareCap::UnderEqualShare(const std::string& address) const {
  const std::size_t held = HeldBy(address);
  const std::size_t addresses = held_.size() + (held == 0 ? 1 : 0);
  // Multiplying avoids rounding the share down: with limit 10 and 3 addresses, holding 3 still
  // passes, as 9 < 10.
  return held * addresses < limit_;
}

bool EqualShareCap::GiveTo(const std::string& address,
                           const std::function<bool(const std::string& giver)>& give) const {
  const std::size_t held = HeldBy(address);
  for (auto rank = ranks_.rbegin(); rank != ranks_.rend() && rank->first >= held + 2; ++rank) {
    if (give(rank->second)) return true;
  }
  return false;
}

bool EqualShareCap::Consistent() const {
  if (held_.size() != ranks_.size()) return false;
  std::size_t sum = 0;
  for (const auto& [address, held] : held_) {
    if (held == 0 || !ranks_.contains({held, address})) return false;
    sum += held;
  }
  return sum == count_;
}

}  // namespace aislewing::api::detail

#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>

namespace aislewing::api::detail {

/// A cap on items held by all addresses together, shared out by equal shares when it is full: its
/// limit, how many items it holds, and how many each address holds, ranked so that the number of
/// holders and the biggest ones are at hand.
///
/// Threading: none of its own; its owner's lock guards it.
class EqualShareCap {
 public:
  explicit EqualShareCap(std::size_t limit) : limit_(limit) {}

  std::size_t Limit() const { return limit_; }
  /// Items held, all addresses together.
  std::size_t Count() const { return count_; }
  bool Full() const { return count_ >= limit_; }
  /// Items `address` holds.
  std::size_t HeldBy(const std::string& address) const;
  /// Addresses holding at least one item.
  std::size_t Holders() const { return held_.size(); }

  void Add(const std::string& address);
  /// Takes one item of `address` off; it must hold one.
  void Remove(const std::string& address);

  /// Whether `address` holds less than its equal share: the limit divided by the addresses
  /// holding an item, `address` counted too.
  bool UnderEqualShare(const std::string& address) const;
  /// Offers `give` the addresses that may give an item up to `address`, the biggest holder first
  /// (the greater address among equals), until it takes one (returns true): those holding at least
  /// two more than it. An item moving only to an address holding two fewer makes the sum of the
  /// squares of the holdings fall, so no two addresses can go on taking places from each other.
  /// True when one was taken. `give` may change the holdings when it takes one: nothing is read
  /// after that.
  bool GiveTo(const std::string& address,
              const std::function<bool(const std::string& giver)>& give) const;

  /// Whether the counts agree with each other (a debug check).
  bool Consistent() const;

 private:
  std::size_t limit_;
  std::size_t count_ = 0;
  /// What each address holding an item holds.
  std::map<std::string, std::size_t> held_;
  /// The same, by how much, then address.
  std::set<std::pair<std::size_t, std::string>> ranks_;
};

}  // namespace aislewing::api::detail

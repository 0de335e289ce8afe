#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <memory>
#include <ostream>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace aislewing {

/// A map that keeps its entries in insertion order, for maps whose order is written to JSON.
/// Assigning to an existing key keeps the entry where it was. Small maps are searched linearly;
/// from `IndexThreshold` entries on a hash index is kept so that a large map read from outside
/// input cannot make every insertion a linear scan. `Hash` and `KeyEqual` decide which keys are
/// the same (for example ignoring case); the first key text stored is the one kept.
template <typename Key, typename Value, typename Hash = std::hash<Key>,
          typename KeyEqual = std::equal_to<Key>>
class OrderedMap {
 public:
  using value_type = std::pair<Key, Value>;
  using Entries = std::vector<value_type>;
  using iterator = typename Entries::iterator;
  using const_iterator = typename Entries::const_iterator;

  static constexpr std::size_t IndexThreshold = 32;

  OrderedMap() = default;
  OrderedMap(std::initializer_list<value_type> entries) {
    for (const auto& entry : entries) InsertOrAssign(entry.first, entry.second);
  }
  OrderedMap(const OrderedMap& other) : entries_(other.entries_) { Reindex(); }
  OrderedMap(OrderedMap&&) noexcept = default;
  OrderedMap& operator=(const OrderedMap& other) {
    if (this != &other) {
      entries_ = other.entries_;
      Reindex();
    }
    return *this;
  }
  OrderedMap& operator=(OrderedMap&&) noexcept = default;

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  iterator begin() { return entries_.begin(); }
  iterator end() { return entries_.end(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }

  iterator find(const Key& key) {
    auto index = IndexOf(key);
    return index == npos ? entries_.end() : entries_.begin() + index;
  }
  const_iterator find(const Key& key) const {
    auto index = IndexOf(key);
    return index == npos ? entries_.end() : entries_.begin() + index;
  }
  bool contains(const Key& key) const { return IndexOf(key) != npos; }

  /// The value of `key`, or null when it is absent.
  const Value* Find(const Key& key) const {
    auto index = IndexOf(key);
    return index == npos ? nullptr : &entries_[index].second;
  }
  Value* Find(const Key& key) {
    auto index = IndexOf(key);
    return index == npos ? nullptr : &entries_[index].second;
  }
  static constexpr bool TransparentKeys = requires {
    typename Hash::is_transparent;
    typename KeyEqual::is_transparent;
  };
  /// The same lookups by a key of another type that `Hash` and `KeyEqual` take as it is (a
  /// string view for string keys), so that no key is built only to be compared.
  template <typename K>
    requires(!std::is_same_v<K, Key> && TransparentKeys)
  const Value* Find(const K& key) const {
    auto index = IndexOfAs(key);
    return index == npos ? nullptr : &entries_[index].second;
  }
  template <typename K>
    requires(!std::is_same_v<K, Key> && TransparentKeys)
  Value* Find(const K& key) {
    auto index = IndexOfAs(key);
    return index == npos ? nullptr : &entries_[index].second;
  }

  /// Sets the value of `key`: an existing entry keeps its place, a new one goes last.
  /// Returns true when the key was new.
  template <typename K, typename V>
  bool InsertOrAssign(K&& key, V&& value) {
    auto index = IndexOf(key);
    if (index != npos) {
      entries_[index].second = std::forward<V>(value);
      return false;
    }
    entries_.emplace_back(std::forward<K>(key), std::forward<V>(value));
    AddToIndex(entries_.size() - 1);
    return true;
  }

  /// Gives `key` a default-constructed value (an existing entry keeps its place) and returns
  /// the entry.
  value_type& InsertOrAssignDefault(Key key) {
    auto index = IndexOf(key);
    if (index != npos) {
      entries_[index].second = Value{};
      return entries_[index];
    }
    entries_.emplace_back(std::move(key), Value{});
    AddToIndex(entries_.size() - 1);
    return entries_.back();
  }

  /// The value of `key`, inserted default-constructed at the end when absent.
  Value& operator[](const Key& key) {
    if (index_) {
      // One hash lookup finds the key or makes its place, where a large map mostly gets new keys.
      auto [slot, added] = index_->try_emplace(key, entries_.size());
      if (!added) return entries_[slot->second].second;
      try {
        entries_.emplace_back(key, Value{});
      } catch (...) {
        index_->erase(slot);
        throw;
      }
      return entries_.back().second;
    }
    auto index = IndexOf(key);
    if (index != npos) return entries_[index].second;
    entries_.emplace_back(key, Value{});
    AddToIndex(entries_.size() - 1);
    return entries_.back().second;
  }

  /// Removes `key`; the other entries keep their order. Returns true when it was there.
  bool Erase(const Key& key) {
    auto index = IndexOf(key);
    if (index == npos) return false;
    entries_.erase(entries_.begin() + index);
    Reindex();
    return true;
  }

  void clear() {
    entries_.clear();
    index_.reset();
  }
  /// Room for `count` entries, in the hash index too once there is one, so that a map filled
  /// after reserving is never copied or rehashed.
  void reserve(std::size_t count) {
    entries_.reserve(count);
    if (count < IndexThreshold) return;
    if (index_) {
      index_->reserve(count);
      return;
    }
    auto index = std::make_unique<Index>();
    index->reserve(count);
    for (std::size_t i = 0; i < entries_.size(); ++i) index->emplace(entries_[i].first, i);
    index_ = std::move(index);
  }
  std::size_t capacity() const { return entries_.capacity(); }

  /// Equal when both hold the same entries in the same order.
  friend bool operator==(const OrderedMap& a, const OrderedMap& b) {
    return a.entries_ == b.entries_;
  }

  friend std::ostream& operator<<(std::ostream& os, const OrderedMap& map) {
    os << '{';
    const char* separator = " ";
    for (const auto& [key, value] : map.entries_) {
      os << separator << key << " = " << value;
      separator = ", ";
    }
    return os << (map.entries_.empty() ? "}" : " }");
  }

 private:
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);
  using Index = std::unordered_map<Key, std::size_t, Hash, KeyEqual>;

  std::size_t IndexOf(const Key& key) const { return IndexOfAs(key); }

  /// IndexOf for a key of any type that `Hash` and `KeyEqual` take.
  template <typename K>
  std::size_t IndexOfAs(const K& key) const {
    if (index_) {
      auto found = index_->find(key);
      return found == index_->end() ? npos : found->second;
    }
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      if (KeyEqual{}(entries_[i].first, key)) return i;
    }
    return npos;
  }

  void AddToIndex(std::size_t position) {
    if (index_) {
      index_->emplace(entries_[position].first, position);
    } else if (entries_.size() >= IndexThreshold) {
      Reindex();
    }
  }

  void Reindex() {
    if (entries_.size() < IndexThreshold) {
      index_.reset();
      return;
    }
    auto index = std::make_unique<Index>();
    index->reserve(entries_.size());
    for (std::size_t i = 0; i < entries_.size(); ++i) index->emplace(entries_[i].first, i);
    index_ = std::move(index);
  }

  Entries entries_;
  std::unique_ptr<Index> index_;
};

}  // namespace aislewing

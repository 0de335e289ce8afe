#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>

namespace aislewing::host::detail {

/// The links of a MeasuredTree, which do not depend on what its entries hold: a treap (a search
/// tree by the entries' order and a heap by random priorities, so its depth is O(log n) in
/// expectation whatever order entries come in or leave), each node knowing the least measure in
/// its subtree. The priorities follow from a secret the process draws at its first tree, so no
/// client can foresee them and choose entries that would leave the tree deep. Every walk is a
/// loop over parent links, never a recursion.
class MeasuredLinks {
 public:
  /// Sentinel of Least() for an empty tree.
  static constexpr std::size_t None = std::numeric_limits<std::size_t>::max();

  struct Node {
    Node* Left = nullptr;
    Node* Right = nullptr;
    Node* Parent = nullptr;
    std::uint64_t Priority = 0;
    std::size_t Measure = 0;
    std::size_t Least = 0;  ///< the least Measure in this node's subtree
  };

  std::size_t Size() const { return size_; }
  bool Empty() const { return size_ == 0; }
  /// The least measure of any entry; None when empty.
  std::size_t Least() const { return root_ == nullptr ? None : root_->Least; }
  /// The most nodes on a path down from the root, which bounds the cost of every operation:
  /// O(log n) in expectation whatever the entries are. Takes O(n log n).
  std::size_t Height() const;

 protected:
  MeasuredLinks();
  ~MeasuredLinks() = default;
  MeasuredLinks(const MeasuredLinks&) = delete;
  MeasuredLinks& operator=(const MeasuredLinks&) = delete;

  /// Hangs `node`, linked nowhere, below `parent` (as the root when null) on the side given,
  /// where the order puts it, with a fresh priority, then lifts it to its place in the heap.
  void Link(Node* node, Node* parent, bool left);
  /// Takes `node` out, leaving it linked nowhere (so that it may be linked again).
  void Unlink(Node* node);
  Node* Root() const { return root_; }
  Node* First() const;
  Node* Last() const;
  static Node* Next(const Node* node);
  static Node* Previous(const Node* node);
  /// The first node in order whose measure is at most `bound`: one descent.
  Node* FirstAtMost(std::size_t bound) const;
  /// The first node after `after` whose measure is at most `bound`: up the path, then one
  /// descent.
  static Node* NextAtMost(const Node* after, std::size_t bound);
  /// Forgets every node at once, once the caller has deleted them.
  void Forget() {
    root_ = nullptr;
    size_ = 0;
  }
  /// Asserts the links, the heap order, the least measures and the size (debug builds).
  void CheckLinks() const;

 private:
  void RotateUp(Node* node);

  Node* root_ = nullptr;
  std::size_t size_ = 0;
  std::uint64_t random_;  ///< the next priority's state; never seen outside
};

/// An ordered set of `T` (by `Less`, which must tell any two entries apart) whose every subtree
/// knows the least `MeasureOf` of its entries, so that the first entry in order with a measure at
/// most some bound is found in O(log n), and so is the next one after a given entry. Entries are
/// held by stable handles: putting a new value in an entry (Replace) moves it to its new place
/// and keeps the handle. Not thread-safe: its owner's lock guards it.
template <class T, class Less, class MeasureOf>
class MeasuredTree : public MeasuredLinks {
 public:
  class Entry : private Node {
   public:
    const T& Value() const { return value_; }

   private:
    friend class MeasuredTree;
    explicit Entry(T value) : value_(std::move(value)) {}
    T value_;
  };

  MeasuredTree() = default;
  ~MeasuredTree() { Clear(); }

  /// Adds `value`; its handle stays valid until it is erased.
  Entry* Insert(T value) {
    auto* entry = new Entry(std::move(value));
    Place(entry);
    return entry;
  }
  void Erase(Entry* entry) {
    Unlink(entry);
    delete entry;
  }
  /// Gives `entry` a new value (and so a new place in order, and a new measure).
  void Replace(Entry* entry, T value) {
    Unlink(entry);
    entry->value_ = std::move(value);
    Place(entry);
  }
  void Clear() {
    // Leaves first, up the parent links: no recursion however deep.
    Node* node = Root();
    while (node != nullptr) {
      if (node->Left != nullptr) {
        node = node->Left;
      } else if (node->Right != nullptr) {
        node = node->Right;
      } else {
        Node* parent = node->Parent;
        if (parent != nullptr) (parent->Left == node ? parent->Left : parent->Right) = nullptr;
        delete Cast(node);
        node = parent;
      }
    }
    Forget();
  }

  Entry* First() const { return Cast(MeasuredLinks::First()); }
  Entry* Last() const { return Cast(MeasuredLinks::Last()); }
  static Entry* Next(const Entry* entry) { return Cast(MeasuredLinks::Next(entry)); }
  static Entry* Previous(const Entry* entry) { return Cast(MeasuredLinks::Previous(entry)); }
  /// The first entry in order with a measure at most `bound`; null when none.
  Entry* FirstAtMost(std::size_t bound) const { return Cast(MeasuredLinks::FirstAtMost(bound)); }
  /// The first entry after `after` with a measure at most `bound`; null when none.
  static Entry* NextAtMost(const Entry* after, std::size_t bound) {
    return Cast(MeasuredLinks::NextAtMost(after, bound));
  }

  /// Asserts the tree's shape and that its entries are in order with their measures kept
  /// (debug builds).
  void Check() const {
#ifndef NDEBUG
    CheckLinks();
    const Less less;
    const MeasureOf measure;
    for (const Entry* entry = First(); entry != nullptr; entry = Next(entry)) {
      assert(entry->Measure == measure(entry->value_));
      const Entry* next = Next(entry);
      assert(next == nullptr || less(entry->value_, next->value_));
    }
#endif
  }

 private:
  static Entry* Cast(Node* node) {
    return static_cast<Entry*>(node);
  }

  void Place(Entry* entry) {
    const Less less;
    entry->Measure = MeasureOf()(entry->value_);
    Node* parent = nullptr;
    bool left = false;
    for (Node* node = Root(); node != nullptr; node = left ? node->Left : node->Right) {
      parent = node;
      left = less(entry->value_, Cast(node)->value_);
    }
    Link(entry, parent, left);
  }
};

}  // namespace aislewing::host::detail

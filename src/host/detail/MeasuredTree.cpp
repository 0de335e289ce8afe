#include "host/detail/MeasuredTree.hpp"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <random>

namespace aislewing::host::detail {
namespace {

/// SplitMix64: a well-mixed 64-bit value from a counter.
std::uint64_t Mix(std::uint64_t value) {
  value += 0x9e3779b97f4a7c15ULL;
  value = (value ^ (value >> 30)) * 0xbf58476d1ce4e5b9ULL;
  value = (value ^ (value >> 27)) * 0x94d049bb133111ebULL;
  return value ^ (value >> 31);
}

/// A secret of this process, drawn once from the system's random source. Priorities that follow
/// from a counter alone would be known to anyone who knows the code, and a client choosing which
/// of its entries leave could then pick the ones whose going leaves a tree deep; mixed with this,
/// no client can tell which entries sit high.
std::uint64_t ProcessSecret() {
  static const std::uint64_t secret = [] {
    std::random_device source;
    return (std::uint64_t{source()} << 32) ^ source();
  }();
  return secret;
}

/// Each tree draws its priorities from its own stream, started apart from every other tree's:
/// the system is asked once per process, never per tree or per entry.
std::uint64_t NextStream() {
  static std::atomic<std::uint64_t> trees = 0;
  return Mix(ProcessSecret() ^ Mix(trees.fetch_add(1, std::memory_order_relaxed)));
}

std::size_t LeastOf(const MeasuredLinks::Node* node) {
  return node == nullptr ? MeasuredLinks::None : node->Least;
}

void Pull(MeasuredLinks::Node* node) {
  node->Least = std::min({node->Measure, LeastOf(node->Left), LeastOf(node->Right)});
}

MeasuredLinks::Node* Leftmost(MeasuredLinks::Node* node) {
  while (node->Left != nullptr) node = node->Left;
  return node;
}

MeasuredLinks::Node* Rightmost(MeasuredLinks::Node* node) {
  while (node->Right != nullptr) node = node->Right;
  return node;
}

/// The first node of `node`'s subtree with a measure at most `bound`, which the subtree's least
/// says is there.
MeasuredLinks::Node* Descend(MeasuredLinks::Node* node, std::size_t bound) {
  while (true) {
    if (node->Left != nullptr && node->Left->Least <= bound) {
      node = node->Left;
    } else if (node->Measure <= bound) {
      return node;
    } else {
      node = node->Right;
    }
  }
}

}  // namespace

MeasuredLinks::MeasuredLinks() : random_(NextStream()) {}

void MeasuredLinks::Link(Node* node, Node* parent, bool left) {
  node->Left = nullptr;
  node->Right = nullptr;
  node->Parent = parent;
  node->Priority = Mix(random_++);
  node->Least = node->Measure;
  if (parent == nullptr) {
    root_ = node;
  } else {
    (left ? parent->Left : parent->Right) = node;
  }
  ++size_;
  while (node->Parent != nullptr && node->Parent->Priority < node->Priority) RotateUp(node);
  for (Node* above = node->Parent; above != nullptr; above = above->Parent) Pull(above);
}

void MeasuredLinks::Unlink(Node* node) {
  // Down to where it has one child at most, under the child of higher priority each time.
  while (node->Left != nullptr && node->Right != nullptr) {
    RotateUp(node->Left->Priority > node->Right->Priority ? node->Left : node->Right);
  }
  Node* child = node->Left != nullptr ? node->Left : node->Right;
  Node* parent = node->Parent;
  if (child != nullptr) child->Parent = parent;
  if (parent == nullptr) {
    root_ = child;
  } else {
    (parent->Left == node ? parent->Left : parent->Right) = child;
  }
  node->Left = node->Right = node->Parent = nullptr;
  --size_;
  for (Node* above = parent; above != nullptr; above = above->Parent) Pull(above);
}

void MeasuredLinks::RotateUp(Node* node) {
  Node* parent = node->Parent;
  Node* grand = parent->Parent;
  if (parent->Left == node) {
    parent->Left = node->Right;
    if (node->Right != nullptr) node->Right->Parent = parent;
    node->Right = parent;
  } else {
    parent->Right = node->Left;
    if (node->Left != nullptr) node->Left->Parent = parent;
    node->Left = parent;
  }
  parent->Parent = node;
  node->Parent = grand;
  if (grand == nullptr) {
    root_ = node;
  } else {
    (grand->Left == parent ? grand->Left : grand->Right) = node;
  }
  Pull(parent);
  Pull(node);
}

MeasuredLinks::Node* MeasuredLinks::First() const {
  return root_ == nullptr ? nullptr : Leftmost(root_);
}

MeasuredLinks::Node* MeasuredLinks::Last() const {
  return root_ == nullptr ? nullptr : Rightmost(root_);
}

MeasuredLinks::Node* MeasuredLinks::Next(const Node* node) {
  if (node->Right != nullptr) return Leftmost(node->Right);
  while (node->Parent != nullptr && node->Parent->Right == node) node = node->Parent;
  return node->Parent;
}

MeasuredLinks::Node* MeasuredLinks::Previous(const Node* node) {
  if (node->Left != nullptr) return Rightmost(node->Left);
  while (node->Parent != nullptr && node->Parent->Left == node) node = node->Parent;
  return node->Parent;
}

MeasuredLinks::Node* MeasuredLinks::FirstAtMost(std::size_t bound) const {
  if (root_ == nullptr || root_->Least > bound) return nullptr;
  return Descend(root_, bound);
}

MeasuredLinks::Node* MeasuredLinks::NextAtMost(const Node* after, std::size_t bound) {
  if (after->Right != nullptr && after->Right->Least <= bound) return Descend(after->Right, bound);
  // Up: each ancestor reached from its left comes next, then its right subtree.
  for (const Node* node = after; node->Parent != nullptr; node = node->Parent) {
    Node* parent = node->Parent;
    if (parent->Left != node) continue;
    if (parent->Measure <= bound) return parent;
    if (parent->Right != nullptr && parent->Right->Least <= bound) {
      return Descend(parent->Right, bound);
    }
  }
  return nullptr;
}

std::size_t MeasuredLinks::Height() const {
  std::size_t height = 0;
  for (const Node* node = First(); node != nullptr; node = Next(node)) {
    if (node->Left != nullptr || node->Right != nullptr) continue;
    std::size_t depth = 1;
    for (const Node* above = node->Parent; above != nullptr; above = above->Parent) ++depth;
    height = std::max(height, depth);
  }
  return height;
}

void MeasuredLinks::CheckLinks() const {
#ifndef NDEBUG
  assert(root_ == nullptr || root_->Parent == nullptr);
  std::size_t count = 0;
  for (const Node* node = First(); node != nullptr; node = Next(node)) {
    ++count;
    for (const Node* child : {node->Left, node->Right}) {
      if (child == nullptr) continue;
      assert(child->Parent == node);
      assert(child->Priority <= node->Priority);
    }
    assert(node->Least == std::min({node->Measure, LeastOf(node->Left), LeastOf(node->Right)}));
  }
  assert(count == size_);
#endif
}

}  // namespace aislewing::host::detail

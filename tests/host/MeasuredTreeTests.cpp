#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "host/detail/MeasuredTree.hpp"
#include "support/TestSeed.hpp"

namespace aislewing::host::detail {
namespace {

/// An entry: ordered by Key, measured by Size.
struct Item {
  int Key = 0;
  std::size_t Size = 0;
};
struct ByKey {
  bool operator()(const Item& a, const Item& b) const { return a.Key < b.Key; }
};
struct SizeOf {
  std::size_t operator()(const Item& item) const { return item.Size; }
};
using Tree = MeasuredTree<Item, ByKey, SizeOf>;

/// A tree whose links a test may read.
struct OpenTree : Tree {
  using MeasuredLinks::Root;
};

/// The keys of the entries with a size at most `bound`, through FirstAtMost and NextAtMost.
std::vector<int> KeysAtMost(const Tree& tree, std::size_t bound) {
  std::vector<int> keys;
  for (auto* entry = tree.FirstAtMost(bound); entry != nullptr;
       entry = Tree::NextAtMost(entry, bound)) {
    keys.push_back(entry->Value().Key);
  }
  return keys;
}

TEST(MeasuredTree, FindsTheEntriesInOrderWhoseMeasureIsWithinABound) {
  Tree tree;
  // Keys 1 to 8 with their sizes; inserted out of order.
  const std::map<int, std::size_t> sizes{{1, 50}, {2, 20}, {3, 70}, {4, 20},
                                         {5, 90}, {6, 10}, {7, 60}, {8, 30}};
  for (const int key : {5, 2, 8, 1, 7, 3, 6, 4}) tree.Insert({key, sizes.at(key)});
  struct Case {
    std::size_t Bound;
    std::vector<int> Keys;
  };
  const Case cases[] = {
      {9, {}},
      {10, {6}},
      {20, {2, 4, 6}},
      {55, {1, 2, 4, 6, 8}},
      {89, {1, 2, 3, 4, 6, 7, 8}},
      {MeasuredLinks::None, {1, 2, 3, 4, 5, 6, 7, 8}},
  };
  for (const auto& c : cases) EXPECT_EQ(KeysAtMost(tree, c.Bound), c.Keys) << "at most " << c.Bound;
  EXPECT_EQ(tree.Least(), 10u);
  // A new value moves its entry, and the least follows; the handle stays the entry's.
  auto* six = tree.FirstAtMost(10);
  tree.Replace(six, {0, 95});
  EXPECT_EQ(six->Value().Key, 0);
  EXPECT_EQ(tree.First(), six);
  EXPECT_EQ(tree.Least(), 20u);
  EXPECT_EQ(KeysAtMost(tree, 20), (std::vector<int>{2, 4}));
  tree.Erase(tree.FirstAtMost(20));
  EXPECT_EQ(KeysAtMost(tree, 30), (std::vector<int>{4, 8}));
  EXPECT_EQ(tree.Size(), 7u);
  tree.Clear();
  EXPECT_TRUE(tree.Empty());
  EXPECT_EQ(tree.Least(), MeasuredLinks::None);
  EXPECT_EQ(tree.First(), nullptr);
}

// Random inserts, erases and new values against a plain sorted list, in spells whose keys come
// at random, ascending or descending (the orders that would make an unbalanced tree a list):
// after every step the walk both ways, the least measure, and the entries within random bounds,
// from the first and from every entry on, agree with the list.
TEST(MeasuredTree, RandomEntriesAgreeWithASortedList) {
  std::mt19937 random(test::TestSeed("MeasuredTree"));
  Tree tree;
  std::map<int, std::pair<std::size_t, Tree::Entry*>> model;  // key: size, handle
  int rising = 0;
  int falling = 0;
  for (int step = 0; step < 10000; ++step) {
    const int spell = step / 1000 % 3;
    const auto newKey = [&] {
      int key = 0;
      do {
        key = spell == 0 ? static_cast<int>(random() % 100000) : spell == 1 ? ++rising : --falling;
      } while (model.count(key) != 0);
      return key;
    };
    const std::size_t size = random() % 1000;
    const auto pick = [&] { return std::next(model.begin(), random() % model.size()); };
    const unsigned what = random() % 10;
    if (model.empty() || what < 5) {
      const int key = newKey();
      model[key] = {size, tree.Insert({key, size})};
    } else if (what < 8) {
      const auto at = pick();
      tree.Erase(at->second.second);
      model.erase(at);
    } else {
      const auto at = pick();
      Tree::Entry* entry = at->second.second;
      const int key = random() % 2 == 0 ? at->first : newKey();
      tree.Replace(entry, {key, size});
      model.erase(at);
      model[key] = {size, entry};
    }
    ASSERT_EQ(tree.Size(), model.size());
    std::size_t least = MeasuredLinks::None;
    for (const auto& [key, value] : model) least = std::min(least, value.first);
    ASSERT_EQ(tree.Least(), least) << "step " << step;
    if (step % 100 != 0 && model.size() > 64) continue;  // the full walks now and then
    tree.Check();
    // Kept shallow whatever order the keys come in: a random binary search tree of n entries
    // is about 4.3 ln n deep, and the chance of twice that is negligible.
    ASSERT_LE(tree.Height(), static_cast<std::size_t>(9 * std::log(model.size() + 1) + 4))
        << "step " << step << ", " << model.size() << " entries";
    // Both ways, entry by entry: each handle holds its value.
    auto* entry = tree.First();
    for (const auto& [key, value] : model) {
      ASSERT_EQ(entry, value.second) << "step " << step;
      ASSERT_EQ(entry->Value().Key, key);
      ASSERT_EQ(entry->Value().Size, value.first);
      entry = Tree::Next(entry);
    }
    ASSERT_EQ(entry, nullptr);
    entry = tree.Last();
    for (auto at = model.rbegin(); at != model.rend(); ++at) {
      ASSERT_EQ(entry, at->second.second) << "step " << step;
      entry = Tree::Previous(entry);
    }
    ASSERT_EQ(entry, nullptr);
    // Within a bound: from the first, and the next after each entry.
    const std::size_t bound = random() % 1000;
    std::vector<int> within;
    for (const auto& [key, value] : model) {
      if (value.first <= bound) within.push_back(key);
    }
    ASSERT_EQ(KeysAtMost(tree, bound), within) << "step " << step << ", at most " << bound;
    for (const auto& [key, value] : model) {
      const auto after = std::upper_bound(within.begin(), within.end(), key);
      const Tree::Entry* next = Tree::NextAtMost(value.second, bound);
      ASSERT_EQ(next == nullptr ? 0 : next->Value().Key, after == within.end() ? 0 : *after)
          << "step " << step << ", after " << key << ", at most " << bound;
      ASSERT_EQ(next == nullptr, after == within.end());
    }
  }
}

// Run by the test below in a fresh process: the priorities of that process's first tree, root
// first, each node before its children.
TEST(MeasuredTree, DISABLED_PrintsTheFirstTreesPriorities) {
  OpenTree tree;
  for (int key = 1; key <= 8; ++key) tree.Insert({key, 0});
  std::cout << "priorities:";
  std::vector<const MeasuredLinks::Node*> open{tree.Root()};
  while (!open.empty()) {
    const auto* node = open.back();
    open.pop_back();
    if (node == nullptr) continue;
    std::cout << ' ' << node->Priority;
    open.push_back(node->Right);
    open.push_back(node->Left);
  }
  std::cout << '\n';
}

/// The "priorities:" line of a fresh run of this program's test above.
std::string FirstTreesPriorities() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return "";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, ends[1], 1);
  std::string program = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=MeasuredTree.DISABLED_PrintsTheFirstTreesPriorities";
  std::string disabled = "--gtest_also_run_disabled_tests";
  char* argv[] = {program.data(), filter.data(), disabled.data(), nullptr};
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(ends[1]);
  std::string output;
  char buffer[4096];
  for (ssize_t got; spawned == 0 && (got = ::read(ends[0], buffer, sizeof buffer)) > 0;) {
    output.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(ends[0]);
  int status = 0;
  if (spawned == 0) ::waitpid(pid, &status, 0);
  const auto line = output.find("priorities:");
  if (line == std::string::npos) return "";
  return output.substr(line, output.find('\n', line) - line);
}

// Whoever knows the code, and the order in which the bridge makes its trees, knows nothing of a
// tree's priorities, and so cannot choose entries whose going leaves the tree deep: two runs of
// the same program, doing exactly the same, give their first trees different priorities.
TEST(MeasuredTree, EachProcessDrawsPrioritiesNoClientCanForesee) {
  const std::string first = FirstTreesPriorities();
  const std::string second = FirstTreesPriorities();
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  EXPECT_NE(first, second);
}

}  // namespace
}  // namespace aislewing::host::detail

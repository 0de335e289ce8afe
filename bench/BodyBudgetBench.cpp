// The body budget under a flood of waiting bodies. One LAN address fills what it may of the
// 64 MiB budget with 56 bodies of 1 MiB that keep reading, and 0, 1,000, 5,000 or 15,000 more of
// its bodies wait for their first 16 KiB; a third address holds 4 KiB. Measured: the room
// operation of another address's report (its 32 KiB taken, then given back), and closing every
// body of the flood, the waits first. Each side by side with the same operations on the budget as
// it was built on a scan of every wait (ScanBudget below, kept here as the reference); prints the
// ratios.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "BenchSupport.hpp"
#include "host/detail/BodyBudget.hpp"

namespace aislewing::bench {

/// The body budget's rules on a plain list of waits: the next wait and the body to give up are
/// found by looking at every wait, each looking its address up by name.
class ScanBudget {
 public:
  explicit ScanBudget(std::size_t capacityBytes) : capacity_(capacityBytes) {}
  // An eighth of the capacity, 8 MiB of 64 MiB, which Fits keeps free from addresses that have
  // grown large.
  std::size_t Reserve() const { return capacity_ / 8; }

  using Ready = std::function<void(bool taken)>;
  using Grant = host::detail::BodyBudget::Grant;
  class Holder;

 private:
  // An entry exists only while its address holds bytes or waits. The size of addresses_ is
  // therefore the number of addresses that share the capacity.
  struct Address {
    std::size_t Held = 0;
    std::size_t Waits = 0;
  };
  // One request in the queue. Order rises with each request and settles ties by age; End sets
  // Taken before the wait leaves the queue, and that is the answer handed to Done.
  struct Wait {
    Holder* Asker = nullptr;
    std::size_t Bytes = 0;
    std::uint64_t Order = 0;
    Ready Done;
    bool Taken = false;
  };

 public:
  // One body's part of the budget. It keeps a reference to the budget, which must outlive it, and
  // gives everything back when destroyed.
  class Holder {
   public:
    Holder(ScanBudget& budget, std::string address)
        : budget_(budget), address_(std::move(address)) {}
    ~Holder() { Release(); }

    // Each request first joins the queue and is then served by the common rules, so a newcomer
    // can't pass a wait that ranks higher. If its own wait ends during this call, the answer is
    // the return value; otherwise the result is Waits and ready is called later, from whichever
    // call ends the wait.
    Grant Grow(std::size_t bytes, Ready ready) {
      auto& budget = budget_;
      // Declared outside the locked block, so that the ended waits and their callbacks are
      // destroyed after the mutex is released.
      std::list<Wait> ended;
      Ready unused;
      Grant grant = Grant::Waits;
      {
        std::lock_guard lock(budget.mutex_);
        // A body can never hold more than the whole capacity, so a larger request is cut down to
        // what it could still get; without this it would wait for ever.
        bytes = std::min(bytes, budget.capacity_ - held_);
        if (bytes == 0) return Grant::Taken;
        ++budget.addresses_[address_].Waits;
        // A body that holds bytes and now waits can't finish by itself, so it no longer counts as
        // moving.
        if (held_ > 0) --budget.moving_;
        waiting_ = true;
        // List iterators stay valid while other waits come and go, so Release can unlink this wait
        // without a search.
        wait_ = budget.waits_.insert(budget.waits_.end(),
                                     {this, bytes, ++budget.asked_, std::move(ready)});
        budget.Serve(ended);
        for (auto& wait : ended) {
          if (wait.Asker != this) continue;
          unused = std::move(wait.Done);
          grant = wait.Taken ? Grant::Taken : Grant::GivenUp;
        }
      }
      // The callbacks run without the mutex, so one may call Grow or Release on this budget
      // without deadlock.
      for (auto& wait : ended) {
        if (wait.Done) wait.Done(wait.Taken);
      }
      return grant;
    }

    void Release() {
      if (!waiting_ && held_ == 0) return;
      auto& budget = budget_;
      std::list<Wait> ended;
      std::list<Wait> dropped;
      {
        std::lock_guard lock(budget.mutex_);
        const auto address = budget.addresses_.find(address_);
        if (waiting_) {
          // The wait is moved out rather than erased, so its callback is destroyed after the lock
          // ends. It is not called: the body itself is going.
          dropped.splice(dropped.end(), budget.waits_, wait_);
          --address->second.Waits;
          waiting_ = false;
        } else {
          // Only a body that holds bytes without waiting was counted in moving_; a waiting one was
          // taken out by Grow.
          --budget.moving_;
        }
        budget.used_ -= held_;
        address->second.Held -= held_;
        held_ = 0;
        if (address->second.Held == 0 && address->second.Waits == 0) {
          budget.addresses_.erase(address);
        }
        // Freed room, or one address fewer to share with, may let other waits through.
        budget.Serve(ended);
      }
      for (auto& wait : ended) {
        if (wait.Done) wait.Done(wait.Taken);
      }
    }

   private:
    friend class ScanBudget;
    ScanBudget& budget_;
    const std::string address_;
    std::atomic<std::size_t> held_ = 0;
    std::list<Wait>::iterator wait_;
    std::atomic<bool> waiting_ = false;
  };

 private:
  // Multiplies instead of dividing, so no share is rounded. With three addresses, 32 KiB * 3 is
  // far below 64 MiB and within the share; the flood's 56 MiB * 3 is not.
  bool WithinShare(const Wait& wait) const {
    const auto& address = addresses_.at(wait.Asker->address_);
    return (address.Held + wait.Bytes) * addresses_.size() <= capacity_;
  }
  // The reserve applies once an address would exceed the share it would have with one more address
  // present. A lone address meets it above 32 MiB: the 56th reader still fits, as 55 + 1 + 8 = 64
  // MiB, and nothing after it does.
  bool Fits(const Wait& wait) const {
    const std::size_t after = addresses_.at(wait.Asker->address_).Held + wait.Bytes;
    const std::size_t reserve = after * (addresses_.size() + 1) > capacity_ ? Reserve() : 0;
    return used_ + wait.Bytes + reserve <= capacity_;
  }
  // Tuples compare left to right and false sorts before true: waits within their share come first,
  // then those whose address holds least, then the oldest. Returns end() when nobody waits.
  std::list<Wait>::iterator Next() {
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
  // Picks a waiting body whose bytes should be freed for next, or end() for none. While some body
  // still moves, next must be within its share and the victim must belong to another address above
  // its share. When nothing moves, any waiting body with bytes will do, since otherwise no room
  // would ever come free.
  std::list<Wait>::iterator GiveUpFor(const Wait& next) {
    const bool stuck = moving_ == 0;
    const bool owed = stuck || WithinShare(next);
    if (!owed) return waits_.end();
    const auto& asking = next.Asker->address_;
    auto victim = waits_.end();
    std::tuple<std::size_t, std::uint64_t> victimKey;
    for (auto wait = waits_.begin(); wait != waits_.end(); ++wait) {
      // Ending a wait that holds nothing would free no room.
      if (wait->Asker->held_ == 0) continue;
      const auto& address = wait->Asker->address_;
      const std::size_t held = addresses_.at(address).Held;
      if (!stuck && (address == asking || held * addresses_.size() <= capacity_)) continue;
      const std::tuple<std::size_t, std::uint64_t> key{held, wait->Order};
      // The address holding most loses first, and within it the newest wait.
      if (victim == waits_.end() || key > victimKey) {
        victim = wait;
        victimKey = key;
      }
    }
    return victim;
  }
  // Settles one wait and moves it to ended, with the mutex held by the caller. A taken wait adds
  // its bytes and sets its body moving; a given-up body loses all it held, and moving_ stays as it
  // is because a waiting body wasn't counted.
  void End(std::list<Wait>::iterator wait, bool taken, std::list<Wait>& ended) {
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
  // Each pass ends one wait or returns, so the loop finishes. When the first in rank neither fits
  // nor has a victim, serving stops: a smaller wait behind it doesn't slip past.
  void Serve(std::list<Wait>& ended) {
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

  const std::size_t capacity_;
  std::mutex mutex_;
  std::size_t used_ = 0;
  // Bodies that hold bytes and are not waiting; at 0 only giving up a body can free room.
  std::size_t moving_ = 0;
  std::uint64_t asked_ = 0;
  std::unordered_map<std::string, Address> addresses_;
  std::list<Wait> waits_;
};

constexpr std::size_t Capacity = 64 * 1024 * 1024;
// 64 MiB less the 8 MiB reserve leaves room for exactly 56 readers of 1 MiB.
constexpr int ReaderCount = 56;
constexpr std::size_t ReaderBytes = 1024 * 1024;
constexpr std::size_t FirstReadBytes = 16 * 1024;
constexpr std::size_t ReportBytes = 32 * 1024;
const std::vector<int> WaitCounts{0, 1000, 5000, 15000};

using Grant = host::detail::BodyBudget::Grant;

/// The flood on one kind of budget: the flooding address's readers and waits, and the quiet
/// address holding a little.
template <class Budget>
struct Flood {
  using Holder = typename Budget::Holder;

  explicit Flood(int waits) : Room(Capacity) {
    for (int i = 0; i < ReaderCount; ++i) {
      Readers.push_back(std::make_unique<Holder>(Room, "192.168.1.20"));
      Expect(Readers.back()->Grow(ReaderBytes, {}), Grant::Taken);
    }
    Quiet = std::make_unique<Holder>(Room, "192.168.1.30");
    Expect(Quiet->Grow(4096, {}), Grant::Taken);
    for (int i = 0; i < waits; ++i) {
      Waits.push_back(std::make_unique<Holder>(Room, "192.168.1.20"));
      Expect(Waits.back()->Grow(FirstReadBytes, [](bool) {}), Grant::Waits);
    }
  }
  // Throws rather than asserts, so both budgets are held to the same grants in a release build
  // too.
  static void Expect(Grant got, Grant wanted) {
    if (got != wanted) throw std::logic_error("the flood did not come as planned");
  }
  /// Every body closes: the waits first, then the readers and the quiet one.
  void Close() {
    // If the readers went first, their freed room would be granted to the waits. In this order
    // each closing meets a queue that still can't be served, which costs ScanBudget a pass over
    // all waits left.
    Waits.clear();
    Readers.clear();
    Quiet.reset();
  }

  // Declared first and so destroyed last, as the holders below refer to it.
  Budget Room;
  std::vector<std::unique_ptr<Holder>> Readers;
  std::unique_ptr<Holder> Quiet;
  std::vector<std::unique_ptr<Holder>> Waits;
};

template <class Budget>
void TakeAndRelease(benchmark::State& state, int waits) {
  Flood<Budget> flood(waits);
  typename Budget::Holder report(flood.Room, "192.168.1.40");
  for (auto _ : state) {
    // With waits queued, ScanBudget walks them three times per iteration: Grow finds the report,
    // then looks once more and stops at a flood wait, and Release looks again.
    if (report.Grow(ReportBytes, {}) != Grant::Taken) {
      state.SkipWithError("the report waited");
      return;
    }
    report.Release();
  }
  state.SetItemsProcessed(state.iterations());
}

template <class Budget>
void CloseAll(benchmark::State& state, int waits) {
  for (auto _ : state) {
    state.PauseTiming();
    // Closing uses the flood up, so each iteration builds a new one; the building and the final
    // freeing are kept off the clock.
    auto flood = std::make_unique<Flood<Budget>>(waits);
    state.ResumeTiming();
    flood->Close();
    state.PauseTiming();
    flood.reset();
    state.ResumeTiming();
  }
}

// Registration and the lookups after the run both use this, so the names agree. ResultReporter
// goes by function_name, which leaves out the suffix that a fixed iteration count adds.
std::string Name(const char* operation, const char* budget, int waits) {
  return std::string("body_budget/") + operation + "/" + budget + "/" + std::to_string(waits);
}

}  // namespace aislewing::bench

int main(int argc, char** argv) {
  using namespace aislewing::bench;
  using aislewing::host::detail::BodyBudget;
  for (const int waits : WaitCounts) {
    // The count is captured by value because the benchmark runs after this loop has ended.
    benchmark::RegisterBenchmark(
        Name("take_release", "tree", waits).c_str(),
        [waits](benchmark::State& state) { TakeAndRelease<BodyBudget>(state, waits); })
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(
        Name("take_release", "scan", waits).c_str(),
        [waits](benchmark::State& state) { TakeAndRelease<ScanBudget>(state, waits); })
        ->Unit(benchmark::kMicrosecond);
    if (waits == 0) continue;
    // The scan's setup alone takes seconds at 15,000 waits: one closing each.
    benchmark::RegisterBenchmark(
        Name("close_all", "tree", waits).c_str(),
        [waits](benchmark::State& state) { CloseAll<BodyBudget>(state, waits); })
        ->Iterations(3)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(
        Name("close_all", "scan", waits).c_str(),
        [waits](benchmark::State& state) { CloseAll<ScanBudget>(state, waits); })
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::Initialize(&argc, argv);
  ResultReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\n%6s  %34s  %34s\n", "waits", "take+release: scan / tree (ratio)",
              "close all: scan / tree (ratio)");
  for (const int waits : WaitCounts) {
    // The reporter gives seconds, so unit scales them for print: 1e6 for microseconds. A ratio
    // above 1 means the scan is slower.
    const auto line = [&](const char* operation, double unit, const char* unitName) {
      const std::string scan = Name(operation, "scan", waits);
      const std::string tree = Name(operation, "tree", waits);
      std::printf("  %9.2f / %7.2f %s (%7.1f)", reporter.Seconds(scan) * unit,
                  reporter.Seconds(tree) * unit, unitName, reporter.Ratio(scan, tree));
    };
    std::printf("%6d", waits);
    line("take_release", 1e6, "us");
    if (waits > 0) line("close_all", 1e3, "ms");
    std::printf("\n");
  }
  // Near 1 means that the queue's length hardly affects a report's cost.
  std::printf("tree take+release with 15,000 waits over none: %.2f\n",
              reporter.Ratio(Name("take_release", "tree", 15000), Name("take_release", "tree", 0)));
  return 0;
}

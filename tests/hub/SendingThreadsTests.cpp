/*
 * Exercises a small pool that spreads the numbered slices of one job over the calling thread and
 * its helpers. Run has to return only when the slices are done, even with two callers overlapping,
 * and has to hand a slice's exception to its own caller. The last test reads core numbers and sets
 * affinity through Linux calls, and is skipped where fewer than two cores are allowed.
 */
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "hub/detail/SendingThreads.hpp"

namespace aislewing::hub::detail {
namespace {

TEST(SendingThreads, EverySliceRunsOnceBeforeRunReturnsWithTwoCallersAtOnce) {
  SendingThreads sending(3);
  constexpr std::size_t Slices = 40;
  constexpr int Rounds = 200;
  std::atomic<int> wrong{0};
  {
    // The jthreads join when this block ends, so both callers are done before wrong is read.
    std::vector<std::jthread> callers;
    for (int c = 0; c < 2; ++c) {
      callers.emplace_back([&, c] {
        for (int round = 0; round < Rounds; ++round) {
          // Fresh counters for each round: a slice still running after Run returned would show up
          // as a count other than 1.
          std::vector<std::atomic<int>> runs(Slices);
          // One caller asks for every thread, the other for two only.
          sending.Run(Slices, c == 0 ? 4 : 2, [&](std::size_t slice) { ++runs[slice]; });
          for (const auto& count : runs) {
            if (count.load() != 1) ++wrong;
          }
        }
      });
    }
  }
  EXPECT_EQ(wrong.load(), 0);
}

TEST(SendingThreads, AFailedSliceReachesTheCallerAfterTheOthersRan) {
  SendingThreads sending(3);
  std::atomic<int> ran{0};
  EXPECT_THROW(sending.Run(16, 4,
                           [&](std::size_t slice) {
                             if (slice == 5) throw std::runtime_error("send failed");
                             ++ran;
                           }),
               std::runtime_error);
  // 16 slices less slice 5, which throws before it counts, so one failure does not cancel the
  // rest.
  EXPECT_EQ(ran.load(), 15);
}

TEST(SendingThreads, OneThreadAskedRunsEverySliceOnTheCaller) {
  SendingThreads sending(3);
  const auto caller = std::this_thread::get_id();
  int elsewhere = 0;
  sending.Run(8, 1, [&](std::size_t) { elsewhere += std::this_thread::get_id() != caller; });
  EXPECT_EQ(elsewhere, 0);
}

TEST(SendingThreads, HelpersKeepOffTheCoreOfTheCaller) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(::sched_getaffinity(::getpid(), sizeof(allowed), &allowed), 0);
  if (CPU_COUNT(&allowed) < 2) GTEST_SKIP() << "needs two cores";

  SendingThreads sending(1);
  std::atomic<int> helperSlices{0};
  std::atomic<int> helperCore{-1};
  std::atomic<int> callerCore{-1};
  std::atomic<int> onCallerCore{0};
  std::jthread caller([&] {
    const auto self = std::this_thread::get_id();
    const auto round = [&] {
      const int before = helperSlices.load();
      sending.Run(8, 2, [&](std::size_t) {
        if (std::this_thread::get_id() != self) {
          helperCore = ::sched_getcpu();
          if (helperCore == callerCore) ++onCallerCore;
          ++helperSlices;
          return;
        }
        // The caller holds on to its slice until the helper has taken one, so that every
        // round has the helper at work (bounded, should it never come).
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (helperSlices.load() == before && std::chrono::steady_clock::now() < giveUp) {
          std::this_thread::yield();
        }
      });
    };
    // The caller moves to the core the helper last ran on: where a woken thread is most
    // likely put.
    for (int move = 0; move < 10; ++move) {
      round();
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(helperCore.load(), &one);
      // Pid 0 means the calling thread alone, so the helper's own mask stays as it was.
      ASSERT_EQ(::sched_setaffinity(0, sizeof(one), &one), 0);
      callerCore = helperCore.load();
      for (int i = 0; i < 5; ++i) round();
    }
  });
  caller.join();
  // Ten moves of 1 + 5 rounds make 60 rounds, each waiting for at least one helper slice.
  EXPECT_GE(helperSlices.load(), 60);
  EXPECT_EQ(onCallerCore.load(), 0);
}

}  // namespace
}  // namespace aislewing::hub::detail

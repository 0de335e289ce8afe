#include <gtest/gtest.h>

#include <atomic>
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
    std::vector<std::jthread> callers;
    for (int c = 0; c < 2; ++c) {
      callers.emplace_back([&, c] {
        for (int round = 0; round < Rounds; ++round) {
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
  EXPECT_EQ(ran.load(), 15);
}

TEST(SendingThreads, OneThreadAskedRunsEverySliceOnTheCaller) {
  SendingThreads sending(3);
  const auto caller = std::this_thread::get_id();
  int elsewhere = 0;
  sending.Run(8, 1, [&](std::size_t) { elsewhere += std::this_thread::get_id() != caller; });
  EXPECT_EQ(elsewhere, 0);
}

}  // namespace
}  // namespace aislewing::hub::detail

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>

#include "api/PendingAnswer.hpp"
#include "api/WaitingWork.hpp"

namespace aislewing::api {
namespace {

/// The answer of a pending result, once it comes.
int StatusOf(const Result& pending) {
  std::promise<int> status;
  pending.Pending->Then([&](Result result) { status.set_value(result.Status); });
  return status.get_future().get();
}

TEST(WaitingWork, AnswersLaterFromItsOwnThreadsAndRefusesAfterStop) {
  WaitingWork waiting;
  std::promise<void> release;
  auto released = release.get_future().share();
  const auto slow = waiting.Run(
      [released] {
        released.wait();
        return Result::StatusOnly(204);
      },
      "slow");
  ASSERT_TRUE(slow.Pending);
  // The slow work holds a waiting thread, not the caller: other work runs beside it.
  EXPECT_EQ(StatusOf(waiting.Run([] { return Result::StatusOnly(200); }, "quick")), 200);
  EXPECT_EQ(StatusOf(waiting.Run([]() -> Result { throw std::runtime_error("boom"); }, "bad")),
            500);
  release.set_value();
  EXPECT_EQ(StatusOf(slow), 204);
  waiting.Stop();
  const auto late = waiting.Run([] { return Result::StatusOnly(200); }, "late");
  EXPECT_FALSE(late.Pending);
  EXPECT_EQ(late.Status, 503);
}

TEST(PendingAnswer, DeliversOnceWhicheverComesFirst) {
  for (const bool completeFirst : {true, false}) {
    PendingAnswer pending;
    int calls = 0;
    int status = 0;
    const auto then = [&](Result result) {
      ++calls;
      status = result.Status;
    };
    if (completeFirst) pending.Complete(Result::StatusOnly(201));
    pending.Then(then);
    if (!completeFirst) pending.Complete(Result::StatusOnly(201));
    pending.Complete(Result::StatusOnly(500));
    EXPECT_EQ(calls, 1) << completeFirst;
    EXPECT_EQ(status, 201) << completeFirst;
  }
}

}  // namespace
}  // namespace aislewing::api

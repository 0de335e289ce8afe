#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>

#include "api/PendingAnswer.hpp"
#include "api/WaitingWork.hpp"
#include "support/ManualClock.hpp"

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

TEST(WaitingWork, WorkWhoseClientLeftBeforeItStartsIsDropped) {
  WaitingWork waiting;
  std::promise<void> release;
  auto released = release.get_future().share();
  // Every waiting thread is taken, so the next work queues.
  std::vector<Result> held;
  for (std::size_t i = 0; i < WaitingWork::MaxThreads; ++i) {
    held.push_back(waiting.Run(
        [released] {
          released.wait();
          return Result::StatusOnly(204);
        },
        "held"));
  }
  std::stop_source client;
  bool ran = false;
  const auto queued = waiting.Run(
      [&ran] {
        ran = true;
        return Result::StatusOnly(200);
      },
      "queued", client.get_token());
  client.request_stop();
  release.set_value();
  EXPECT_EQ(StatusOf(queued), 503);
  EXPECT_FALSE(ran);
  for (const auto& result : held) EXPECT_EQ(StatusOf(result), 204);
}

TEST(WaitingWork, ASettledWaitAnswersWhenItsTokenStopsTheDeadlinePassesOrItsClientLeaves) {
  aislewing::test::ManualClock clock;
  WaitingWork waiting(clock);
  const auto deadline = clock.Monotonic() + std::chrono::seconds(3);
  enum class End { Settled, Deadline, Abort, AlreadySettled };
  // The deadline case comes last: the others must end before the shared deadline.
  for (const End end : {End::Settled, End::Abort, End::AlreadySettled, End::Deadline}) {
    const auto label = static_cast<int>(end);
    std::stop_source settled;
    std::stop_source client;
    if (end == End::AlreadySettled) settled.request_stop();
    auto finished = std::make_shared<std::promise<std::thread::id>>();
    const auto pending = waiting.WhenSettled(
        settled.get_token(), deadline, client.get_token(),
        [finished] {
          finished->set_value(std::this_thread::get_id());
          return Result::StatusOnly(200);
        },
        "settle " + std::to_string(label));
    ASSERT_TRUE(pending.Pending) << label;
    auto status = std::async(std::launch::async, [&pending] { return StatusOf(pending); });
    if (end != End::AlreadySettled) {
      EXPECT_NE(status.wait_for(std::chrono::milliseconds(0)), std::future_status::ready) << label;
    }
    if (end == End::Deadline) {
      // The timer sleeps on the clock until the deadline; just before it nothing is answered.
      ASSERT_TRUE(clock.WaitForSleepers(1)) << label;
      clock.Advance(std::chrono::milliseconds(2999));
      ASSERT_TRUE(clock.WaitForSleepers(1)) << label;
      clock.Advance(std::chrono::milliseconds(1));
    }
    if (end == End::Settled) settled.request_stop();
    if (end == End::Abort) client.request_stop();
    EXPECT_EQ(status.get(), 200) << label;
    EXPECT_NE(finished->get_future().get(), std::this_thread::get_id()) << label;
  }
  // Stopping answers a wait still open and refuses new ones.
  std::stop_source never;
  const auto open = waiting.WhenSettled(
      never.get_token(), clock.Monotonic() + std::chrono::hours(1), {},
      [] { return Result::StatusOnly(200); }, "open");
  waiting.Stop();
  EXPECT_EQ(StatusOf(open), 503);
  EXPECT_EQ(waiting
                .WhenSettled(
                    never.get_token(), clock.Monotonic(), {},
                    [] { return Result::StatusOnly(200); }, "late")
                .Status,
            503);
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

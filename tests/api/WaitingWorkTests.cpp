#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "api/PendingAnswer.hpp"
#include "api/WaitingWork.hpp"
#include "support/ManualClock.hpp"

namespace aislewing::api {
namespace {

using namespace std::chrono_literals;

/// The status a result answers with, once it comes.
std::shared_future<int> StatusOf(const Result& result) {
  auto status = std::make_shared<std::promise<int>>();
  auto future = status->get_future().share();
  if (!result.Pending) {
    status->set_value(result.Status);
  } else {
    result.Pending->Then([status](Result answer) { status->set_value(answer.Status); });
  }
  return future;
}

/// The status once it comes; -1 when it has not come within 10 s (a guard against a hung test,
/// never a timing goal).
int Within(const std::shared_future<int>& status) {
  return status.wait_for(10s) == std::future_status::ready ? status.get() : -1;
}

bool Ready(const std::shared_future<int>& status) {
  return status.wait_for(0s) == std::future_status::ready;
}

/// Polls until `count` reaches `value`; false when it has not within 10 s (a guard against a
/// hung test).
bool Reaches(const std::atomic<int>& count, int value) {
  const auto guard = std::chrono::steady_clock::now() + 10s;
  while (count < value) {
    if (std::chrono::steady_clock::now() > guard) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

/// A request from `address`, whose client leaves when `client` stops.
Request From(std::string_view address, std::stop_token client = {}) {
  Request request;
  request.Remote = IpAddress::Parse(address);
  request.Abort = std::move(client);
  return request;
}

/// Work that runs until the test releases it, counting its starts.
struct HeldWork {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> starts{0};

  WaitingWork::Work Returning(int status) {
    return [this, status](std::stop_token) {
      ++starts;
      released.wait();
      return Result::StatusOnly(status);
    };
  }
};

const Request Seat = From("192.168.1.30");
const Request Flooder = From("192.168.1.20");

TEST(WaitingWork, AnswersLaterFromItsOwnThreadsAndRefusesAfterStop) {
  WaitingWork waiting;
  HeldWork held;
  const auto slow = waiting.Run(Seat, "slow", held.Returning(204));
  ASSERT_TRUE(slow.Pending);
  // The slow work holds a waiting thread, not the caller: other work runs beside it.
  EXPECT_EQ(
      Within(StatusOf(waiting.Run(Seat, "quick", [](auto) { return Result::StatusOnly(200); }))),
      200);
  EXPECT_EQ(Within(StatusOf(waiting.Run(Seat, "bad",
                                        [](auto) -> Result { throw std::runtime_error("boom"); }))),
            500);
  held.release.set_value();
  EXPECT_EQ(Within(StatusOf(slow)), 204);
  waiting.Stop();
  const auto late = waiting.Run(Seat, "late", [](auto) { return Result::StatusOnly(200); });
  EXPECT_FALSE(late.Pending);
  EXPECT_EQ(late.Status, 503);
}

TEST(WaitingWork, WorkWhoseClientLeftBeforeItStartsIsDropped) {
  WaitingWork waiting;
  HeldWork held;
  // Every thread the address may take is held, so its next work queues.
  std::vector<std::shared_future<int>> running;
  for (std::size_t i = 0; i < WaitingWork::MaxThreadsPerAddress; ++i) {
    running.push_back(StatusOf(waiting.Run(Seat, "held", held.Returning(204))));
  }
  std::stop_source client;
  std::atomic<bool> ran = false;
  const auto queued =
      StatusOf(waiting.Run(From("192.168.1.30", client.get_token()), "queued", [&ran](auto) {
        ran = true;
        return Result::StatusOnly(200);
      }));
  client.request_stop();
  held.release.set_value();
  EXPECT_EQ(Within(queued), 503);
  EXPECT_FALSE(ran);
  for (const auto& status : running) EXPECT_EQ(Within(status), 204);
}

TEST(WaitingWork, OneAddressTakesOnlyItsOwnShareOfWorkThreadsAndWaits) {
  aislewing::test::ManualClock clock;
  WaitingWork waiting(clock);
  HeldWork held;
  std::vector<std::shared_future<int>> flood;
  for (std::size_t i = 0; i < WaitingWork::MaxWorkPerAddress; ++i) {
    flood.push_back(StatusOf(waiting.Run(Flooder, "flood", held.Returning(204))));
  }
  const auto quick = [](std::stop_token) { return Result::StatusOnly(200); };
  // Beyond its share that address alone is refused, also as an IPv4-mapped IPv6 peer: after a
  // pause, so that asking again at once does not make a flood of refusals.
  const std::vector<std::shared_future<int>> refused = {
      StatusOf(waiting.Run(Flooder, "one more", quick)),
      StatusOf(waiting.Run(From("::ffff:192.168.1.20"), "one more", quick))};
  // The flood holds only its own threads, so another address's work runs at once.
  const int threads = static_cast<int>(WaitingWork::MaxThreadsPerAddress);
  ASSERT_TRUE(Reaches(held.starts, threads));
  EXPECT_EQ(Within(StatusOf(waiting.Run(Seat, "seat", quick))), 200);
  EXPECT_EQ(held.starts, threads);

  std::stop_source never;
  const auto wait = [&](const Request& client, const std::string& what) {
    return waiting.WhenSettled(client, what, never.get_token(), clock.Monotonic() + 1h,
                               [] { return Result::StatusOnly(200); });
  };
  for (std::size_t i = 0; i < WaitingWork::MaxTimedPerAddress; ++i) {
    EXPECT_TRUE(wait(Flooder, "photo " + std::to_string(i)).Pending) << i;
  }
  const auto refusedWait = StatusOf(wait(Flooder, "photo more"));
  const auto seatWait = StatusOf(wait(Seat, "photo 0"));
  never.request_stop();
  EXPECT_EQ(Within(seatWait), 200);

  for (const auto& status : refused) EXPECT_FALSE(Ready(status));
  EXPECT_FALSE(Ready(refusedWait));
  clock.Advance(WaitingWork::RefusalDelay);
  for (const auto& status : refused) EXPECT_EQ(Within(status), 503);
  EXPECT_EQ(Within(refusedWait), 503);

  held.release.set_value();
  for (const auto& status : flood) EXPECT_EQ(Within(status), 204);
  // Its work done, the address has its whole share again.
  EXPECT_EQ(Within(StatusOf(waiting.Run(Flooder, "after", quick))), 200);
}

TEST(WaitingWork, AsksForOneThingFromOneAddressShareOneRunAndItsAnswer) {
  WaitingWork waiting;
  HeldWork held;
  const auto run = [&](const Request& client, const std::string& what) {
    return StatusOf(waiting.RunShared(client, what, held.Returning(201)));
  };
  const std::vector<std::shared_future<int>> answers = {
      run(Flooder, "detail Q1"), run(Flooder, "detail Q1"),
      run(From("::ffff:192.168.1.20"), "detail Q1"),
      // Another address, or another thing, runs apart.
      run(Seat, "detail Q1"), run(Flooder, "detail Q2")};
  held.release.set_value();
  for (const auto& status : answers) EXPECT_EQ(Within(status), 201);
  EXPECT_EQ(held.starts, 3);

  // A timed wait is shared the same way: its finishing step runs once for the address.
  aislewing::test::ManualClock clock;
  WaitingWork timed(clock);
  std::stop_source settled;
  std::atomic<int> finishes = 0;
  const auto wait = [&](const Request& client) {
    return StatusOf(timed.WhenSettled(client, "photo Q1", settled.get_token(),
                                      clock.Monotonic() + 3s, [&finishes] {
                                        ++finishes;
                                        return Result::StatusOnly(200);
                                      }));
  };
  const std::vector<std::shared_future<int>> waits = {wait(Flooder), wait(Flooder), wait(Seat)};
  settled.request_stop();
  for (const auto& status : waits) EXPECT_EQ(Within(status), 200);
  EXPECT_EQ(finishes, 2);
}

TEST(WaitingWork, ASharedRunIsStoppedOnlyOnceEveryClientHasGone) {
  WaitingWork waiting;
  std::promise<std::stop_token> started;
  std::promise<void> release;
  auto released = release.get_future().share();
  const auto work = [&started, released](std::stop_token abort) {
    started.set_value(abort);
    released.wait();
    return Result::StatusOnly(200);
  };
  std::stop_source keeper;
  std::stop_source first;
  const auto kept =
      StatusOf(waiting.RunShared(From("192.168.1.20", keeper.get_token()), "x", work));
  const auto left = StatusOf(waiting.RunShared(From("192.168.1.20", first.get_token()), "x", work));
  const std::stop_token abort = started.get_future().get();
  first.request_stop();
  EXPECT_FALSE(abort.stop_requested());
  // Clients that keep asking and leaving are cleared from the run as they pile up, answered at
  // once, so they never grow it without bound.
  std::vector<std::shared_future<int>> gone;
  for (int i = 0; i < 40; ++i) {
    std::stop_source client;
    gone.push_back(
        StatusOf(waiting.RunShared(From("192.168.1.20", client.get_token()), "x", work)));
    client.request_stop();
  }
  int cleared = 0;
  for (const auto& status : gone) cleared += Ready(status) && status.get() == 503 ? 1 : 0;
  EXPECT_GE(cleared, 20);
  EXPECT_FALSE(abort.stop_requested());
  keeper.request_stop();
  EXPECT_TRUE(abort.stop_requested());
  release.set_value();
  EXPECT_EQ(Within(kept), 200);
  // Gone before the answer, it was cleared with the others.
  EXPECT_EQ(Within(left), 503);
}

TEST(WaitingWork, ASettledWaitAnswersWhenItsTokenStopsOrTheDeadlinePassesAndNotAfterItsClientLeft) {
  aislewing::test::ManualClock clock;
  WaitingWork waiting(clock);
  const auto deadline = clock.Monotonic() + 3s;
  enum class End { Settled, Deadline, Abort, AlreadySettled };
  // The deadline case comes last: the others must end before the shared deadline.
  for (const End end : {End::Settled, End::Abort, End::AlreadySettled, End::Deadline}) {
    const auto label = static_cast<int>(end);
    std::stop_source settled;
    std::stop_source client;
    if (end == End::AlreadySettled) settled.request_stop();
    auto finished = std::make_shared<std::promise<std::thread::id>>();
    auto ran = finished->get_future();
    const auto status = StatusOf(waiting.WhenSettled(
        From("192.168.1.30", client.get_token()), "settle " + std::to_string(label),
        settled.get_token(), deadline, [finished] {
          finished->set_value(std::this_thread::get_id());
          return Result::StatusOnly(200);
        }));
    if (end != End::AlreadySettled) {
      EXPECT_FALSE(Ready(status)) << label;
    }
    if (end == End::Deadline) {
      // The timer sleeps on the clock until the deadline; just before it nothing is answered.
      ASSERT_TRUE(clock.WaitForSleepers(1)) << label;
      clock.Advance(2999ms);
      ASSERT_TRUE(clock.WaitForSleepers(1)) << label;
      EXPECT_FALSE(Ready(status)) << label;
      clock.Advance(1ms);
    }
    if (end == End::Settled) settled.request_stop();
    if (end == End::Abort) client.request_stop();
    if (end == End::Abort) {
      // Its client has gone: the wait ends at once and its finishing step is never run.
      EXPECT_EQ(Within(status), 503) << label;
      EXPECT_EQ(ran.wait_for(0s), std::future_status::timeout) << label;
      continue;
    }
    EXPECT_EQ(Within(status), 200) << label;
    EXPECT_NE(ran.get(), std::this_thread::get_id()) << label;
  }
  // Stopping answers a wait still open and refuses new ones.
  std::stop_source never;
  const auto open =
      StatusOf(waiting.WhenSettled(Seat, "open", never.get_token(), clock.Monotonic() + 1h,
                                   [] { return Result::StatusOnly(200); }));
  waiting.Stop();
  EXPECT_EQ(Within(open), 503);
  EXPECT_EQ(waiting
                .WhenSettled(Seat, "late", never.get_token(), clock.Monotonic(),
                             [] { return Result::StatusOnly(200); })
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

/*
 * Checks how a paced lane spaces, orders and gives up requests, on a manual clock and a fake
 * transport, along with the gate, priority flag, Retry-After parser and host watch. A call runs on
 * a thread of its own, queues at the lane, sleeps out the spacing and then has its request built,
 * which is the moment the fixture logs. Tests hold an answer to let a queue form, wait for the
 * expected number of waiters, release the answer and move the clock once the lane sleeps. Without
 * those waits the threads would race and the logged times would vary.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "PacedTestSupport.hpp"
#include "pois/HostWatch.hpp"
#include "pois/PacedHttp.hpp"
#include "pois/PriorityGate.hpp"
#include "pois/RetryAfter.hpp"

namespace aislewing::pois {
namespace {

using namespace std::chrono_literals;
using aislewing::test::FakeHttpTransport;
using test::Eventually;
using SendLog = std::vector<std::pair<std::string, Clock::Duration>>;

class PacedHttpTest : public test::PacedFixture {
 protected:
  // Built from the transport, clock and log of the base fixture, which exist before these members;
  // `client_` must stay declared ahead of `lane_`, which takes it.
  std::shared_ptr<const HttpClient> client_ =
      std::make_shared<const HttpClient>(transport_, HttpClientOptions{30s, "Aislewing/test"});
  PacedHttp lane_{client_, clock_, PacedHttp::Options{.Interval = 350ms}, log_.MakeLogger()};
};

TEST_F(PacedHttpTest,
       FirstRequestGoesAtOnceAndTheNextOneIntervalAfterTheAnswerWhateverTheWallClock) {
  // Holding the first answer keeps the lane occupied, so the second call has to queue behind it.
  transport_->HoldAnswers();
  auto first = Call(lane_, "https://example.test/a");
  ASSERT_TRUE(transport_->WaitForHeld(1));
  clock_.Advance(2s);  // the answer takes 2 s
  // Sets the wall clock back an hour in mid-request. The expected times do not change, since
  // spacing and log both go by monotonic time.
  clock_.SetUtcNow(
      DateTimeOffset{clock_.UtcNow().Ticks - DateTimeOffset::TicksPerSecond * 3600, 0});
  auto second = Call(lane_, "https://example.test/b");
  ASSERT_TRUE(Eventually([&] { return lane_.Waiting() == 1; }));
  transport_->ReleaseAnswers();
  ASSERT_TRUE(first.get().Ok());

  // One millisecond short of the interval: the lane must still be asleep and the second request
  // unbuilt. The next millisecond completes it, so the request goes at 2000 + 350 = 2350 ms.
  AdvanceWhenAsleep(349ms);
  ASSERT_TRUE(clock_.WaitForSleepers(1)) << "still spacing";
  EXPECT_EQ(Sent().size(), 1u);
  clock_.Advance(1ms);
  const PacedResult result = second.get();
  ASSERT_TRUE(result.Ok()) << result;
  EXPECT_EQ(result.Response().Body, "ok");
  EXPECT_EQ(Sent(), (SendLog{{"https://example.test/a", 0s}, {"https://example.test/b", 2350ms}}));
}

// Each caller is seen waiting before the next one starts, which fixes the arrival order as normal,
// cancelled, priority. The priority caller arrives last and is still served first.
TEST_F(PacedHttpTest, PriorityCallersGoFirstAndCancelledWaitersAreSkipped) {
  transport_->HoldAnswers();
  auto holder = Call(lane_, "https://example.test/holder");
  ASSERT_TRUE(transport_->WaitForHeld(1));
  auto normal = Call(lane_, "https://example.test/normal");
  ASSERT_TRUE(Eventually([&] { return lane_.Waiting() == 1; }));
  std::stop_source cancel;
  auto cancelled = Call(lane_, "https://example.test/cancelled", cancel.get_token());
  ASSERT_TRUE(Eventually([&] { return lane_.Waiting() == 2; }));
  auto priority = Call(lane_, "https://example.test/priority", {}, true);
  ASSERT_TRUE(Eventually([&] { return lane_.Waiting() == 3; }));

  // The cancelled caller gets its result while the answer is still held and the clock stands
  // still, so giving up depends on neither.
  cancel.request_stop();
  const PacedResult gaveUp = cancelled.get();
  ASSERT_FALSE(gaveUp.Ok());
  EXPECT_EQ(gaveUp.Error().Kind, PacedErrorKind::Cancelled);
  EXPECT_EQ(lane_.Waiting(), 2u);

  transport_->ReleaseAnswers();
  ASSERT_TRUE(holder.get().Ok());
  AdvanceWhenAsleep(350ms);
  ASSERT_TRUE(priority.get().Ok());
  AdvanceWhenAsleep(350ms);
  ASSERT_TRUE(normal.get().Ok());
  // The held answer took no clock time, so the sends fall at 0, 350 and 700 ms. The cancelled
  // address is absent: its request was never built and it used up no interval.
  EXPECT_EQ(Sent(), (SendLog{{"https://example.test/holder", 0s},
                             {"https://example.test/priority", 350ms},
                             {"https://example.test/normal", 700ms}}));
}

TEST_F(PacedHttpTest, FailuresWithoutAnAnswerReachTheCallerAndFreeTheLane) {
  transport_->Enqueue(
      FakeHttpTransport::Failure(HttpErrorKind::Timeout, "No answer within 30000 ms"));
  const PacedResult timedOut = Call(lane_, "https://example.test/a").get();
  ASSERT_FALSE(timedOut.Ok());
  EXPECT_EQ(timedOut.Error(),
            (PacedError{PacedErrorKind::Timeout, 0, "No answer within 30000 ms"}));

  // A failed request is spaced like an answered one: this call has to sleep 350 ms before it goes.
  auto next = Call(lane_, "https://example.test/b", {}, false, "application/json");
  AdvanceWhenAsleep(350ms);
  ASSERT_TRUE(next.get().Ok());
  const auto requests = transport_->Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].Headers.Find("Accept"), "application/json");
  EXPECT_FALSE(requests[0].Headers.Contains("Accept"));
}

TEST(PriorityGate, ACancellationRacingAReleaseNeverLeavesTheGateHeldByNobody) {
  // Release and cancellation may win in either order; many rounds give both a chance to occur.
  for (int round = 0; round < 200; ++round) {
    PriorityGate gate;
    ASSERT_TRUE(gate.Enter(false, {}));
    std::stop_source stop;
    auto waiter =
        std::async(std::launch::async, [&] { return gate.Enter(false, stop.get_token()); });
    ASSERT_TRUE(Eventually([&] { return gate.Waiting() == 1; }));
    std::thread canceller([&] { stop.request_stop(); });
    gate.Release();
    canceller.join();
    // True means the gate was handed to the waiter, which then has to release it; false means the
    // cancellation won and there is nothing to give back. Either way the gate must end up free.
    if (waiter.get()) gate.Release();
    EXPECT_FALSE(gate.Busy()) << "round " << round;
    EXPECT_EQ(gate.Waiting(), 0u);
  }
}

TEST(PacedHttpPriority, TheFlagIsScopedAndTravelsWithHandedOverWork) {
  EXPECT_FALSE(PacedHttp::Priority());
  {
    const auto outer = PacedHttp::PriorityScope();
    EXPECT_TRUE(PacedHttp::Priority());
    // The flag is captured when the work is wrapped, so the new thread sees true although it has
    // no scope of its own.
    auto carried = PacedHttp::CarryFlow([] { return PacedHttp::Priority(); });
    EXPECT_TRUE(std::async(std::launch::async, carried).get());
    EXPECT_FALSE(std::async(std::launch::async, [] { return PacedHttp::Priority(); }).get())
        << "a thread of its own does not see the flag";
    {
      const auto inner = PacedHttp::PriorityScope();
      EXPECT_TRUE(PacedHttp::Priority());
    }
    // Leaving the inner scope restores the value found on entry, here true, instead of clearing
    // the flag.
    EXPECT_TRUE(PacedHttp::Priority());
  }
  EXPECT_FALSE(PacedHttp::Priority());
  auto plain = PacedHttp::CarryFlow([] { return PacedHttp::Priority(); });
  const auto scope = PacedHttp::PriorityScope();
  EXPECT_FALSE(plain()) << "the flag of the flow that handed the work over counts";
}

TEST(RetryAfter, ReadsDeltaSecondsAndDatesAndNothingElse) {
  const DateTimeOffset now = DateTimeOffset::FromParts(2024, 6, 1, 12, 0, 0);
  struct Case {
    const char* Value;
    std::optional<std::chrono::seconds> Wait;
  };
  // Waits are capped at a day, 86400 s, even for a number too long for 64 bits. Dates count from
  // `now`: 12:00:30 gives 30 s, and a past date gives 0 rather than a negative wait. Signs,
  // fractions and the older dashed date form give no value.
  const Case cases[] = {
      {"120", 120s},
      {" 0 ", 0s},
      {"86401", 86400s},
      {"99999999999999999999999999", 86400s},
      {"Sat, 01 Jun 2024 12:00:30 GMT", 30s},
      {"Sat, 01 Jun 2024 11:00:00 GMT", 0s},
      {"Fri, 31 Dec 9999 23:59:59 GMT", 86400s},
      {"-5", std::nullopt},
      {"1.5", std::nullopt},
      {"+5", std::nullopt},
      {"soon", std::nullopt},
      {"", std::nullopt},
      {"Saturday, 01-Jun-24 12:00:30 GMT", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RetryAfter::Parse(c.Value, now), c.Wait) << c.Value;
  }
}

TEST(FakeHttpTransport, AnswersByMethodAddressAndBody) {
  auto transport = std::make_shared<FakeHttpTransport>();
  const std::string url = "https://query.example.test/sparql";
  transport->AnswerRequest(HttpMethod::Post, url, "query=a", FakeHttpTransport::Response(200, "A"));
  transport->AnswerRequest(HttpMethod::Post, url, "query=b", FakeHttpTransport::Response(200, "B"));
  transport->AnswerUrl(url, FakeHttpTransport::Response(404, ""));
  auto send = [&](HttpRequest request) { return transport->Send(request, {}).Response(); };
  // Asked in the reverse order of registration, so the body and not the sequence must pick the
  // answer. The GET matches neither POST entry and falls to the one registered by address alone.
  EXPECT_EQ(send(HttpRequest::PostForm(url, {{"query", "b"}})).Body, "B");
  EXPECT_EQ(send(HttpRequest::PostForm(url, {{"query", "a"}})).Body, "A");
  EXPECT_EQ(send(HttpRequest::Get(url)).Status, 404);
}

// What a lane tells its watch of a host that drops packets, or that takes a connection and then
// says nothing.

TEST_F(PacedHttpTest, OnlyWhatTheHostSaysCountsAsItsAnswerAndOnlyAHostNotReachedIsWaitedFor) {
  const auto watch = std::make_shared<HostWatch>();
  PacedHttp lane{client_, clock_, PacedHttp::Options{.Interval = 350ms, .Watch = watch},
                 log_.MakeLogger()};
  struct Case {
    const char* Name;
    HttpResult Result;
    bool Answered;
    bool WaitsForTheHost;
  };
  // A reset after connecting counts as a sign of life from the host, while silence after
  // connecting does not. Only the failure to connect asks for a probe.
  const Case cases[] = {
      {"no connection in time",
       HttpError{HttpErrorKind::Network, "No connection within 10000 ms", false}, false, true},
      {"time-out after connecting",
       HttpError{HttpErrorKind::Timeout, "No answer within 30000 ms", true}, false, false},
      {"reset after connecting", HttpError{HttpErrorKind::Network, "Connection reset", true}, true,
       false},
      {"an answer of 404", FakeHttpTransport::Response(404, "no such page"), true, false},
  };
  bool first = true;
  for (const Case& c : cases) {
    // The watch is shared by all cases, so each compares against the count before its own call.
    const std::uint64_t before = watch->Answers("example.test");
    transport_->Enqueue(c.Result);
    auto call = Call(lane, "https://example.test/a");
    if (!first) AdvanceWhenAsleep(350ms);
    first = false;
    const PacedResult result = call.get();
    ASSERT_FALSE(result.Ok()) << c.Name;
    EXPECT_EQ(watch->Answers("example.test") - before, c.Answered ? 1u : 0u) << c.Name;
    const auto& recovery = result.Error().Recovery;
    EXPECT_EQ(recovery && recovery->Probe, c.WaitsForTheHost) << c.Name;
  }
}

}  // namespace
}  // namespace aislewing::pois

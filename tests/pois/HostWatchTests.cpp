/*
 * Checks how a retry wait can end early once the failed host answers somebody else. A failure
 * carries a recovery with the watch, the host and the number of answers seen so far; WaitToRetry
 * sleeps on the manual clock until the pause is over, that number has moved on or a stop comes.
 * The first tests drive the watch by hand, the later ones through paced lanes that report to it.
 * The last ones cover the probes that waits share and how a recovery is taken from an exception.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "PacedTestSupport.hpp"
#include "pois/HostWatch.hpp"
#include "pois/PacedHttp.hpp"
#include "pois/PoiSourceError.hpp"

namespace aislewing::pois {
namespace {

using namespace std::chrono_literals;
using aislewing::test::FakeHttpTransport;
using test::Eventually;

class HostWatchTest : public test::PacedFixture {
 protected:
  /// Runs WaitToRetry on a thread of its own; the result says whether it ended without a stop.
  std::future<bool> Retry(Clock::Duration pause, std::optional<HostRecovery> recovery,
                          std::stop_token stop = {}) {
    // The recovery and the stop token are copied into the thread, so callers may pass temporaries.
    // The future of std::async blocks in its destructor until the wait has ended, which keeps the
    // fixture alive for it.
    return std::async(std::launch::async, [this, pause, recovery = std::move(recovery), stop] {
      return WaitToRetry(clock_, pause, recovery, stop);
    });
  }
  bool DoneAfter(std::future<bool>& wait, Clock::Duration expected) {
    // The 10 s are real time and only guard against a hang; the result is judged on the manual
    // clock, counted from start_.
    if (wait.wait_for(10s) != std::future_status::ready) return false;
    return clock_.Monotonic() - start_ == expected;
  }
  HostRecovery Failed(const std::string& host) {
    // Takes the host's answer count at the moment of failure. A later count that differs tells the
    // wait that the host has answered since.
    return HostRecovery{watch_, host, watch_->Answers(host), std::nullopt};
  }

  std::shared_ptr<HostWatch> watch_ = std::make_shared<HostWatch>();
};

TEST_F(HostWatchTest, ASuccessOnTheFailedHostEndsTheWaitAndOtherHostsDoNot) {
  // The wait would last 120 s. The other host's answer leaves it asleep through the first 30 s,
  // and the answer of its own host ends it there.
  auto wait = Retry(120s, Failed("commons.example"));
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  watch_->Answered("upload.example");
  clock_.Advance(30s);
  ASSERT_TRUE(clock_.WaitForSleepers(1)) << "another host's answer wakes nothing";
  watch_->Answered("commons.example");
  ASSERT_TRUE(DoneAfter(wait, 30s));
  EXPECT_TRUE(wait.get());
  EXPECT_EQ(watch_->Answers("commons.example"), 1u);
}

TEST_F(HostWatchTest, AnAnswerBetweenTheFailureAndTheWaitEndsItAtOnce) {
  // The recovery holds a count of 0 and the watch stands at 1 before the wait begins, so it ends
  // without the clock moving. Without the stored count this answer would go unnoticed.
  const HostRecovery failed = Failed("commons.example");
  watch_->Answered("commons.example");
  auto wait = Retry(120s, failed);
  ASSERT_TRUE(DoneAfter(wait, 0s));
  EXPECT_TRUE(wait.get());
}

TEST_F(HostWatchTest, ALanePauseIsWaitedOutButNoLonger) {
  struct Case {
    const char* Name;
    Clock::Duration PausedFor;
    Clock::Duration Pause;
    // The smaller of the two times above: 120 s out of 120 and 600, 30 s out of 300 and 30.
    Clock::Duration Ends;
  };
  const Case cases[] = {
      {"the lane's pause ends first", 120s, 600s, 120s},
      {"the retry pause ends first", 300s, 30s, 30s},
  };
  for (const Case& c : cases) {
    // The clock runs on from case to case, so each one measures from its own beginning.
    const auto begun = clock_.Monotonic();
    HostRecovery failed = Failed("commons.example");
    failed.PausedUntil = begun + c.PausedFor;
    auto wait = Retry(c.Pause, failed);
    ASSERT_TRUE(clock_.WaitForSleepers(1)) << c.Name;
    // Nothing is sent while the lane pauses, so an answer then cannot end the wait early.
    watch_->Answered("commons.example");
    // Stopping 1 s short shows that the wait still sleeps there, despite the answer; the last
    // second then ends it exactly on time.
    clock_.Advance(c.Ends - 1s);
    ASSERT_TRUE(clock_.WaitForSleepers(1)) << c.Name;
    clock_.Advance(1s);
    ASSERT_EQ(wait.wait_for(10s), std::future_status::ready) << c.Name;
    EXPECT_EQ(clock_.Monotonic() - begun, c.Ends) << c.Name;
    EXPECT_TRUE(wait.get());
  }
}

TEST_F(HostWatchTest, AStopEndsTheWaitAsAStop) {
  std::stop_source stop;
  auto wait = Retry(120s, Failed("commons.example"), stop.get_token());
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  stop.request_stop();
  // The clock has not moved, so only the stop can have ended the wait; false tells the caller not
  // to retry.
  EXPECT_FALSE(wait.get());
}

TEST_F(HostWatchTest, LanesReportSuccessesAndNameTheHostOfAFailure) {
  const auto client =
      std::make_shared<const HttpClient>(transport_, HttpClientOptions{30s, "Aislewing/test"});
  // Passing the watch in the options is what makes the lane report its answers and attach a
  // recovery to its failures.
  PacedHttp lane{client, clock_, PacedHttp::Options{.Interval = 1s, .Watch = watch_},
                 log_.MakeLogger()};
  transport_->Enqueue(FakeHttpTransport::Failure(HttpErrorKind::Network, "refused"));
  const PacedResult refused = Call(lane, "https://query.example/sparql").get();
  ASSERT_FALSE(refused.Ok());
  ASSERT_TRUE(refused.Error().Recovery);
  EXPECT_EQ(refused.Error().Recovery->Host, "query.example");
  EXPECT_EQ(refused.Error().Recovery->Watch, watch_);
  EXPECT_FALSE(refused.Error().Recovery->PausedUntil);

  // This wait takes the count from before the next request, so the success of that request changes
  // it and ends the 300 s early.
  auto wait = Retry(300s, refused.Error().Recovery);
  auto answered = Call(lane, "https://query.example/sparql");
  // The lane's own 1 s spacing, then the answer wakes the waiting retry.
  AdvanceWhenAsleep(1s);
  ASSERT_TRUE(answered.get().Ok());
  ASSERT_EQ(wait.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(wait.get());
  // Only the success was counted; the refused connection before it was not an answer.
  EXPECT_EQ(watch_->Answers("query.example"), 1u);

  // A throttling pause travels with the failure, so its caller waits it out.
  HttpHeaders headers;
  headers.Set("Retry-After", "120");
  transport_->Enqueue(FakeHttpTransport::Response(429, "slow down", headers));
  auto throttled = Call(lane, "https://query.example/sparql");
  AdvanceWhenAsleep(1s);
  const PacedResult paused = throttled.get();
  ASSERT_FALSE(paused.Ok());
  ASSERT_TRUE(paused.Error().Recovery && paused.Error().Recovery->PausedUntil);
  // The clock still stands at the time of the 429, so the difference is the whole Retry-After of
  // 120 s.
  EXPECT_EQ(*paused.Error().Recovery->PausedUntil - clock_.Monotonic(), 120s);
  // Sent during the pause, this call fails at once with the same end time. Nobody advances the
  // clock here, so a lane that slept through its pause would hang the test.
  const PacedResult still = Call(lane, "https://query.example/sparql").get();
  ASSERT_TRUE(still.Error().Recovery && still.Error().Recovery->PausedUntil);
  EXPECT_EQ(still.Error().Recovery->PausedUntil, paused.Error().Recovery->PausedUntil);
}

TEST_F(HostWatchTest, OnlyAFailureWithoutAnyAnswerWaitsForTheHostToAnswerOthers) {
  struct Case {
    const char* Name;
    // The last value of the error says whether a connection had been made. A recovery is expected
    // only for a network error without one; a time-out gives none, whatever that value is.
    HttpError Failure;
    bool WaitsForTheHost;
  };
  const Case cases[] = {
      {"connection refused", {HttpErrorKind::Network, "Connection refused", false}, true},
      {"no connection in time",
       {HttpErrorKind::Network, "No connection within 10000 ms", false},
       true},
      {"reset after connecting", {HttpErrorKind::Network, "Connection reset", true}, false},
      {"time-out", {HttpErrorKind::Timeout, "No answer within 90000 ms"}, false},
      {"time-out after connecting",
       {HttpErrorKind::Timeout, "No answer within 90000 ms", true},
       false},
      {"stalled answer", {HttpErrorKind::Stalled, "No data arrived for 30000 ms"}, false},
  };
  const auto client =
      std::make_shared<const HttpClient>(transport_, HttpClientOptions{30s, "Aislewing/test"});
  for (const Case& c : cases) {
    // A new lane for each case lets the first call go without spacing, while the second one has to
    // wait 1 s.
    PacedHttp lane{client, clock_, PacedHttp::Options{.Interval = 1s, .Watch = watch_},
                   log_.MakeLogger()};
    transport_->Enqueue(HttpResult(c.Failure));
    const PacedResult failed = Call(lane, "https://query.example/sparql").get();
    ASSERT_FALSE(failed.Ok()) << c.Name;
    EXPECT_EQ(failed.Error().Recovery.has_value(), c.WaitsForTheHost) << c.Name;

    std::stop_source stop;
    auto wait = Retry(300s, failed.Error().Recovery, stop.get_token());
    // The retry must be asleep before the other request goes out; the two sleepers below are then
    // this wait and the lane's spacing.
    ASSERT_TRUE(clock_.WaitForSleepers(1)) << c.Name;
    // The host answers another request (after the lane's spacing), whatever the status: only
    // the wait of a request that got no answer at all ends with it; the others sleep their whole
    // pause.
    transport_->Enqueue(FakeHttpTransport::Response(404, "no such page"));
    auto other = Call(lane, "https://query.example/sparql");
    ASSERT_TRUE(clock_.WaitForSleepers(2)) << c.Name;
    clock_.Advance(1s);
    ASSERT_EQ(other.get().Error().Status, 404) << c.Name;
    EXPECT_EQ(clock_.Sleepers(), c.WaitsForTheHost ? 0u : 1u) << c.Name;
    // A wait without a recovery would sleep out its 300 s, so it is stopped, which makes its
    // result false just as the case expects.
    if (!c.WaitsForTheHost) stop.request_stop();
    EXPECT_EQ(wait.get(), c.WaitsForTheHost) << c.Name;
  }
}

TEST_F(HostWatchTest, WaitsForAHostThatRefusesShareOneProbeAnIntervalUntilItAnswersAnything) {
  const auto client =
      std::make_shared<const HttpClient>(transport_, HttpClientOptions{30s, "Aislewing/test"});
  PacedHttp lane{client, clock_, PacedHttp::Options{.Interval = 1s, .Watch = watch_},
                 log_.MakeLogger()};
  // Atomic because the test sets it while other threads read it in the fallback.
  std::atomic<bool> back = false;
  transport_->SetFallback([&back](const HttpRequest&, std::stop_token) {
    // Back, the host's answer to a probe is too large for it, as any answer with a body is.
    return back ? FakeHttpTransport::Failure(HttpErrorKind::TooLarge, "larger than 0 bytes")
                : FakeHttpTransport::Failure(HttpErrorKind::Network, "Connection refused");
  });
  const std::string url = "https://query.example/sparql";
  // Two failed calls give two recoveries for the same host. They are the first two requests sent,
  // which is why probes() below cuts off two.
  const PacedResult first = Call(lane, url).get();
  auto next = Call(lane, url);
  AdvanceWhenAsleep(1s);
  const PacedResult second = next.get();
  ASSERT_TRUE(first.Error().Recovery && second.Error().Recovery);
  ASSERT_TRUE(first.Error().Recovery->Probe && second.Error().Recovery->Probe);

  const auto began = clock_.Monotonic();
  auto one = Retry(300s, first.Error().Recovery);
  auto two = Retry(300s, second.Error().Recovery);
  const auto probes = [&] {
    std::vector<HttpRequest> sent = transport_->Requests();
    sent.erase(sent.begin(), sent.begin() + 2);
    return sent;
  };
  for (int round = 1; round <= 2; ++round) {
    // Both waits have to be asleep again before the clock moves, or one of them could miss the
    // interval. Each round then adds a single probe.
    ASSERT_TRUE(clock_.WaitForSleepers(2)) << round;
    clock_.Advance(HostWatch::ProbeInterval);
    ASSERT_TRUE(Eventually([&] { return probes().size() == static_cast<std::size_t>(round); }));
  }
  // Once both sleep again, a second probe from the other wait would already be in the list.
  ASSERT_TRUE(clock_.WaitForSleepers(2));
  EXPECT_EQ(probes().size(), 2u) << "one probe an interval for both waits";
  const HttpRequest probe = probes().front();
  EXPECT_EQ(probe.Method, HttpMethod::Get);
  EXPECT_EQ(probe.Url, url);
  EXPECT_EQ(probe.MaxResponseBytes, 0u) << "the head of an answer is all a probe needs";

  // Set before the clock moves, so the third probe finds the host back. An answer that is too
  // large still counts as one, and it ends both waits after three intervals.
  back = true;
  clock_.Advance(HostWatch::ProbeInterval);
  EXPECT_TRUE(DoneAfter(one, began - start_ + 3 * HostWatch::ProbeInterval));
  EXPECT_TRUE(DoneAfter(two, began - start_ + 3 * HostWatch::ProbeInterval));
  EXPECT_TRUE(one.get() && two.get());
  EXPECT_EQ(probes().size(), 3u);
}

TEST(HostRecoveryOf, ComesFromThePlaceSourcesErrorsOnly) {
  const auto watch = std::make_shared<HostWatch>();
  // The generic parameter keeps the concrete type of the error; taken as a base class, it would be
  // sliced before RecoveryOf could recognise it.
  const auto of = [](auto error) { return RecoveryOf(std::make_exception_ptr(error)); };
  const auto found = of(PoiSourceError(
      PacedError{PacedErrorKind::Network, 0, "refused", HostRecovery{watch, "a.example", 2, {}}}));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->Host, "a.example");
  EXPECT_EQ(found->AnswersSeen, 2u);
  EXPECT_FALSE(of(std::runtime_error("disk full")));
}

}  // namespace
}  // namespace aislewing::pois

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <random>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "api/PendingAnswer.hpp"
#include "api/WaitingWork.hpp"
#include "api/WaitingWorkGuard.hpp"
#include "support/CapturedLog.hpp"
#include "support/ManualClock.hpp"
#include "support/TestSeed.hpp"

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

/// How many of `statuses` have come, once `expected` have or 10 s have passed (a guard against a
/// hung test).
std::size_t ReadyOnce(const std::vector<std::shared_future<int>>& statuses, std::size_t expected) {
  const auto guard = std::chrono::steady_clock::now() + 10s;
  while (true) {
    std::size_t ready = 0;
    for (const auto& status : statuses) ready += Ready(status) ? 1 : 0;
    if (ready >= expected || std::chrono::steady_clock::now() > guard) return ready;
    std::this_thread::sleep_for(1ms);
  }
}

/// Polls until `holds` does; false when it has not within 10 s (a guard against a hung test).
template <typename Holds>
bool Comes(Holds holds) {
  const auto guard = std::chrono::steady_clock::now() + 10s;
  while (!holds()) {
    if (std::chrono::steady_clock::now() > guard) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

/// Polls until `count` reaches `value`; false when it has not within 10 s (a guard against a
/// hung test).
bool Reaches(const std::atomic<int>& count, int value) {
  return Comes([&] { return count >= value; });
}

/// Raises `most` to `value` when it is below.
void RaiseTo(std::atomic<int>& most, int value) {
  int seen = most;
  while (seen < value && !most.compare_exchange_weak(seen, value)) {
  }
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

/// Stops tokens from threads of its own, each a given real time after it was handed over: the way
/// a fetch or a photo settles on another thread while the step that waits for it is finishing.
class Stoppers {
 public:
  explicit Stoppers(int threads) {
    for (int i = 0; i < threads; ++i) {
      threads_.emplace_back([this](std::stop_token stop) { Serve(std::move(stop)); });
    }
  }

  void After(std::chrono::microseconds delay, std::stop_source source) {
    {
      std::lock_guard lock(mutex_);
      due_.push({std::chrono::steady_clock::now() + delay, next_++, std::move(source)});
    }
    changed_.notify_one();
  }

 private:
  struct Due {
    std::chrono::steady_clock::time_point When;
    std::uint64_t Order;
    std::stop_source Source;
    bool operator>(const Due& other) const {
      return std::tie(When, Order) > std::tie(other.When, other.Order);
    }
  };

  void Serve(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    while (!stop.stop_requested()) {
      if (due_.empty()) {
        changed_.wait(lock, stop, [this] { return !due_.empty(); });
        continue;
      }
      const auto when = due_.top().When;
      if (std::chrono::steady_clock::now() < when) {
        changed_.wait_until(lock, stop, when, [] { return false; });
        continue;
      }
      std::stop_source source = due_.top().Source;
      due_.pop();
      lock.unlock();
      source.request_stop();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::priority_queue<Due, std::vector<Due>, std::greater<>> due_;
  std::uint64_t next_ = 0;
  std::vector<std::jthread> threads_;  ///< last: joined before what they use goes
};

/// Holds a stop of a token on the stopping thread before the work hears of it: a callback of the
/// test made before the work's callback on the token and another (Close) after it, so that
/// whichever order a stop runs them in, one of the test's comes first and waits there until
/// Release.
class HeldStop {
 public:
  explicit HeldStop(std::stop_token token) : token_(std::move(token)) {
    before_.emplace(token_, Hold{this});
  }
  HeldStop(const HeldStop&) = delete;
  HeldStop& operator=(const HeldStop&) = delete;

  /// After the work has made its callback.
  void Close() { after_.emplace(token_, Hold{this}); }
  /// Until a stop has reached the test's first callback.
  void WaitHeld() { held_.get_future().wait(); }
  void Release() { release_.set_value(); }

 private:
  struct Hold {
    HeldStop* Owner;
    void operator()() const {
      if (Owner->holding_.exchange(true)) return;
      Owner->held_.set_value();
      Owner->released_.wait();
    }
  };

  std::stop_token token_;
  std::promise<void> held_;
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
  std::atomic<bool> holding_ = false;
  /// Last: gone before what they use.
  std::optional<std::stop_callback<Hold>> before_;
  std::optional<std::stop_callback<Hold>> after_;
};

/// A shared run of `left` more pauses, then it answers 200. A pause is one of three, at random:
/// one in four ends at once, at a deadline passed already, while its token stops 0–100 µs later,
/// so that the callback of a pause that is over meets the run's next pause; the others wait only
/// for their token (their deadline never comes on the test's clock), which `stoppers` stop
/// 0–300 µs after the step that waits for it began returning, as its callback is being attached
/// (two in four), or 300–1000 µs after. Each step reports a token it waited for that has not
/// stopped.
WaitingWork::Steps PausingSteps(int left, std::shared_ptr<std::mt19937> random, Stoppers& stoppers,
                                Clock& clock, test::ScenarioReport& report,
                                std::stop_token waited = {}) {
  return [=, &stoppers, &clock, &report](std::stop_token) {
    report.Moved();
    if (waited.stop_possible() && !waited.stop_requested()) {
      report.Found("a step ran before the token it waited for stopped");
    }
    if (left == 0) return WaitingWork::Step::Done(Result::StatusOnly(200));
    const int kind = std::array{0, 1, 1, 2}[std::uniform_int_distribution(0, 3)(*random)];
    const bool atDeadline = kind == 0;
    const auto [fromUs, toUs] =
        std::array{std::pair(0, 100), std::pair(0, 300), std::pair(300, 1000)}[kind];
    std::stop_source settled;
    stoppers.After(std::chrono::microseconds(std::uniform_int_distribution(fromUs, toUs)(*random)),
                   settled);
    const Clock::Duration deadline = clock.Monotonic() + (atDeadline ? 0h : 1h);
    return WaitingWork::Step::After(
        settled.get_token(), deadline,
        PausingSteps(left - 1, random, stoppers, clock, report,
                     atDeadline ? std::stop_token() : settled.get_token()));
  };
}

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

// A step that throws or gives neither an answer nor a next step is a failure of the bridge's own:
// answered 500 and written with its client's address once a minute for its command and kind,
// however spent the clients' budget is; the rest are summed up.
TEST(WaitingWork, AFailedStepIsWrittenOnceAMinuteForItsCommandAndKindOutsideTheClientsBudget) {
  aislewing::test::CapturedLog log;
  aislewing::test::ManualClock clock;
  // The clients' budget has room for nothing.
  const auto clients = std::make_shared<ClientLogBudget>(
      clock, ClientLogBudget::Limits{0, 0, 0, 0, 16}, log.MakeLogger("Clients"));
  const auto failures = std::make_shared<FailureLogBudget>(clock, FailureLogBudget::Limits{},
                                                           log.MakeLogger("Failures"));
  WaitingWork waiting(clock, log.MakeLogger(), WaitingWork::Limits(), clients, failures);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(
        Within(StatusOf(waiting.Run(Seat, "Source switch",
                                    [](auto) -> Result { throw std::runtime_error("boom"); }))),
        500);
    EXPECT_EQ(Within(StatusOf(waiting.RunShared(Seat, "Source switch",
                                                [](auto) { return WaitingWork::Step{}; }))),
              500);
  }
  std::vector<LogEntry> written;
  for (const auto& entry : log.Entries()) {
    if (entry.Category == "Test") written.push_back(entry);
  }
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[0].Message, "Source switch for 192.168.1.30 failed");
  EXPECT_EQ(written[0].Level, LogLevel::Error);
  EXPECT_EQ(written[0].ExceptionText, "std::runtime_error: boom");
  EXPECT_EQ(written[1].Message,
            "Source switch for 192.168.1.30 failed: a step gave neither an answer nor a next step");
  waiting.Stop();
  failures->WriteLeftOut();
  EXPECT_TRUE(
      log.Contains("2 more failures of Source switch were left out of the log in the last "
                   "minute: a route has one failure of each kind written a minute"));
}

// A detail asked in 300 languages in a minute whose step fails each time: one line is written
// for the job's kind, whatever language its client chose, and the rest are counted on the kind;
// another command failing in the same minute is still written whole; and the line of a
// 30,000-byte language copies only the bound of it.
TEST(WaitingWork, AStepFailingForEveryLanguageAClientAsksInIsWrittenOnceAMinuteUnderItsKind) {
  aislewing::test::CapturedLog log;
  aislewing::test::ManualClock clock;
  const auto failures = std::make_shared<FailureLogBudget>(clock, FailureLogBudget::Limits{},
                                                           log.MakeLogger("Failures"));
  WaitingWork waiting(clock, log.MakeLogger(), WaitingWork::Limits(), nullptr, failures);
  const auto failing = [](std::stop_token) -> WaitingWork::Step {
    throw std::runtime_error("no such language");
  };
  for (int i = 0; i < 300; ++i) {
    const std::string language = i == 0 ? std::string(30'000, 'l') : "l" + std::to_string(i);
    EXPECT_EQ(Within(StatusOf(waiting.RunShared(
                  Seat, {"POI detail", "POI detail 42 (" + language + ")"}, failing))),
              500)
        << i;
  }
  EXPECT_EQ(
      Within(StatusOf(waiting.Run(Seat, "Source switch",
                                  [](auto) -> Result { throw std::logic_error("no source"); }))),
      500);
  std::vector<LogEntry> written;
  for (const auto& entry : log.Entries()) {
    if (entry.Category == "Test" && entry.Level == LogLevel::Error) written.push_back(entry);
  }
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[0].Message, "POI detail 42 (" + std::string(241, 'l') +
                                    "\u2026(30016 bytes) for 192.168.1.30 failed");
  EXPECT_EQ(written[0].ExceptionText, "std::runtime_error: no such language");
  EXPECT_EQ(written[1].Message, "Source switch for 192.168.1.30 failed");
  EXPECT_EQ(written[1].ExceptionText, "std::logic_error: no source");
  waiting.Stop();
  failures->WriteLeftOut();
  std::vector<std::string> summaries;
  for (const auto& entry : log.Entries()) {
    if (entry.Category == "Failures") summaries.push_back(entry.Message);
  }
  EXPECT_EQ(summaries, std::vector<std::string>{
                           "299 more failures of POI detail were left out of the log in the last "
                           "minute: a route has one failure of each kind written a minute"});
}

TEST(WaitingWork, ACommandRunsOnlyWhenItsClientIsStillThereAsAThreadTakesItAndTheLogSaysSo) {
  enum class Leaves { BeforeAsking, WhileQueued, WhileRunning };
  for (const Leaves leaves : {Leaves::BeforeAsking, Leaves::WhileQueued, Leaves::WhileRunning}) {
    const auto label = static_cast<int>(leaves);
    aislewing::test::CapturedLog log;
    WaitingWork waiting(log.MakeLogger());
    HeldWork held;
    // Every thread the address may take is held, so that its next command queues.
    std::vector<std::shared_future<int>> running;
    if (leaves == Leaves::WhileQueued) {
      for (std::size_t i = 0; i < WaitingWork::MaxThreadsPerAddress; ++i) {
        running.push_back(StatusOf(waiting.Run(Seat, "held", held.Returning(204))));
      }
    }
    std::stop_source client;
    // A request read after its client ended its side comes with its signal stopped already.
    if (leaves == Leaves::BeforeAsking) client.request_stop();
    std::promise<void> started;
    std::atomic<bool> ran = false;
    std::atomic<bool> abortSeen = false;
    const auto switched =
        StatusOf(waiting.Run(From("192.168.1.30", client.get_token()), "Source switch",
                             [&, released = held.released, leaves](std::stop_token abort) {
                               ran = true;
                               if (leaves == Leaves::WhileRunning) {
                                 started.set_value();
                                 released.wait();
                               }
                               abortSeen = abort.stop_requested();
                               return Result::StatusOnly(200);
                             }));
    if (leaves == Leaves::BeforeAsking) {
      EXPECT_TRUE(Ready(switched)) << label;
    }
    if (leaves == Leaves::WhileRunning) started.get_future().wait();
    if (leaves != Leaves::BeforeAsking) client.request_stop();
    held.release.set_value();
    for (const auto& status : running) EXPECT_EQ(Within(status), 204) << label;
    if (leaves == Leaves::WhileRunning) {
      // Started, it finishes, handed the signal that its client has gone.
      EXPECT_EQ(Within(switched), 200) << label;
      EXPECT_TRUE(abortSeen) << label;
      EXPECT_TRUE(log.Contains("Source switch finished after its client left (200)")) << label;
      EXPECT_FALSE(log.Contains("not run")) << label;
    } else {
      EXPECT_EQ(Within(switched), 503) << label;
      EXPECT_FALSE(ran) << label;
      EXPECT_TRUE(log.Contains("Source switch not run: its client left before it started"))
          << label;
      EXPECT_FALSE(log.Contains("finished after")) << label;
    }
  }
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
    return waiting.WhenSettled(client, {"photo", what}, never.get_token(), clock.Monotonic() + 1h,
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

TEST(WaitingWork, AFullQueueTakesAnAddressUnderItsEqualShareAndTheBiggestHolderGivesUpItsNewest) {
  aislewing::test::ManualClock clock;
  WaitingWork waiting(clock);
  HeldWork held;
  const auto run = [&](const std::string& address, const std::string& what) {
    return StatusOf(waiting.Run(From(address), {"run", what}, held.Returning(204)));
  };
  // Four addresses take every thread, so that all further work queues.
  const std::size_t threadHolders = WaitingWork::MaxThreads / WaitingWork::MaxThreadsPerAddress;
  std::vector<std::shared_future<int>> taken;
  for (std::size_t a = 0; a < threadHolders; ++a) {
    for (std::size_t i = 0; i < WaitingWork::MaxThreadsPerAddress; ++i) {
      taken.push_back(run("10.0.1." + std::to_string(a), "running"));
    }
  }
  ASSERT_TRUE(Reaches(held.starts, static_cast<int>(WaitingWork::MaxThreads)));
  // The cap filled, running work included: one address with its whole share of work queued,
  // sixteen with a little less.
  std::vector<std::shared_future<int>> biggest;
  for (std::size_t i = 0; i < WaitingWork::MaxWorkPerAddress; ++i) {
    biggest.push_back(run("10.0.2.1", "queued " + std::to_string(i)));
  }
  constexpr std::size_t Others = 16;
  const std::size_t each =
      (WaitingWork::MaxWork - WaitingWork::MaxThreads - WaitingWork::MaxWorkPerAddress) / Others;
  for (std::size_t a = 0; a < Others; ++a) {
    for (std::size_t i = 0; i < each; ++i) taken.push_back(run("10.0.3." + std::to_string(a), "q"));
  }
  // A seat holding nothing is taken; the biggest holder's newest queued work is given up, the
  // rest of its work and the running work kept.
  const auto seat = run("192.168.1.30", "seat");
  // An address holding its equal share (the cap over the 22 addresses holding work) is refused,
  // although it has room in its own share.
  const auto refused = run("10.0.3.0", "one more");
  // The seat, under its equal share still, is taken again, at the cost of the biggest holder.
  taken.push_back(run("192.168.1.30", "seat again"));
  // What was given up is answered as a refusal is, after its pause, so that its client asking
  // again at once makes no flood of answers.
  for (const auto& status : biggest) EXPECT_FALSE(Ready(status));
  EXPECT_FALSE(Ready(seat));
  clock.Advance(WaitingWork::RefusalDelay);
  EXPECT_EQ(Within(refused), 503);
  EXPECT_EQ(Within(biggest[62]), 503);
  EXPECT_EQ(Within(biggest[63]), 503);

  held.release.set_value();
  for (std::size_t i = 0; i < biggest.size(); ++i) {
    EXPECT_EQ(Within(biggest[i]), i < 62 ? 204 : 503) << i;
  }
  for (const auto& status : taken) EXPECT_EQ(Within(status), 204);
  EXPECT_EQ(Within(seat), 204);
  // Work given up never ran: what ran is what the cap held.
  EXPECT_EQ(held.starts, static_cast<int>(WaitingWork::MaxWork));
}

TEST(WaitingWork, IpV6SeatsOfOneNetworkEachHaveTheirOwnShareAndManyAddressesOnlyTheEqualOnes) {
  aislewing::test::ManualClock clock;
  WaitingWork waiting(clock);
  std::stop_source settled;
  const auto wait = [&](const std::string& address, const std::string& what) {
    return StatusOf(waiting.WhenSettled(From(address), {"photo", what}, settled.get_token(),
                                        clock.Monotonic() + 1h,
                                        [] { return Result::StatusOnly(200); }));
  };
  // The seats of one LAN share its /64: more of them than one address's share each hold a wait,
  // and a link-local seat too, without a refusal.
  std::vector<std::shared_future<int>> seats;
  for (int i = 0; i < 80; ++i)
    seats.push_back(wait("2001:db8:1:2::" + std::to_string(i + 1), "Q1"));
  seats.push_back(wait("fe80::1", "Q1"));
  seats.push_back(wait("fe80::2", "Q1"));
  // A host using many addresses of its /64 takes every other wait the bridge keeps, each of its
  // addresses its whole share.
  const std::size_t fill = WaitingWork::MaxTimed - seats.size();
  std::vector<std::shared_future<int>> flood;
  for (std::size_t i = 0; i < fill; ++i) {
    const auto address = "2001:db8:f::" + std::to_string(i / WaitingWork::MaxTimedPerAddress);
    flood.push_back(wait(address, "photo " + std::to_string(i)));
  }
  // Its equal shares bound it: one more seat is still taken, at the cost of the host's newest
  // wait; asking from yet another address of its /64 costs only the host's own waits again.
  const auto seat = wait("2001:db8:1:2::ff", "Q1");
  const auto another = wait("2001:db8:f::ffff", "photo more");
  clock.Advance(WaitingWork::RefusalDelay);
  EXPECT_EQ(ReadyOnce(flood, 2), 2u);
  for (const auto& status : seats) EXPECT_FALSE(Ready(status));
  EXPECT_FALSE(Ready(seat));
  EXPECT_FALSE(Ready(another));

  settled.request_stop();
  for (const auto& status : seats) EXPECT_EQ(Within(status), 200);
  EXPECT_EQ(Within(seat), 200);
  EXPECT_EQ(Within(another), 200);
}

TEST(WaitingWork, AFullCapMovesAPlaceOnlyToAnAddressHoldingTwoFewerSoGivingUpCannotCycle) {
  aislewing::test::ManualClock clock;
  WaitingWork waiting(clock);
  std::stop_source settled;
  std::vector<std::stop_source> clients;
  const auto wait = [&](const std::string& address, const std::string& what) {
    clients.emplace_back();
    return StatusOf(waiting.WhenSettled(From(address, clients.back().get_token()), {"photo", what},
                                        settled.get_token(), clock.Monotonic() + 1h,
                                        [] { return Result::StatusOnly(200); }));
  };
  // 64 addresses with 64 waits each: every wait the bridge keeps. One more address, holding
  // nothing, is taken at the cost of one of them.
  constexpr std::size_t Holders = WaitingWork::MaxTimed / WaitingWork::MaxTimedPerAddress;
  std::vector<std::vector<std::shared_future<int>>> held(Holders);
  for (std::size_t a = 0; a < Holders; ++a) {
    for (std::size_t i = 0; i < WaitingWork::MaxTimedPerAddress; ++i) {
      held[a].push_back(wait("10.0.4." + std::to_string(a), "photo " + std::to_string(i)));
    }
  }
  const auto seat = wait("192.168.1.30", "photo 0");
  clock.Advance(WaitingWork::RefusalDelay);
  std::vector<std::shared_future<int>> newest;
  for (const auto& waits : held) newest.push_back(waits.back());
  ASSERT_EQ(ReadyOnce(newest, 1), 1u);
  const auto loser =
      static_cast<std::size_t>(std::find_if(newest.begin(), newest.end(), Ready) - newest.begin());
  EXPECT_EQ(Within(held[loser].back()), 503);
  // Its client asks again at once: holding 63 against others' 64, under its equal share
  // (4096 / 65), it is refused rather than taking a place back from an address holding one more,
  // which would then do the same, for ever.
  const auto again = wait("10.0.4." + std::to_string(loser), "photo 63");
  clock.Advance(WaitingWork::RefusalDelay);
  EXPECT_EQ(Within(again), 503);
  for (std::size_t a = 0; a < Holders; ++a) {
    for (std::size_t i = 0; i < held[a].size(); ++i) {
      if (a == loser && i + 1 == held[a].size()) continue;
      EXPECT_FALSE(Ready(held[a][i])) << a << " " << i;
    }
  }
  EXPECT_FALSE(Ready(seat));
  settled.request_stop();
  EXPECT_EQ(Within(seat), 200);
}

TEST(WaitingWork, AFullCapGivesUpWhatNobodyWaitsForFirstThenWhatFewestWaitFor) {
  aislewing::test::ManualClock clock;
  WaitingWork waiting(clock);
  HeldWork held;
  // Every thread is taken, so that further work queues.
  std::vector<std::shared_future<int>> running;
  for (std::size_t i = 0; i < WaitingWork::MaxThreads; ++i) {
    running.push_back(StatusOf(
        waiting.Run(From("10.0.1." + std::to_string(i / 16)), "running", held.Returning(204))));
  }
  ASSERT_TRUE(Reaches(held.starts, static_cast<int>(WaitingWork::MaxThreads)));
  // The biggest holder: an old run whose client has gone, plain runs, and newest a run that
  // five clients share.
  std::stop_source gone;
  const auto left =
      StatusOf(waiting.RunShared(From("10.0.2.1", gone.get_token()), "left", held.Returning(204)));
  gone.request_stop();
  std::vector<std::shared_future<int>> plain;
  for (int i = 0; i < 50; ++i) {
    plain.push_back(StatusOf(waiting.RunShared(
        From("10.0.2.1"), {"plain", "plain " + std::to_string(i)}, held.Returning(204))));
  }
  std::vector<std::shared_future<int>> shared;
  for (int i = 0; i < 5; ++i) {
    shared.push_back(StatusOf(waiting.RunShared(From("10.0.2.1"), "shared", held.Returning(204))));
  }
  // Others fill the queue, each holding less than the biggest will after giving up two.
  std::vector<std::shared_future<int>> others;
  constexpr std::size_t Each = 48;
  constexpr std::size_t Room = WaitingWork::MaxWork - WaitingWork::MaxThreads - 52;
  constexpr std::size_t Others = Room / Each;
  for (std::size_t a = 0; a < Others; ++a) {
    for (std::size_t i = 0; i < Each; ++i) {
      others.push_back(
          StatusOf(waiting.Run(From("10.0.3." + std::to_string(a)), "q", held.Returning(204))));
    }
  }
  for (std::size_t i = 0; i < Room - Others * Each; ++i) {
    others.push_back(StatusOf(waiting.Run(From("10.0.3.99"), "q", held.Returning(204))));
  }
  // Two seats come: the run nobody waits for goes first, then the newest of the plain runs (one
  // client), not the shared one.
  const auto seat = StatusOf(waiting.Run(Seat, "seat", held.Returning(204)));
  const auto seat2 = StatusOf(waiting.Run(From("192.168.1.31"), "seat", held.Returning(204)));
  clock.Advance(WaitingWork::RefusalDelay);
  EXPECT_EQ(Within(left), 503);
  EXPECT_EQ(Within(plain.back()), 503);
  held.release.set_value();
  for (std::size_t i = 0; i + 1 < plain.size(); ++i) EXPECT_EQ(Within(plain[i]), 204) << i;
  for (const auto& status : shared) EXPECT_EQ(Within(status), 204);
  EXPECT_EQ(Within(seat), 204);
  EXPECT_EQ(Within(seat2), 204);
  // Every run has ended before the held work goes.
  for (const auto& status : running) EXPECT_EQ(Within(status), 204);
  for (const auto& status : others) EXPECT_EQ(Within(status), 204);
}

TEST(WaitingWork, AWaitThatHasEndedIsNeverGivenUpThoughItsEndHasNotReachedTheWorkYet) {
  // A wait ends by its deadline while the timer is busy, or by its token while the callback that
  // tells the work waits behind another of that token's callbacks. From then on its client's
  // answer has come, so a full cap does not give it up.
  enum class Ends { Deadline, Token };
  for (const Ends ends : {Ends::Deadline, Ends::Token}) {
    const auto label = static_cast<int>(ends);
    aislewing::test::ManualClock clock;
    WaitingWork waiting(clock, Logger("Aislewing.Api.WaitingWork"),
                        WaitingWork::Limits{.Timed = 2, .TimedPerAddress = 2});
    std::stop_source settled;
    std::stop_source never;
    const auto wait = [&](const Request& client, const std::string& what, std::stop_token token) {
      return waiting.WhenSettled(client, {"photo", what}, std::move(token),
                                 clock.Monotonic() + (ends == Ends::Deadline ? 2s : 1h),
                                 [] { return Result::StatusOnly(200); });
    };
    HeldStop hold(settled.get_token());
    // One address holds the whole cap.
    const std::vector<std::shared_future<int>> held = {
        StatusOf(wait(Flooder, "photo 1", settled.get_token())),
        StatusOf(wait(Flooder, "photo 2", settled.get_token()))};
    hold.Close();
    std::promise<void> timerHeld;
    std::promise<void> release;
    std::jthread stopper;
    if (ends == Ends::Deadline) {
      // Its third ask is refused, and the timer is held answering that refusal (its client's
      // continuation waits for the test) while the waits' deadline passes.
      const Result refused = wait(Flooder, "photo 3", never.get_token());
      ASSERT_TRUE(refused.Pending) << label;
      refused.Pending->Then([&timerHeld, released = release.get_future().share()](Result) {
        timerHeld.set_value();
        released.wait();
      });
      clock.Advance(WaitingWork::RefusalDelay);
      timerHeld.get_future().wait();
      clock.Advance(1s);
    } else {
      stopper = std::jthread([&settled] { settled.request_stop(); });
      hold.WaitHeld();
    }
    EXPECT_EQ(waiting.Held().Settling, 2u) << label;
    // Another address asks at once: the waits have ended for their client, so neither is given
    // up for it, and it is refused.
    const auto seat = StatusOf(wait(Seat, "photo 1", never.get_token()));
    if (ends == Ends::Deadline) {
      release.set_value();
    } else {
      hold.Release();
      stopper.join();
    }
    clock.Advance(WaitingWork::RefusalDelay);
    for (const auto& status : held) EXPECT_EQ(Within(status), 200) << label;
    never.request_stop();
    EXPECT_EQ(Within(seat), 503) << label;
  }
}

TEST(WaitingWork, AnAskNeverJoinsARunThatAThreadHasTakenToDropForItsClientGone) {
  // A run's only client leaves, and before the work hears of it (the callback that tells it
  // waits behind another of the signal's callbacks) the only thread comes free and takes the
  // run, which it drops unrun. A client of the same address asking for the same thing as the
  // thread does so must get a run of its own: joining the dropped one, it would be answered 503
  // though it stays. The thread's step between taking the run and dropping it is short: another
  // thread keeps looking at the work meanwhile, so that the thread waits for the lock as the ask
  // does, and they meet many times.
  aislewing::test::ManualClock clock;
  WaitingWork waiting(clock, Logger("Aislewing.Api.WaitingWork"),
                      WaitingWork::Limits{.Threads = 1});
  const auto quick = [](std::stop_token) { return Result::StatusOnly(200); };
  std::jthread looking([&waiting](std::stop_token stop) {
    while (!stop.stop_requested()) waiting.CheckInvariants();
  });
  constexpr int Tries = 200;
  for (int i = 0; i < Tries && !HasFailure(); ++i) {
    std::promise<void> started;
    std::promise<void> release;
    const auto busy = StatusOf(waiting.Run(
        Flooder, "held", [&started, released = release.get_future().share()](std::stop_token) {
          started.set_value();
          released.wait();
          return Result::StatusOnly(204);
        }));
    started.get_future().wait();
    std::stop_source first;
    HeldStop hold(first.get_token());
    const auto dropped =
        StatusOf(waiting.RunShared(From("192.168.1.30", first.get_token()), "detail", quick));
    hold.Close();
    std::jthread leaving([&first] { first.request_stop(); });
    hold.WaitHeld();
    release.set_value();
    const auto guard = std::chrono::steady_clock::now() + 10s;
    while (waiting.Held().Queued != 0 && std::chrono::steady_clock::now() < guard) {
    }
    const auto again = StatusOf(waiting.RunShared(Seat, "detail", quick));
    hold.Release();
    leaving.join();
    EXPECT_EQ(Within(busy), 204) << i;
    EXPECT_EQ(Within(dropped), 503) << i;
    EXPECT_EQ(Within(again), 200) << i;
  }
}

TEST(WaitingWork, ASharedRunInStepsHoldsNoThreadBetweenThemAndEndsUnrunOnceItsClientsHaveGone) {
  aislewing::test::ManualClock clock;
  WaitingWork waiting(clock);
  std::stop_source never;
  std::atomic<int> firsts = 0;
  std::atomic<int> seconds = 0;
  const WaitingWork::Steps steps = [&](std::stop_token) {
    ++firsts;
    return WaitingWork::Step::After(never.get_token(), clock.Monotonic() + 3s,
                                    [&](std::stop_token) {
                                      ++seconds;
                                      return WaitingWork::Step::Done(Result::StatusOnly(200));
                                    });
  };
  // Far more runs wait at once than there are threads, each from an address of its own.
  constexpr int Runs = 200;
  std::vector<std::shared_future<int>> answers;
  std::vector<std::stop_source> clients(Runs);
  for (int i = 0; i < Runs; ++i) {
    const auto address = "10.1." + std::to_string(i / 100) + "." + std::to_string(i % 100);
    answers.push_back(
        StatusOf(waiting.RunShared(From(address, clients[i].get_token()), "detail Q1", steps)));
  }
  // Every first step has returned and its run waits, its deadline read before the clock moves: a
  // step counted as it starts may still be on its thread, reading the clock after it has moved.
  ASSERT_TRUE(Comes([&] { return waiting.Held().Paused == Runs; }));
  EXPECT_EQ(firsts, Runs);
  // Their waits hold no thread: other work runs at once.
  EXPECT_EQ(Within(StatusOf(waiting.Run(Seat, "quick",
                                        [](std::stop_token) { return Result::StatusOnly(200); }))),
            200);
  // A client of an address joins its run between the steps and gets its answer.
  const auto joined = StatusOf(waiting.RunShared(From("10.1.0.1"), "detail Q1", steps));
  // A run whose only client leaves between the steps ends at once, its next step unrun.
  clients[0].request_stop();
  EXPECT_EQ(Within(answers[0]), 503);
  // A step whose token stops goes on at once, without the clock.
  std::stop_source settled;
  const auto early = StatusOf(waiting.RunShared(Seat, "early", [&](std::stop_token) {
    return WaitingWork::Step::After(
        settled.get_token(), clock.Monotonic() + 1h,
        [](std::stop_token) { return WaitingWork::Step::Done(Result::StatusOnly(201)); });
  }));
  settled.request_stop();
  EXPECT_EQ(Within(early), 201);
  // Nothing else was answered before its time.
  EXPECT_EQ(std::count_if(answers.begin(), answers.end(), Ready), 1);
  clock.Advance(3s);
  for (int i = 1; i < Runs; ++i) EXPECT_EQ(Within(answers[i]), 200) << i;
  EXPECT_EQ(Within(joined), 200);
  EXPECT_EQ(seconds, Runs - 1);
}

TEST(WaitingWork, AsksOfDifferentKindsNamingOneThingNeverJoin) {
  aislewing::test::ManualClock clock;
  WaitingWork waiting(clock);
  std::stop_source settled;
  const auto wait = [&](const std::string& what) {
    return StatusOf(waiting.WhenSettled(Flooder, {"photo", what}, settled.get_token(),
                                        clock.Monotonic() + 1h,
                                        [] { return Result::StatusOnly(200); }));
  };
  const auto waiting1 = wait("Q1");
  // A run named like the open wait runs for itself and answers on its own.
  const auto run = StatusOf(
      waiting.RunShared(Flooder, "Q1", [](std::stop_token) { return Result::StatusOnly(201); }));
  EXPECT_EQ(Within(run), 201);
  EXPECT_FALSE(Ready(waiting1));
  settled.request_stop();
  EXPECT_EQ(Within(waiting1), 200);
  // Both ended, the address holds nothing: its whole share of waits and work is there again.
  std::stop_source again;
  std::vector<std::shared_future<int>> full;
  for (std::size_t i = 0; i < WaitingWork::MaxTimedPerAddress; ++i) {
    full.push_back(StatusOf(waiting.WhenSettled(Flooder, {"again", "again " + std::to_string(i)},
                                                again.get_token(), clock.Monotonic() + 1h,
                                                [] { return Result::StatusOnly(200); })));
  }
  again.request_stop();
  for (const auto& status : full) EXPECT_EQ(Within(status), 200);
  EXPECT_EQ(Within(StatusOf(waiting.RunShared(
                Flooder, "after", [](std::stop_token) { return Result::StatusOnly(200); }))),
            200);
}

TEST(WaitingWork, AFreeThreadGoesToAWaitsFinishingStepThenToTheAddressRunningFewest) {
  aislewing::test::ManualClock clock;
  WaitingWork waiting(clock);
  std::mutex mutex;
  std::vector<std::string> order;
  const auto record = [&](const std::string& what) {
    std::lock_guard lock(mutex);
    order.push_back(what);
  };
  const auto recorded = [&] {
    std::lock_guard lock(mutex);
    return order;
  };
  // Every thread is taken: 10 by one address, 1 by another, the rest by four more.
  HeldWork many;
  HeldWork one;
  HeldWork rest;
  const auto heldBy = [&](HeldWork& held, const std::string& what) {
    return [&held, &record, what](std::stop_token) {
      // Recorded before it counts as started, so that the order read once it has is complete.
      record(what);
      ++held.starts;
      held.released.wait();
      return Result::StatusOnly(204);
    };
  };
  std::vector<std::shared_future<int>> answers;
  for (int i = 0; i < 10; ++i) {
    answers.push_back(StatusOf(waiting.Run(From("10.0.0.1"), "many", heldBy(many, "many"))));
  }
  answers.push_back(StatusOf(waiting.Run(From("10.0.0.2"), "one", heldBy(one, "one"))));
  const int others = static_cast<int>(WaitingWork::MaxThreads) - 11;
  for (int i = 0; i < others; ++i) {
    const auto address = "10.0.1." + std::to_string(i / 16);
    answers.push_back(StatusOf(waiting.Run(From(address), "rest", heldBy(rest, "rest"))));
  }
  ASSERT_TRUE(Reaches(many.starts, 10));
  ASSERT_TRUE(Reaches(one.starts, 1));
  ASSERT_TRUE(Reaches(rest.starts, others));
  // Queued meanwhile: more work of the address running ten, then one job of an address running
  // none; and a wait's finishing step comes due.
  for (int i = 0; i < 5; ++i) {
    answers.push_back(StatusOf(waiting.Run(From("10.0.0.1"), "many", heldBy(many, "more"))));
  }
  answers.push_back(StatusOf(waiting.Run(From("10.0.0.3"), "fewest", [&](std::stop_token) {
    record("fewest");
    return Result::StatusOnly(200);
  })));
  std::stop_source never;
  answers.push_back(StatusOf(waiting.WhenSettled(From("10.0.0.4"), "later", never.get_token(),
                                                 clock.Monotonic() + 1h,
                                                 [] { return Result::StatusOnly(200); })));
  answers.push_back(StatusOf(
      waiting.WhenSettled(From("10.0.0.5"), "due", never.get_token(), clock.Monotonic() + 1s, [&] {
        record("finish");
        return Result::StatusOnly(200);
      })));
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(1s);
  // Asleep again until the later wait: the due one has been handed to the threads.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  {
    std::lock_guard lock(mutex);
    order.clear();
  }
  // One thread comes free.
  one.release.set_value();
  ASSERT_TRUE(Reaches(many.starts, 11));
  EXPECT_EQ(recorded(), (std::vector<std::string>{"finish", "fewest", "more"}));
  many.release.set_value();
  rest.release.set_value();
  never.request_stop();
  for (const auto& status : answers) EXPECT_NE(Within(status), -1);
}

TEST(WaitingWork, ClientsJoiningWhatTheirAddressHoldsCountAgainstItsShare) {
  aislewing::test::ManualClock clock;
  WaitingWork waiting(clock);
  HeldWork held;
  std::stop_source settled;
  struct Case {
    std::string Label;
    std::size_t Share;
    std::function<Result(const Request&, const std::string&)> Ask;
  };
  const Case cases[] = {
      {"shared run", WaitingWork::MaxWorkPerAddress,
       [&](const Request& client, const std::string& what) {
         return waiting.RunShared(client, {"run", what}, held.Returning(200));
       }},
      {"timed wait", WaitingWork::MaxTimedPerAddress,
       [&](const Request& client, const std::string& what) {
         return waiting.WhenSettled(client, {"photo", what}, settled.get_token(),
                                    clock.Monotonic() + 1h, [] { return Result::StatusOnly(200); });
       }},
  };
  for (const auto& c : cases) {
    // One client per connection, all asking for one thing: a share's worth join one run or wait.
    std::vector<std::stop_source> clients(c.Share);
    std::vector<std::shared_future<int>> joined;
    for (auto& client : clients) {
      joined.push_back(StatusOf(c.Ask(From("192.168.1.20", client.get_token()), "Q1")));
    }
    // Beyond it the address is refused, joining or not.
    const std::vector<std::shared_future<int>> refused = {StatusOf(c.Ask(Flooder, "Q1")),
                                                          StatusOf(c.Ask(Flooder, "Q2"))};
    // A client that leaves gives its place back.
    clients.front().request_stop();
    const auto again = StatusOf(c.Ask(Flooder, "Q1"));
    clock.Advance(WaitingWork::RefusalDelay);
    for (const auto& status : refused) EXPECT_EQ(Within(status), 503) << c.Label;
    EXPECT_FALSE(Ready(again)) << c.Label;
    if (c.Label == "shared run") {
      held.release.set_value();
    } else {
      settled.request_stop();
    }
    EXPECT_EQ(Within(again), 200) << c.Label;
    for (std::size_t i = 1; i < joined.size(); ++i) EXPECT_EQ(Within(joined[i]), 200) << c.Label;
  }
}

TEST(WaitingWork, AsksForOneThingFromOneAddressShareOneRunAndItsAnswer) {
  WaitingWork waiting;
  HeldWork held;
  const auto run = [&](const Request& client, const std::string& what) {
    return StatusOf(waiting.RunShared(client, {"run", what}, held.Returning(201)));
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
        From("192.168.1.30", client.get_token()), {"settle", "settle " + std::to_string(label)},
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

TEST(WaitingWork, EveryPauseEndsByItsOwnTokenOrDeadlineNeverByTheCallbackOfAPauseOver) {
  const unsigned seed = aislewing::test::TestSeed("WaitingWork pauses");
  SCOPED_TRACE("seed " + std::to_string(seed));
  auto report = std::make_shared<test::ScenarioReport>();
  const bool returned = test::RunGuarded(
      [seed](test::ScenarioReport& scenario) {
        aislewing::test::ManualClock clock;
        WaitingWork waiting(clock);
        Stoppers stoppers(4);  // last: joined before what their tokens end goes
        constexpr int Runs = 200;
        constexpr int Pauses = 40;
        std::vector<std::shared_future<int>> answers;
        std::vector<std::stop_source> clients(Runs);
        std::mt19937 leaving(seed);
        for (int i = 0; i < Runs; ++i) {
          const auto address = "10.2." + std::to_string(i / 100) + "." + std::to_string(i % 100);
          // Every tenth client leaves at some moment of its run: its run ends then.
          if (i % 10 == 0) {
            stoppers.After(
                std::chrono::microseconds(std::uniform_int_distribution(0, 5000)(leaving)),
                clients[i]);
          }
          answers.push_back(StatusOf(waiting.RunShared(
              From(address, clients[i].get_token()), {"run", "run " + std::to_string(i)},
              PausingSteps(Pauses, std::make_shared<std::mt19937>(seed + i), stoppers, clock,
                           scenario))));
        }
        // A pause woken by the callback of one over would end early, or leave the one it belongs
        // to waiting for a deadline that never comes; a callback destroyed under the lock while
        // it runs would stop every thread. Some run is then still waiting once no step has come
        // for a while.
        scenario.WaitWhileMoving(
            [&] { return std::count_if(answers.begin(), answers.end(), Ready) == Runs; }, 5s, 1ms);
        for (int i = 0; i < Runs; ++i) {
          if (!Ready(answers[i])) {
            scenario.Found("run " + std::to_string(i) + " is still waiting");
          } else if (i % 10 != 0 && answers[i].get() != 200) {
            scenario.Found("run " + std::to_string(i) + " answered " +
                           std::to_string(answers[i].get()));
          }
        }
        waiting.CheckInvariants();
        if (waiting.Held() != WaitingWork::Holding{}) scenario.Found("the work still holds runs");
      },
      report, 10s);
  if (!returned) ADD_FAILURE() << "the waiting work locked up: nothing moved for 10 s";
  for (const std::string& finding : report->Findings()) ADD_FAILURE() << finding;
}

TEST(WaitingWork, APauseEndingAsItsTokenStopsOnAnotherThreadNeverLocksTheWorkUp) {
  // Each way a pause ends but by its own token, met by that token stopping on another thread:
  // its callback runs then and waits for the lock that the ending holds, so the ending must let
  // the callback go only once the lock is released.
  enum class Ending { Deadline, ClientLeaves, GivenUp, Stop };
  for (const Ending ending :
       {Ending::Deadline, Ending::ClientLeaves, Ending::GivenUp, Ending::Stop}) {
    const auto label = static_cast<int>(ending);
    auto report = std::make_shared<test::ScenarioReport>();
    const bool returned = test::RunGuarded(
        [ending](test::ScenarioReport& scenario) {
          constexpr std::size_t Waits = 1024;
          constexpr std::size_t Share = WaitingWork::MaxTimedPerAddress;
          aislewing::test::ManualClock clock;
          WaitingWork waiting(clock, Logger("Aislewing.Api.WaitingWork"),
                              WaitingWork::Limits{.Timed = Waits});
          // The cap is full: one token for each flood address's waits, whose callbacks run
          // newest first, as a full cap gives up the newest. For the seats taking places below
          // to cost one address its waits, only the first holds more than one; the others'
          // waits share the last token.
          const bool oneBig = ending == Ending::GivenUp;
          std::vector<std::stop_source> tokens(Waits / Share);
          std::vector<std::stop_source> clients(Waits);
          std::vector<std::shared_future<int>> answers;
          for (std::size_t i = 0; i < Waits; ++i) {
            const std::size_t holder = oneBig ? (i < Share ? 0 : i) : i / Share;
            answers.push_back(StatusOf(waiting.WhenSettled(
                From("10.5." + std::to_string(holder / 256) + "." + std::to_string(holder % 256),
                     clients[i].get_token()),
                {"photo", "photo " + std::to_string(i)},
                tokens[oneBig && holder > 0 ? tokens.size() - 1 : holder].get_token(),
                clock.Monotonic() + 1s, [] { return Result::StatusOnly(200); })));
          }
          // The tokens stop one after another on a thread of their own, the first address's
          // first, while the pauses end on this one.
          std::atomic<bool> stopping = false;
          std::jthread stopper([&] {
            stopping = true;
            for (auto& token : tokens) {
              token.request_stop();
              scenario.Moved();
            }
          });
          while (!stopping) std::this_thread::yield();
          std::stop_source never;
          switch (ending) {
            case Ending::Deadline:
              clock.Advance(1s);
              break;
            case Ending::ClientLeaves:
              for (auto& client : clients) client.request_stop();
              break;
            case Ending::GivenUp:
              // Seats holding nothing each take a place from the one address holding many.
              for (std::size_t i = 0; i < Share; ++i) {
                answers.push_back(StatusOf(waiting.WhenSettled(
                    From("10.6.0." + std::to_string(i)), "photo", never.get_token(),
                    clock.Monotonic() + 1h, [] { return Result::StatusOnly(200); })));
              }
              break;
            case Ending::Stop:
              waiting.Stop();
              break;
          }
          stopper.join();
          scenario.Moved();
          never.request_stop();
          clock.Advance(WaitingWork::RefusalDelay);
          for (std::size_t i = 0; i < answers.size(); ++i) {
            const bool answered = answers[i].wait_for(5s) == std::future_status::ready;
            scenario.Moved();
            if (!answered || (answers[i].get() != 200 && answers[i].get() != 503)) {
              scenario.Found("wait " + std::to_string(i) + " answered " +
                             (answered ? std::to_string(answers[i].get()) : "never"));
              break;
            }
          }
          waiting.Stop();
          waiting.CheckInvariants();
          if (waiting.Held() != WaitingWork::Holding{})
            scenario.Found("the work still holds waits");
        },
        report, 10s);
    if (!returned) {
      ADD_FAILURE() << "the waiting work locked up: nothing moved for 10 s, case " << label;
    }
    for (const std::string& finding : report->Findings()) {
      ADD_FAILURE() << finding << ", case " << label;
    }
  }
}

TEST(WaitingWork, ARunCountsOnTheWorkCapFromItsAskToItsEndWhateverItIsDoing) {
  aislewing::test::ManualClock clock;
  WaitingWork waiting(clock);
  std::stop_source first;
  std::stop_source second;
  std::atomic<int> paused = 0;
  std::atomic<int> mostPaused = 0;
  const auto pausing = [&](std::stop_token) {
    RaiseTo(mostPaused, ++paused);
    return WaitingWork::Step::After(
        first.get_token(), clock.Monotonic() + 1h, [&](std::stop_token) {
          --paused;
          RaiseTo(mostPaused, ++paused);
          return WaitingWork::Step::After(second.get_token(), clock.Monotonic() + 1h,
                                          [&](std::stop_token) {
                                            --paused;
                                            return WaitingWork::Step::Done(Result::StatusOnly(200));
                                          });
        });
  };
  const auto ask = [&](const std::string& prefix, std::size_t addresses) {
    std::vector<std::shared_future<int>> answers;
    for (std::size_t a = 0; a < addresses; ++a) {
      for (std::size_t i = 0; i < WaitingWork::MaxWorkPerAddress; ++i) {
        answers.push_back(StatusOf(waiting.RunShared(
            From(prefix + std::to_string(a)), {"detail", "detail " + std::to_string(i)}, pausing)));
      }
    }
    return answers;
  };
  // Runs between their steps fill what the threads leave of the cap.
  constexpr std::size_t Addresses =
      (WaitingWork::MaxWork - WaitingWork::MaxThreads) / WaitingWork::MaxWorkPerAddress;
  const auto before = ask("10.3.0.", Addresses);
  ASSERT_TRUE(Reaches(paused, static_cast<int>(before.size())));
  // Every thread is taken; then the runs' pauses end, and their next steps wait for a thread.
  HeldWork held;
  std::vector<std::shared_future<int>> running;
  for (std::size_t i = 0; i < WaitingWork::MaxThreads; ++i) {
    running.push_back(StatusOf(
        waiting.Run(From("10.3.1." + std::to_string(i / 16)), "held", held.Returning(204))));
  }
  ASSERT_TRUE(Reaches(held.starts, static_cast<int>(WaitingWork::MaxThreads)));
  first.request_stop();
  // New asks meanwhile find the cap full: the runs waiting for a thread still count, and they
  // cannot be given up.
  const auto after = ask("10.3.2.", Addresses);
  clock.Advance(WaitingWork::RefusalDelay);
  EXPECT_EQ(ReadyOnce(after, after.size()), after.size());
  for (const auto& status : after) {
    if (Ready(status)) {
      EXPECT_EQ(status.get(), 503);
    }
  }
  held.release.set_value();
  for (const auto& status : running) EXPECT_EQ(Within(status), 204);
  ASSERT_TRUE(Reaches(paused, static_cast<int>(before.size())));
  second.request_stop();
  for (const auto& status : before) EXPECT_EQ(Within(status), 200);
  // Never more runs between their steps than the cap holds.
  EXPECT_LE(mostPaused, static_cast<int>(WaitingWork::MaxWork));
}

TEST(WaitingWork, PhotoWaitsAreCountedApartFromRunsBetweenTheirSteps) {
  aislewing::test::ManualClock clock;
  WaitingWork waiting(clock);
  std::stop_source settled;
  std::atomic<int> paused = 0;
  // POI details between their steps, from an address of their own.
  std::vector<std::shared_future<int>> details;
  for (std::size_t i = 0; i < WaitingWork::MaxWorkPerAddress; ++i) {
    details.push_back(StatusOf(waiting.RunShared(
        From("10.4.0.1"), {"detail", "detail " + std::to_string(i)}, [&](std::stop_token) {
          ++paused;
          return WaitingWork::Step::After(
              settled.get_token(), clock.Monotonic() + 1h,
              [](std::stop_token) { return WaitingWork::Step::Done(Result::StatusOnly(201)); });
        })));
  }
  ASSERT_TRUE(Reaches(paused, static_cast<int>(details.size())));
  // Photo waits one address short of the cap, then one from a further address: all fit.
  std::vector<std::shared_future<int>> photos;
  const std::size_t holders = WaitingWork::MaxTimed / WaitingWork::MaxTimedPerAddress - 1;
  for (std::size_t a = 0; a < holders; ++a) {
    for (std::size_t i = 0; i < WaitingWork::MaxTimedPerAddress; ++i) {
      photos.push_back(StatusOf(waiting.WhenSettled(
          From("10.4.1." + std::to_string(a)), {"photo", "photo " + std::to_string(i)},
          settled.get_token(), clock.Monotonic() + 1h, [] { return Result::StatusOnly(200); })));
    }
  }
  photos.push_back(StatusOf(waiting.WhenSettled(From("10.4.2.1"), "photo", settled.get_token(),
                                                clock.Monotonic() + 1h,
                                                [] { return Result::StatusOnly(200); })));
  // Neither refused nor given up.
  clock.Advance(WaitingWork::RefusalDelay);
  EXPECT_EQ(std::count_if(photos.begin(), photos.end(), Ready), 0);
  settled.request_stop();
  for (const auto& status : photos) EXPECT_EQ(Within(status), 200);
  for (const auto& status : details) EXPECT_EQ(Within(status), 201);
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

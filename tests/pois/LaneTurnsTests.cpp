// Turns by client on a paced lane: the gate's order between clients, the bridge's own work,
// priority waiters and waiters that other clients joined, and the lane that settles who goes when
// its spacing is over.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "PacedTestSupport.hpp"
#include "pois/PacedHttp.hpp"
#include "pois/PriorityGate.hpp"
#include "pois/SharedTurns.hpp"

namespace aislewing::pois {
namespace {

using namespace std::chrono_literals;
using test::Eventually;
using SentLog = std::vector<std::pair<std::string, Clock::Duration>>;

/// Callers that wait for a gate on threads of their own; each, once in, notes its name and holds
/// the gate until the test releases it.
class GateCallers {
 public:
  explicit GateCallers(PriorityGate& gate) : gate_(gate) {}
  /// Lets in the callers still waiting (after a failed check), so that none is left behind.
  ~GateCallers() {
    for (const auto& caller : callers_) {
      while (caller.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        gate_.Release();
        std::this_thread::yield();
      }
    }
  }
  GateCallers(const GateCallers&) = delete;
  GateCallers& operator=(const GateCallers&) = delete;

  /// A caller that starts waiting in `client`'s turns (and those of the askers that join
  /// `shared`); returns once it is queued. Its future tells whether it got in.
  std::shared_future<bool> Queue(std::string name, std::string client, bool priority = false,
                                 std::stop_token stop = {},
                                 std::shared_ptr<SharedTurns> shared = nullptr) {
    const std::size_t before = gate_.Waiting();
    std::shared_future<bool> entered =
        std::async(std::launch::async, [this, name, client, priority, stop, shared] {
          if (!gate_.Enter(priority, stop, client, shared)) return false;
          std::lock_guard lock(mutex_);
          order_.push_back(name);
          return true;
        }).share();
    EXPECT_TRUE(Eventually([&] { return gate_.Waiting() == before + 1; })) << name;
    callers_.push_back(entered);
    return entered;
  }

  /// The names of the callers that got in so far, in their order.
  std::vector<std::string> Order() const {
    std::lock_guard lock(mutex_);
    return order_;
  }

  /// Releases the gate again and again until nobody waits and the gate is free; the callers'
  /// order.
  std::vector<std::string> Drain() {
    for (;;) {
      const std::size_t seen = Order().size();
      const bool more = gate_.Waiting() > 0;
      gate_.Release();
      if (!more) break;
      EXPECT_TRUE(Eventually([&] { return Order().size() == seen + 1; }));
    }
    EXPECT_FALSE(gate_.Busy());
    EXPECT_EQ(gate_.Waiting(), 0u);
    return Order();
  }

 private:
  PriorityGate& gate_;
  mutable std::mutex mutex_;
  std::vector<std::string> order_;
  std::vector<std::shared_future<bool>> callers_;  ///< each waits for its caller when it goes
};

using Names = std::vector<std::string>;

/// A caller of a table: its name, the client whose turns it waits in and its queue.
struct Arrival {
  const char* Name;
  const char* Client;
  bool Priority = false;
};

TEST(GateTurns, ClientsTakeTurnsWithinEachQueueAndPriorityWaitersGoFirst) {
  struct Case {
    const char* What;
    std::vector<Arrival> Arrivals;
    Names Order;
  };
  // In every case a normal caller of client "A" holds the gate before the others come.
  const Case cases[] = {
      {"a client that comes while another's requests queue goes right after the holder, and "
       "then the two alternate",
       {{"a1", "A"}, {"a2", "A"}, {"a3", "A"}, {"b1", "B"}, {"b2", "B"}},
       {"b1", "a1", "b2", "a2", "a3"}},
      {"the bridge's own work (no client) is one more client",
       {{"a1", "A"}, {"a2", "A"}, {"a3", "A"}, {"own1", ""}, {"own2", ""}, {"b1", "B"}},
       {"own1", "b1", "a1", "own2", "a2", "a3"}},
      {"every priority waiter goes before any normal one, by turns among their clients",
       {{"a1", "A"}, {"b1", "B"}, {"c1", "C", true}, {"a2", "A", true}, {"c2", "C", true}},
       {"c1", "a2", "c2", "b1", "a1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    PriorityGate gate;
    GateCallers callers(gate);
    ASSERT_TRUE(gate.Enter(false, {}, "A"));
    for (const Arrival& arrival : c.Arrivals) {
      callers.Queue(arrival.Name, arrival.Client, arrival.Priority);
    }
    EXPECT_EQ(callers.Drain(), c.Order);
  }
}

TEST(GateTurns, ACancelledWaiterLeavesItsClientsTurnAndNeverHoldsTheGate) {
  PriorityGate gate;
  GateCallers callers(gate);
  ASSERT_TRUE(gate.Enter(false, {}, "A"));
  callers.Queue("a1", "A");
  std::stop_source leave;
  const auto left = callers.Queue("b1", "B", false, leave.get_token());
  callers.Queue("a2", "A");
  leave.request_stop();
  EXPECT_FALSE(left.get());
  EXPECT_EQ(gate.Waiting(), 2u);
  // B comes again: it has one turn, not two.
  callers.Queue("b2", "B");
  callers.Queue("b3", "B");
  EXPECT_EQ(callers.Drain(), (Names{"b2", "a1", "b3", "a2"}));
}

TEST(GateTurns, AHolderRightAfterItsOwnClientGivesWayToAClientThatCame) {
  PriorityGate gate;
  GateCallers callers(gate);
  // A's first pass, then a second one with nobody else waiting.
  ASSERT_TRUE(gate.Enter(false, {}, "A"));
  gate.Release();
  ASSERT_TRUE(gate.Enter(false, {}, "A"));
  EXPECT_EQ(gate.GiveWay({}), PriorityGate::Turn::Kept) << "nobody came";
  callers.Queue("b1", "B");
  auto giving = std::async(std::launch::async, [&] { return gate.GiveWay({}); });
  ASSERT_TRUE(Eventually([&] { return callers.Order().size() == 1; }));
  EXPECT_EQ(gate.Waiting(), 1u) << "A waits for its turn again";
  callers.Queue("c1", "C");
  gate.Release();  // b1's pass
  EXPECT_EQ(giving.get(), PriorityGate::Turn::Returned) << "A goes before the client after it";
  EXPECT_EQ(callers.Drain(), (Names{"b1", "c1"}));
}

TEST(GateTurns, AHolderWhoseTurnCameGivesWayOnlyToPriorityWaiters) {
  PriorityGate gate;
  GateCallers callers(gate);
  ASSERT_TRUE(gate.Enter(false, {}, "A"));
  callers.Queue("c1", "C");
  gate.Release();  // c1 holds: C's turn had come
  ASSERT_TRUE(Eventually([&] { return callers.Order().size() == 1; }));
  callers.Queue("b1", "B");
  EXPECT_EQ(gate.GiveWay({}), PriorityGate::Turn::Kept);

  callers.Queue("p1", "P", true);
  std::stop_source leave;
  auto giving = std::async(std::launch::async, [&] { return gate.GiveWay(leave.get_token()); });
  ASSERT_TRUE(Eventually([&] { return callers.Order().size() == 2; }));
  // c1 gives up while p1 holds the gate: it never holds it again.
  leave.request_stop();
  EXPECT_EQ(giving.get(), PriorityGate::Turn::Cancelled);
  EXPECT_EQ(gate.Waiting(), 1u);
  EXPECT_EQ(callers.Drain(), (Names{"c1", "p1", "b1"}));
}

TEST(GateTurns, AWaiterJoinedByOtherClientsGoesAtTheEarliestOfTheirTurnsOnce) {
  struct Joiner {
    const char* Client;
    bool Priority = false;
  };
  struct Case {
    const char* What;
    std::vector<Arrival> Before;  ///< queued before the shared waiter "w" of client A
    std::vector<Joiner> JoinedFirst;
    std::vector<Joiner> JoinedWhileWaiting;
    Names Order;
  };
  // In every case a normal caller of client "A" holds the gate before the others come.
  const Case cases[] = {
      {"a client with nothing queued joins: w goes at its turn, right after the holder",
       {{"a1", "A"}, {"a2", "A"}, {"a3", "A"}},
       {},
       {{"B"}},
       {"w", "a1", "a2", "a3"}},
      {"the same when the client joined before w queued",
       {{"a1", "A"}, {"a2", "A"}, {"a3", "A"}},
       {{"B"}},
       {},
       {"w", "a1", "a2", "a3"}},
      {"a priority joiner lifts w into the priority queue, in the joiner's turn",
       {{"a1", "A"}, {"c1", "C"}, {"p1", "P", true}, {"p2", "P", true}},
       {},
       {{"Q", true}},
       {"p1", "w", "p2", "c1", "a1"}},
      {"joiners whose turns come later (its own client among them) change nothing",
       {{"c1", "C"}, {"c2", "C"}, {"a1", "A"}},
       {{"A"}},
       {{"C"}, {"A"}},
       {"c1", "a1", "c2", "w"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    PriorityGate gate;
    GateCallers callers(gate);
    ASSERT_TRUE(gate.Enter(false, {}, "A"));
    for (const Arrival& arrival : c.Before) {
      callers.Queue(arrival.Name, arrival.Client, arrival.Priority);
    }
    const auto shared = std::make_shared<SharedTurns>();
    for (const Joiner& joiner : c.JoinedFirst) shared->Join(joiner.Priority, joiner.Client);
    callers.Queue("w", "A", false, {}, shared);
    for (const Joiner& joiner : c.JoinedWhileWaiting) shared->Join(joiner.Priority, joiner.Client);
    EXPECT_EQ(gate.Waiting(), c.Before.size() + 1) << "w counts once";
    EXPECT_EQ(callers.Drain(), c.Order);
  }
}

TEST(GateTurns, ACancelledJoinedWaiterLeavesEveryTurnItWaitedIn) {
  PriorityGate gate;
  GateCallers callers(gate);
  ASSERT_TRUE(gate.Enter(false, {}, "A"));
  callers.Queue("a1", "A");
  // Two requests of one shared fetch, joined by B and then by a priority client P.
  const auto shared = std::make_shared<SharedTurns>();
  shared->Join(false, "B");
  std::stop_source leave;
  const auto left = callers.Queue("w1", "A", false, leave.get_token(), shared);
  callers.Queue("w2", "A", false, {}, shared);
  shared->Join(true, "P");
  callers.Queue("c1", "C");
  leave.request_stop();
  EXPECT_FALSE(left.get());
  EXPECT_EQ(gate.Waiting(), 3u);
  // w1 is gone from A's, B's and P's turns: w2 goes at P's, and b1 at B's.
  callers.Queue("b1", "B");
  EXPECT_EQ(callers.Drain(), (Names{"w2", "b1", "c1", "a1"}));
}

TEST(GateTurns, AWaiterGivesUpAJoinersTurnWithTheJoinersLastClaim) {
  /// A claim of a client that joins (or, with Leaves, leaves) the shared turns.
  struct Claim {
    const char* Client;
    bool Priority = false;
    bool Leaves = false;
  };
  struct Case {
    const char* What;
    std::vector<Claim> First;  ///< before the shared waiter "w" of client A queues
    std::vector<Claim> WhileWaiting;
    Names Order;
  };
  const Names atItsOwnTurn{"p1", "p2", "c1", "a1", "w"};
  const Names atQsTurn{"p1", "w", "p2", "c1", "a1"};
  const Case cases[] = {
      {"a priority joiner that leaves takes w out of the priority queue, back to its own turn",
       {},
       {{"Q", true}, {"Q", true, true}},
       atItsOwnTurn},
      {"the same when it joined before w queued", {{"Q", true}}, {{"Q", true, true}}, atItsOwnTurn},
      {"a normal joiner that leaves gives its turn back too",
       {},
       {{"B"}, {"B", false, true}},
       atItsOwnTurn},
      {"a joiner with two claims keeps w in its turn while one is left",
       {{"Q", true}},
       {{"Q", true}, {"Q", true, true}},
       atQsTurn},
      {"and gives it back with the second",
       {{"Q", true}, {"Q", true}},
       {{"Q", true, true}, {"Q", true, true}},
       atItsOwnTurn},
      {"w's own client joining and leaving leaves w in its own turn",
       {{"A"}},
       {{"A"}, {"A", false, true}, {"A", false, true}},
       atItsOwnTurn},
      {"a claim never made changes nothing", {{"Q", true}}, {{"B", false, true}}, atQsTurn},
  };
  const auto apply = [](SharedTurns& shared, const std::vector<Claim>& claims) {
    for (const Claim& claim : claims) {
      if (claim.Leaves) {
        shared.Leave(claim.Priority, claim.Client);
      } else {
        shared.Join(claim.Priority, claim.Client);
      }
    }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    PriorityGate gate;
    GateCallers callers(gate);
    ASSERT_TRUE(gate.Enter(false, {}, "A"));
    callers.Queue("a1", "A");
    callers.Queue("c1", "C");
    callers.Queue("p1", "P", true);
    callers.Queue("p2", "P", true);
    const auto shared = std::make_shared<SharedTurns>();
    apply(*shared, c.First);
    callers.Queue("w", "A", false, {}, shared);
    apply(*shared, c.WhileWaiting);
    EXPECT_EQ(gate.Waiting(), 5u) << "w still waits, once";
    EXPECT_EQ(callers.Drain(), c.Order);
  }
}

TEST(GateTurns, AHolderThatGivesWayWaitsInTheTurnsOfItsJoinersToo) {
  for (const bool whileGivingWay : {false, true}) {
    SCOPED_TRACE(whileGivingWay ? "joined while it gives way" : "joined while it holds the gate");
    PriorityGate gate;
    std::future<PriorityGate::Turn> giving;  // outlives the callers, whose end lets it back in
    GateCallers callers(gate);
    const auto shared = std::make_shared<SharedTurns>();
    ASSERT_TRUE(gate.Enter(false, {}, "A", shared));
    callers.Queue("p1", "P", true);
    callers.Queue("p2", "P", true);
    callers.Queue("a1", "A");
    if (!whileGivingWay) shared->Join(true, "J");
    giving = std::async(std::launch::async, [&] { return gate.GiveWay({}); });
    ASSERT_TRUE(Eventually([&] { return callers.Order().size() == 1; }));
    if (whileGivingWay) shared->Join(true, "J");
    EXPECT_EQ(gate.Waiting(), 3u);
    gate.Release();  // p1's pass: J's priority turn comes before P's next
    ASSERT_TRUE(Eventually([&] {
      return callers.Order().size() == 2 ||
             giving.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    }));
    EXPECT_EQ(callers.Order(), Names{"p1"});
    ASSERT_EQ(giving.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_EQ(giving.get(), PriorityGate::Turn::Returned);
    EXPECT_EQ(callers.Drain(), (Names{"p1", "p2", "a1"}));
  }
}

/// Lanes on the manual clock whose callers name their client.
class LaneTurns : public test::PacedFixture {
 protected:
  /// Sends a request named `name` on `lane` from a thread of its own, for `client`; normal or
  /// priority.
  std::future<PacedResult> CallFor(PacedHttp& lane, std::string client, std::string name,
                                   bool priority = false) {
    return std::async(std::launch::async, [this, &lane, client, name, priority] {
      const auto turns = PacedHttp::ClientScope(client);
      const auto send = [&] {
        return lane.Send(
            [this, name] {
              std::lock_guard lock(mutex_);
              sent_.emplace_back(name, clock_.Monotonic() - from_);
              return HttpRequest::Get("https://example.test/" + name);
            },
            std::nullopt, {});
      };
      if (!priority) return send();
      const auto scope = PacedHttp::PriorityScope();
      return send();
    });
  }

  /// The requests sent since the last Restart, with their times since then.
  SentLog Sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  void Restart() {
    std::lock_guard lock(mutex_);
    sent_.clear();
    from_ = clock_.Monotonic();
  }

  std::unique_ptr<PacedHttp> NewLane() {
    return std::make_unique<PacedHttp>(client_, clock_, PacedHttp::Options{.Interval = 350ms},
                                       log_.MakeLogger());
  }

  std::shared_ptr<const HttpClient> client_ =
      std::make_shared<const HttpClient>(transport_, HttpClientOptions{30s, "Aislewing/test"});

 private:
  mutable std::mutex mutex_;
  Clock::Duration from_ = clock_.Monotonic();
  SentLog sent_;
};

TEST_F(LaneTurns, OneClientsManyRequestsTakeTurnsWithOthersAtTheUsualSpacing) {
  const auto lane = NewLane();
  transport_->HoldAnswers();
  auto holder = CallFor(*lane, "A", "a0");
  ASSERT_TRUE(transport_->WaitForHeld(1));
  std::vector<std::future<PacedResult>> calls;
  for (const auto& [client, url] : std::vector<std::pair<std::string, std::string>>{
           {"A", "a1"}, {"A", "a2"}, {"B", "b1"}, {"", "own1"}}) {
    calls.push_back(CallFor(*lane, client, url));
    ASSERT_TRUE(Eventually([&] { return lane->Waiting() == calls.size(); }));
  }
  transport_->ReleaseAnswers();
  ASSERT_TRUE(holder.get().Ok());
  for (std::size_t i = 0; i < calls.size(); ++i) AdvanceWhenAsleep(350ms);
  for (auto& call : calls) EXPECT_TRUE(call.get().Ok());
  EXPECT_EQ(Sent(),
            (SentLog{{"a0", 0ms}, {"b1", 350ms}, {"own1", 700ms}, {"a1", 1050ms}, {"a2", 1400ms}}));
}

TEST_F(LaneTurns, WhoGoesIsSettledWhenTheSpacingIsOver) {
  struct Case {
    const char* What;
    const char* Client;
    bool Priority;
    bool GoesFirst;
  };
  const Case cases[] = {
      {"another client goes before the client that has just had its turn", "B", false, true},
      {"a priority request goes before a normal one", "A", true, true},
      {"the same client's next request waits its turn", "A", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    const auto lane = NewLane();
    Restart();
    ASSERT_TRUE(CallFor(*lane, "A", "first").get().Ok());
    // A's next request waits out the spacing after A's answer; meanwhile the newcomer comes.
    auto next = CallFor(*lane, "A", "next");
    ASSERT_TRUE(clock_.WaitForSleepers(1));
    auto newcomer = CallFor(*lane, c.Client, "newcomer", c.Priority);
    ASSERT_TRUE(Eventually([&] { return lane->Waiting() == 1; }));
    clock_.Advance(350ms);
    AdvanceWhenAsleep(350ms);
    ASSERT_TRUE(next.get().Ok());
    ASSERT_TRUE(newcomer.get().Ok());
    EXPECT_EQ(Sent(), c.GoesFirst
                          ? (SentLog{{"first", 0ms}, {"newcomer", 350ms}, {"next", 700ms}})
                          : (SentLog{{"first", 0ms}, {"next", 350ms}, {"newcomer", 700ms}}));
  }
}

TEST(PacedHttpClient, TheClientIsScopedAndTravelsWithHandedOverWork) {
  EXPECT_EQ(PacedHttp::Client(), "");
  {
    const auto outer = PacedHttp::ClientScope("192.0.2.7");
    const auto priority = PacedHttp::PriorityScope();
    auto carried =
        PacedHttp::CarryFlow([] { return std::pair(PacedHttp::Client(), PacedHttp::Priority()); });
    EXPECT_EQ(std::async(std::launch::async, carried).get(),
              std::pair(std::string("192.0.2.7"), true));
    EXPECT_EQ(std::async(std::launch::async, [] { return PacedHttp::Client(); }).get(), "")
        << "a thread of its own does the bridge's own work";
    {
      const auto inner = PacedHttp::ClientScope("2001:db8::/64");
      EXPECT_EQ(PacedHttp::Client(), "2001:db8::/64");
    }
    EXPECT_EQ(PacedHttp::Client(), "192.0.2.7");
    EXPECT_TRUE(PacedHttp::Priority());
  }
  EXPECT_EQ(PacedHttp::Client(), "");
  EXPECT_FALSE(PacedHttp::Priority());
}

}  // namespace
}  // namespace aislewing::pois

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "host/detail/Progress.hpp"
#include "host/detail/ShedChoice.hpp"
#include "support/TestSeed.hpp"

namespace aislewing::host::detail {
namespace {

using Task = ShedChoice::Task;
using Connection = ShedChoice::Connection;
using std::chrono::milliseconds;

/// The time every case is judged at.
constexpr Clock::Duration Now = std::chrono::seconds(100);

/// A connection whose task began `beganMsAgo` before Now and whose transfer progresses for
/// `untilMs` more (or, at or below zero, has idled for -`untilMs`).
Connection Of(std::string_view address, Task what, int beganMsAgo, int untilMs) {
  return {address, what, Now - milliseconds(beganMsAgo), Now + milliseconds(untilMs)};
}

/// The same connection from this PC.
Connection Own(Connection connection) {
  connection.Own = true;
  return connection;
}

/// A bound that needs as many closed as anyone asks.
constexpr ShedChoice::Bound Ample{0, 0, 1000};

std::vector<std::size_t> Indices(const std::vector<ShedChoice::Chosen>& chosen) {
  std::vector<std::size_t> indices;
  for (const auto& pick : chosen) indices.push_back(pick.Index);
  return indices;
}

struct ChoiceCase {
  const char* Name;
  std::vector<Connection> Connections;
  std::size_t Count;
  std::vector<std::size_t> Expected;
  ShedChoice::Bound Bound = Ample;
};

TEST(ShedChoice, AnAddressWithinItsShareLosesOnlyWhatIdlesAndOnePastItWhatProgressesLeast) {
  const std::vector<ChoiceCase> cases = {
      {"addresses alike: only what idles goes, the longest idle first; a transfer that "
       "progresses, a request waiting for its answer and a request begun within its grace stay, "
       "however many are asked for",
       {Of("a", Task::Body, 9000, 1000), Of("b", Task::NextHead, 300, -300),
        Of("c", Task::Answer, 9000, -2000), Of("d", Task::Body, 9000, 50),
        Of("e", Task::AwaitsAnswer, 9000, -9000), Of("f", Task::Head, 20, -20),
        Of("g", Task::Connected, 50, 50), Of("h", Task::BodyHeldBack, 9000, 400)},
       8,
       {2, 1, 7}},
      {"a head or a silent new connection idles once its grace is over and its bytes no longer "
       "buy it time; exactly at the end of either it idles",
       {Of("a", Task::Head, 100, 0), Of("b", Task::Head, 99, -99), Of("c", Task::Head, 5000, 300),
        Of("d", Task::Connected, 100, 0), Of("e", Task::Connected, 60, 40),
        Of("f", Task::Body, 9000, 0)},
       6,
       {0, 3, 5}},
      {"a request unread past its grace is the server's delay, never its client's idling",
       {Of("a", Task::Unread, 300, -200), Of("b", Task::NextHead, 100, -100)},
       2,
       {1}},
      {"an address past its share as the choice began gives what idles, then what progresses "
       "least, then requests that wait, then those begun within their grace, however far; "
       "another within its share keeps even an idle one",
       {Of("a", Task::Body, 9000, 900), Of("a", Task::Head, 20, -20),
        Of("a", Task::NextHead, 100, -100), Of("a", Task::AwaitsAnswer, 5000, -5000),
        Of("a", Task::Answer, 9000, 200), Of("a", Task::Body, 9000, -3000),
        Of("a", Task::Unread, 500, -400), Of("z", Task::NextHead, 9000, -9000)},
       8,
       {5, 2, 6, 4, 0, 3, 1}},
      {"an address past its share as the choice began gives what progresses, the least first, "
       "while none holds more; those within it keep what idles as well",
       {Of("a", Task::Body, 9000, 500), Of("a", Task::Body, 9000, 600),
        Of("a", Task::Body, 9000, 700), Of("b", Task::NextHead, 9000, -9000),
        Of("c", Task::NextHead, 9000, -8000), Of("d", Task::NextHead, 9000, -7000)},
       6,
       {0, 1, 2}},
      {"while a connection waits, the share counts it as a newcomer's holding one: an address "
       "holding all the rest is past it and gives what progresses",
       {Of("a", Task::Body, 9000, 500), Of("a", Task::Body, 9000, 600),
        Of("a", Task::Body, 9000, 700)},
       6,
       {0, 1, 2}},
      {"with none waiting (this PC's door took a connection past the room), an address holding "
       "all keeps what progresses",
       {Of("a", Task::Body, 9000, 500), Of("a", Task::Body, 9000, 600),
        Of("a", Task::Body, 9000, 700)},
       6,
       {},
       {0, 0, 0}},
      {"a choice goes on with an address past the share of what is left that has idle "
       "connections, though the one holding most has nothing that may go",
       {Of("a", Task::Lingering, 9000, -900), Of("a", Task::Lingering, 9000, -800),
        Of("a", Task::Lingering, 9000, -700), Of("a", Task::NextHead, 9000, -9000),
        Of("b", Task::NextHead, 9000, -600), Of("b", Task::NextHead, 9000, -500),
        Of("b", Task::NextHead, 9000, -400), Of("b", Task::NextHead, 9000, -300),
        Of("x", Task::HandlerRuns, 10, -10), Of("x", Task::HandlerRuns, 10, -10),
        Of("x", Task::HandlerRuns, 10, -10), Of("x", Task::HandlerRuns, 10, -10)},
       6,
       {0, 1, 2, 4, 5}},
      {"new connections unread within their grace and running handlers stay however many are "
       "asked for: nothing goes, not another address's idle connection, nor this PC's",
       {Of("a", Task::Unread, 0, 100), Of("a", Task::Unread, 50, 50),
        Of("a", Task::HandlerRuns, 10, -10), Of("b", Task::NextHead, 9000, -5000),
        Own(Of("127.0.0.1", Task::NextHead, 9000, -5000))},
       3,
       {}},
      {"the share rule is no connection's veto: what else the address past its share holds goes, "
       "down to its share",
       {Of("a", Task::HandlerRuns, 10, -10), Of("a", Task::Unread, 0, 100),
        Of("a", Task::NextHead, 9000, -9000), Of("a", Task::NextHead, 500, -500),
        Of("a", Task::NextHead, 200, -200), Of("b", Task::Body, 9000, 300),
        Of("c", Task::NextHead, 9000, -9000)},
       3,
       {2, 3, 4}},
      {"connections of the local network lingering after their answers go before any other, "
       "whatever the shares, the longest lingering first; this PC's still last",
       {Of("a", Task::Body, 9000, -5000), Of("a", Task::Body, 9000, -5000),
        Of("a", Task::Body, 9000, -5000), Of("b", Task::Lingering, 200, -200),
        Of("c", Task::Lingering, 900, -900), Own(Of("127.0.0.1", Task::Lingering, 9000, -9000))},
       4,
       {4, 3, 0, 1}},
      {"this PC's connections go last, however many it holds: not in a choice that begins with "
       "the local network holding any",
       {Own(Of("127.0.0.1", Task::NextHead, 9000, -9000)),
        Own(Of("127.0.0.1", Task::Body, 9000, -5000)), Own(Of("127.0.0.1", Task::Body, 9000, 500)),
        Of("a", Task::Body, 9000, 500), Of("b", Task::NextHead, 10, -10)},
       4,
       {4}},
      {"where the local network holds nothing, this PC's connections go, what idles first",
       {Own(Of("127.0.0.1", Task::Body, 9000, 500)),
        Own(Of("127.0.0.1", Task::NextHead, 9000, -9000)),
        Own(Of("127.0.0.1", Task::Body, 9000, -5000))},
       2,
       {1, 2}},
      {"no more than the bound still needs as the connections are listed: a flood that has gone "
       "by itself leaves nothing to close",
       {Of("a", Task::NextHead, 9000, -9000), Of("b", Task::NextHead, 9000, -8000),
        Of("c", Task::NextHead, 9000, -7000)},
       256,
       {},
       {10, 4, 3}},
      {"what is held unlisted and what waits count toward what the bound needs",
       {Of("a", Task::NextHead, 9000, -9000), Of("b", Task::NextHead, 9000, -8000),
        Of("c", Task::NextHead, 9000, -7000)},
       256,
       {0, 1},
       {10, 6, 3}},
      {"nothing asked, nothing chosen", {Of("a", Task::NextHead, 10, -10)}, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(Indices(ShedChoice::Choose(c.Connections, Now, c.Count, c.Bound)), c.Expected);
  }
}

TEST(ShedChoice, AConnectionChosenOnlyForIdlingStaysWhenItNoLongerIdles) {
  const std::vector<Connection> connections = {
      Of("a", Task::NextHead, 9000, -9000), Of("b", Task::Body, 9000, -3000),
      Of("b", Task::Body, 9000, 500), Of("b", Task::Body, 9000, 600)};
  const auto chosen = ShedChoice::Choose(connections, Now, 3, Ample);
  // b holds more than its share: it gives what progresses too; a, within its share, nothing
  // while b does.
  ASSERT_EQ(chosen, (std::vector<ShedChoice::Chosen>{{1, false}, {2, false}, {3, false}}));
  const std::vector<Connection> alike = {Of("a", Task::NextHead, 9000, -9000),
                                         Of("b", Task::Body, 9000, 500)};
  EXPECT_EQ(ShedChoice::Choose(alike, Now, 3, Ample), (std::vector<ShedChoice::Chosen>{{0, true}}));
  EXPECT_TRUE(ShedChoice::MayGo(Of("a", Task::NextHead, 9000, -9000), Now, true));
  EXPECT_FALSE(ShedChoice::MayGo(Of("a", Task::Head, 20, -20), Now, true));
  EXPECT_FALSE(ShedChoice::MayGo(Of("a", Task::Body, 9000, 100), Now, true));
  EXPECT_TRUE(ShedChoice::MayGo(Of("a", Task::Body, 9000, 100), Now, false));
  EXPECT_FALSE(ShedChoice::MayGo(Of("a", Task::HandlerRuns, 9000, -9000), Now, false));
}

TEST(Progress, ATransferProgressesWhileItKeepsUpTheRateAndIdlesOnceItsGraceAndCreditAreSpent) {
  using Ticks = Progress::Ticks;
  const auto at = [](double seconds) { return static_cast<Ticks>(seconds * 1e9); };
  // 240 bytes a second, a window of 1 s.
  struct Step {
    double At;
    std::size_t Bytes;
  };
  struct Case {
    const char* Name;
    double Grace;
    std::vector<Step> Steps;
    double Judged;
    bool Progresses;
  };
  const std::vector<Case> cases = {
      {"within its grace, whatever came", 5, {}, 4.9, true},
      {"its grace over, nothing came", 5, {}, 5.0, false},
      {"1 kB every 0.3 s keeps up",
       0.1,
       {{0.3, 1000}, {0.6, 1000}, {0.9, 1000}, {1.2, 1000}, {1.5, 1000}, {1.8, 1000}, {2.1, 1000}},
       2.2,
       true},
      {"a byte every 50 ms is no progress, however recent the last",
       0.1,
       {{0.05, 1}, {0.1, 1}, {0.15, 1}, {0.2, 1}, {0.25, 1}, {0.3, 1}, {0.35, 1}, {0.4, 1}},
       0.41,
       false},
      {"a burst, then nothing: it progresses for a window after the burst",
       0.1,
       {{0.2, 100000}},
       1.15,
       true},
      {"a burst, then nothing: past the window", 0.1, {{0.2, 100000}}, 1.25, false},
      {"after a long idle, a window's bytes and a little make it progress again",
       0.1,
       {{60, 250}},
       60.01,
       true},
      {"after a long idle, less than a window's bytes do not", 0.1, {{60, 230}}, 60.01, false},
      {"bytes never shorten a grace", 5, {{0.5, 100000}}, 4.9, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Progress progress(240);
    progress.Begin(
        0, std::chrono::duration_cast<Clock::Duration>(std::chrono::duration<double>(c.Grace)));
    for (const auto& step : c.Steps) progress.Moved(step.Bytes, at(step.At));
    EXPECT_EQ(progress.Until() > at(c.Judged), c.Progresses);
  }
}

// ---- The rule, written plainly, against random lists

/// Whether a connection goes by itself soon: a new connection's request unread within its grace,
/// a handler that runs or has run. It is never chosen and counts only toward its address.
bool PassedOver(const Connection& c, Clock::Duration now) {
  return c.What == Task::HandlerRuns ||
         (c.What == Task::Unread && now - c.Began < ShedChoice::HeadGrace);
}

/// Whether a connection idles by what it says of itself: lingering after an answer all
/// acknowledged, a body held back, a new connection silent past its grace, a first head past its
/// grace whose bytes no longer buy it time, a kept connection whose next head (if any) does not
/// keep the rate, a body or an answer whose transfer stopped progressing.
bool IdlesNow(const Connection& c, Clock::Duration now) {
  const bool pastGrace = now - c.Began >= ShedChoice::HeadGrace;
  switch (c.What) {
    case Task::Lingering:
    case Task::BodyHeldBack:
      return true;
    case Task::Connected:
      return pastGrace;
    case Task::Head:
      return pastGrace && c.Until <= now;
    case Task::NextHead:
    case Task::Body:
    case Task::Answer:
      return c.Until <= now;
    default:
      return false;
  }
}

/// Lingering after its answer, of the local network: it goes whatever the shares.
bool Free(const Connection& c) {
  return !c.Own && c.What == Task::Lingering;
}

/// The rule over one list of connections: the shares as connections go, what may go, and which
/// goes before which. `idles` says whether a connection idles (what it says of itself, or, where
/// a test knows better, what its transfer truly does).
class Rule {
 public:
  /// With `newcomer`, a connection waits to be accepted: the share counts it as an address's
  /// holding one.
  Rule(const std::vector<Connection>& connections, std::function<bool(std::size_t)> idles,
       bool newcomer)
      : connections_(connections), idles_(std::move(idles)), newcomer_(newcomer ? 1 : 0) {
    for (const auto& c : connections) {
      ++held_[c.Address];
      own_[c.Address] = c.Own;
    }
    for (const auto& [address, number] : held_) {
      if (own_[address]) continue;
      lanHeld_ += number;
      ++lanAddresses_;
    }
    for (const auto& [address, number] : held_) {
      if (PastShare(address)) givingAtStart_.insert(address);
    }
    lanAtStart_ = lanAddresses_ > 0;
  }

  void Take(std::size_t i) {
    const auto& c = connections_[i];
    if (!own_[c.Address]) {
      --lanHeld_;
      if (held_[c.Address] == 1) --lanAddresses_;
    }
    --held_[c.Address];
  }
  bool PastShare(std::string_view address) const {
    return !own_.at(address) &&
           held_.at(address) * (lanAddresses_ + newcomer_) > lanHeld_ + newcomer_;
  }
  bool AnyPastShare() const {
    return std::any_of(held_.begin(), held_.end(),
                       [&](const auto& entry) { return PastShare(entry.first); });
  }
  bool Giving(std::string_view address) const { return givingAtStart_.count(address) > 0; }
  bool LanAtStart() const { return lanAtStart_; }
  bool Idles(std::size_t i) const { return idles_(i); }

  /// Whether connection `i` may go now: not passed over; free; this PC's where the local network
  /// held none as the choice began; else of an address that gives (when any does), idle unless
  /// its address gives, and past the share of what is left unless no address is.
  bool MayGo(std::size_t i) const {
    const auto& c = connections_[i];
    if (PassedOver(c, Now)) return false;
    if (Free(c)) return true;
    if (c.Own) return !lanAtStart_;
    if (!givingAtStart_.empty() && !Giving(c.Address)) return false;
    if (!Giving(c.Address) && !Idles(i)) return false;
    return !AnyPastShare() || PastShare(c.Address);
  }

  /// Whether `a` goes strictly before `b` (both may go): free first, the local network before
  /// this PC, those giving first, the address holding most first; then what idles, the longest
  /// first; what progresses, the least first; requests that wait, then those begun within their
  /// grace, the oldest first. Alike ones go in either order.
  bool Before(std::size_t a, std::size_t b) const {
    const auto standing = [&](std::size_t i) {
      const auto& c = connections_[i];
      return std::make_tuple(!Free(c), c.Own, !Giving(c.Address), -held_.at(c.Address));
    };
    if (standing(a) != standing(b)) return standing(a) < standing(b);
    return Place(a) < Place(b);
  }

 private:
  std::pair<int, Clock::Duration> Place(std::size_t i) const {
    const auto& c = connections_[i];
    if (Idles(i)) return {0, c.Until};
    if (c.What == Task::AwaitsAnswer) return {2, c.Began};
    const bool fresh = (c.What == Task::Connected || c.What == Task::Head) &&
                       Now - c.Began < ShedChoice::HeadGrace;
    if (fresh) return {3, c.Began};
    return {1, c.Until};
  }

  const std::vector<Connection>& connections_;
  std::function<bool(std::size_t)> idles_;
  const int newcomer_;
  std::map<std::string_view, int> held_;
  std::map<std::string_view, bool> own_;
  int lanHeld_ = 0;
  int lanAddresses_ = 0;
  std::set<std::string_view> givingAtStart_;
  bool lanAtStart_ = false;
};

/// Checks one choice against the rule: no more than asked nor than the bound needs; each
/// connection chosen may go when it goes, and nothing that may go then goes before it; nothing
/// passed over goes; this PC's only when the local network held none; nothing that does not idle
/// goes from an address within its share as the choice began; no address within the share of what
/// is left loses one while another holds more (but what lingers); and a choice that stops short
/// could take no more.
testing::AssertionResult FollowsTheRule(const std::vector<Connection>& connections,
                                        std::size_t count, const ShedChoice::Bound& bound,
                                        const std::vector<ShedChoice::Chosen>& chosen,
                                        std::function<bool(std::size_t)> idles) {
  const std::size_t most = std::min(count, bound.Needed(connections.size()));
  if (chosen.size() > most) {
    return testing::AssertionFailure()
           << "chose " << chosen.size() << ", more than " << most << " (asked " << count
           << ", the bound needing " << bound.Needed(connections.size()) << ")";
  }
  Rule rule(connections, std::move(idles), bound.Waiting > 0);
  std::vector<bool> gone(connections.size(), false);
  for (const auto& pick : chosen) {
    const auto& c = connections.at(pick.Index);
    if (gone[pick.Index]) return testing::AssertionFailure() << c << " chosen twice";
    if (PassedOver(c, Now)) return testing::AssertionFailure() << c << " was passed over";
    if (c.Own && rule.LanAtStart()) {
      return testing::AssertionFailure() << c << " went, and the local network held some";
    }
    if (!Free(c) && !c.Own) {
      if (!rule.Giving(c.Address) && !rule.Idles(pick.Index)) {
        return testing::AssertionFailure() << c << " does not idle, its address within its share";
      }
      if (rule.AnyPastShare() && !rule.PastShare(c.Address)) {
        return testing::AssertionFailure() << c << " went while another held more than its share";
      }
    }
    if (!rule.MayGo(pick.Index)) return testing::AssertionFailure() << c << " may not go";
    if (pick.IdleOnly != (!c.Own && !rule.Giving(c.Address))) {
      return testing::AssertionFailure() << c << " chosen with IdleOnly " << pick.IdleOnly;
    }
    for (std::size_t i = 0; i < connections.size(); ++i) {
      if (!gone[i] && i != pick.Index && rule.MayGo(i) && rule.Before(i, pick.Index)) {
        return testing::AssertionFailure() << connections[i] << " should have gone before " << c;
      }
    }
    gone[pick.Index] = true;
    rule.Take(pick.Index);
  }
  if (chosen.size() < most) {
    for (std::size_t i = 0; i < connections.size(); ++i) {
      if (!gone[i] && rule.MayGo(i)) {
        return testing::AssertionFailure()
               << "the choice stopped at " << chosen.size() << " of " << most << ", and "
               << connections[i] << " could still go";
      }
    }
  }
  return testing::AssertionSuccess();
}

TEST(ShedChoice, FollowsTheRuleOnRandomListsAndStopsOnlyWhenNothingMayGo) {
  const unsigned seed = test::TestSeed("ShedChoice");
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  const std::vector<std::string> addresses = {"10.0.0.1", "10.0.0.2", "10.0.0.3",
                                              "10.0.0.4", "fd00::1",  "127.0.0.1"};
  const auto pick = [&](int low, int high) {
    return std::uniform_int_distribution<int>(low, high)(random);
  };
  for (int run = 0; run < 3000; ++run) {
    // Half the lists have every address holding as many, as where a host of many addresses
    // holds one each: none gives, and what idles goes across them.
    const bool alike = pick(0, 1) == 0;
    const int spread = pick(1, static_cast<int>(addresses.size()));
    const int each = pick(1, 8);
    // Some addresses have every connection busy: an upload each that progresses.
    std::vector<bool> busy(addresses.size());
    for (std::size_t a = 0; a < busy.size(); ++a) busy[a] = pick(0, 2) == 0;
    std::vector<Connection> connections(
        static_cast<std::size_t>(alike ? spread * each : pick(0, 40)));
    for (std::size_t i = 0; i < connections.size(); ++i) {
      auto& c = connections[i];
      const auto a =
          static_cast<std::size_t>(alike ? static_cast<int>(i) / each : pick(0, spread - 1));
      c.Address = addresses[a];
      c.Own = c.Address == "127.0.0.1";
      c.What = busy[a] ? Task::Body : static_cast<Task>(pick(0, static_cast<int>(Task::Lingering)));
      // Times on a coarse grid around the thresholds, so that ties and edges come up.
      c.Began = Now - milliseconds(50 * pick(0, 60));
      c.Until = Now + milliseconds(50 * (busy[a] ? pick(1, 20) : pick(-40, 20)));
    }
    const auto count = static_cast<std::size_t>(pick(0, 24));
    const ShedChoice::Bound bound{static_cast<std::size_t>(pick(0, 60)),
                                  static_cast<std::size_t>(pick(0, 10)),
                                  static_cast<std::size_t>(pick(0, 30))};
    const auto chosen = ShedChoice::Choose(connections, Now, count, bound);
    ASSERT_TRUE(FollowsTheRule(connections, count, bound, chosen,
                               [&](std::size_t i) { return IdlesNow(connections[i], Now); }))
        << "run " << run;
  }
}

// ---- Transfers that truly progress or idle, weighed through their meters

/// A client's transfer as its session's meter weighs it, and whether it truly idles at Now.
struct Transfer {
  Connection Weighed;
  bool Idles = false;
};

/// A transfer of one of these kinds, each clear of the edges by 0.3 s at least, so that any sound
/// measure of a rate over the window agrees on it: a head or a body within its grace; one past
/// it whose bytes come steadily at 4 to 40 times the minimum rate, or trickle at under half of it
/// (begun long enough ago for any credit to be spent), or came steadily and stopped; an answer
/// within its grace, one its client acknowledges steadily, or one of which its client's system
/// took a first burst and then nothing, its strand looking a second apart at most; a kept
/// connection waiting for its next request.
Transfer Simulate(std::mt19937& random, std::string_view address) {
  const auto pick = [&](int low, int high) {
    return std::uniform_int_distribution<int>(low, high)(random);
  };
  const auto ms = [](int count) { return Clock::Duration(milliseconds(count)).count(); };
  using Ticks = Progress::Ticks;
  constexpr std::size_t Rate = 240;
  constexpr int WindowMs = static_cast<int>(milliseconds(Progress::Window).count());
  constexpr int MarginMs = 300;
  const Ticks now = Now.count();
  Transfer transfer;
  transfer.Weighed.Address = address;
  const int kind = pick(0, 8);
  if (kind <= 4) {
    // Within its grace, a body: a head's grace is shorter than the margin.
    const bool body = kind == 0 || pick(0, 1) == 1;
    const int graceMs = body ? 5000 : 100;
    // Steady at 4 to 40 times the rate, or trickling at under half of it.
    const bool steady = kind != 2;
    const int everyMs = steady ? pick(20, 300) : pick(50, 1000);
    const std::size_t bytes =
        steady ? static_cast<std::size_t>(pick(4, 40)) * Rate * static_cast<std::size_t>(everyMs) /
                         1000 +
                     1
               : static_cast<std::size_t>(pick(0, 120)) * static_cast<std::size_t>(everyMs) / 1000;
    int beganMsAgo = 0;
    int stopMsAgo = 0;
    if (kind == 0) {
      beganMsAgo = pick(0, graceMs - MarginMs);
      transfer.Idles = false;
    } else if (kind == 1) {
      beganMsAgo = pick(graceMs + MarginMs, 20000);
      transfer.Idles = false;
    } else if (kind == 2) {
      beganMsAgo = pick(graceMs + 2 * WindowMs + MarginMs, 30000);
      transfer.Idles = true;
    } else {
      // Steady for a window past its grace at least, then stopped: it still progresses while
      // what came within the window keeps up the rate, and idles a window after its last bytes.
      beganMsAgo = pick(graceMs + WindowMs + 2 * MarginMs + WindowMs, 30000);
      const bool idles = kind == 4;
      stopMsAgo = idles ? pick(WindowMs + MarginMs, beganMsAgo - graceMs - WindowMs)
                        : pick(0, WindowMs * 3 / 4 - MarginMs);
      transfer.Idles = idles;
    }
    const Ticks began = now - ms(beganMsAgo);
    Progress progress(Rate);
    progress.Begin(began, milliseconds(graceMs));
    for (Ticks at = began + ms(everyMs); at <= now - ms(stopMsAgo); at += ms(everyMs)) {
      if (bytes > 0) progress.Moved(bytes, at);
    }
    transfer.Weighed.What = body ? Task::Body : Task::Head;
    // A head's grace is in its meter: the choice's own is long over for it.
    transfer.Weighed.Began = body ? Clock::Duration(began) : Now - std::chrono::seconds(9);
    transfer.Weighed.Until = Clock::Duration(progress.Until());
    return transfer;
  }
  if (kind <= 7) {
    const int lookMs = pick(200, 1000);
    const bool steady = kind == 5;
    const int handedMsAgo = kind == 7 && pick(0, 1) == 0
                                ? pick(0, WindowMs - MarginMs)
                                : pick(lookMs + WindowMs + MarginMs, 20000);
    const Ticks handed = now - ms(handedMsAgo);
    AnswerProgress answer(Rate);
    answer.Begin(handed);
    const std::uint64_t written = std::uint64_t{1} << 30;
    std::uint64_t acknowledged = 0;
    answer.Look(written, written, handed);
    for (Ticks at = handed + ms(lookMs); at <= now; at += ms(lookMs)) {
      acknowledged = steady ? acknowledged + static_cast<std::uint64_t>(pick(4, 40)) * Rate *
                                                 static_cast<std::uint64_t>(lookMs) / 1000
                            : 4096;
      answer.Look(written, written - acknowledged, at);
    }
    transfer.Idles = !steady && handedMsAgo > WindowMs;
    transfer.Weighed.What = Task::Answer;
    transfer.Weighed.Began = Clock::Duration(handed);
    transfer.Weighed.Until = Clock::Duration(answer.Until());
    return transfer;
  }
  transfer.Weighed.What = Task::NextHead;
  transfer.Weighed.Began = Now - milliseconds(pick(0, 9000));
  transfer.Weighed.Until = transfer.Weighed.Began;
  transfer.Idles = true;
  return transfer;
}

TEST(ShedChoice, NeverTakesATransferThatProgressesFromAnAddressWithinItsShareAndTakesWhatIdles) {
  const unsigned seed = test::TestSeed("ShedChoiceTransfers");
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::vector<std::string> addresses;
  for (int i = 1; i <= 12; ++i) addresses.push_back("fd00::" + std::to_string(i));
  const auto pick = [&](int low, int high) {
    return std::uniform_int_distribution<int>(low, high)(random);
  };
  for (int run = 0; run < 2000; ++run) {
    // Mostly addresses alike, holding one or two each, as a host of many addresses makes them;
    // now and then one of them holding more.
    std::vector<Transfer> transfers;
    const int spread = pick(2, static_cast<int>(addresses.size()));
    const int count = pick(1, 30);
    for (int i = 0; i < count; ++i) {
      const auto& address =
          addresses[static_cast<std::size_t>(pick(0, 4) == 0 ? 0 : pick(0, spread - 1))];
      transfers.push_back(Simulate(random, address));
    }
    std::vector<Connection> connections;
    for (const auto& transfer : transfers) connections.push_back(transfer.Weighed);
    const auto asked = static_cast<std::size_t>(pick(1, 16));
    const ShedChoice::Bound bound{connections.size(), 0, static_cast<std::size_t>(pick(1, 16))};
    const auto chosen = ShedChoice::Choose(connections, Now, asked, bound);
    ASSERT_TRUE(FollowsTheRule(connections, asked, bound, chosen,
                               [&](std::size_t i) { return transfers[i].Idles; }))
        << "run " << run;
  }
}

}  // namespace
}  // namespace aislewing::host::detail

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

#include "host/HttpServer.hpp"
#include "host/detail/Progress.hpp"
#include "host/detail/SessionPhase.hpp"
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

/// `count` connections of `address` doing `what`, each begun 9 s ago, whose transfers progress for
/// `untilMs` more, one more millisecond each (or, at or below zero, have idled for -`untilMs`).
std::vector<Connection> Several(std::string_view address, int count, Task what, int untilMs) {
  std::vector<Connection> several;
  for (int i = 0; i < count; ++i) several.push_back(Of(address, what, 9000, untilMs + i));
  return several;
}

std::vector<Connection> Joined(std::initializer_list<std::vector<Connection>> parts) {
  std::vector<Connection> joined;
  for (const auto& part : parts) joined.insert(joined.end(), part.begin(), part.end());
  return joined;
}

/// `addresses` addresses of the local network ("fd00::1" …) holding `each` idle kept connections
/// apiece, the first idle the longest.
std::vector<Connection> IdleBystanders(std::size_t addresses, int each) {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> named;
    for (int i = 1; i <= 8; ++i) named.push_back("fd00::" + std::to_string(i));
    return named;
  }();
  std::vector<Connection> idle;
  for (std::size_t a = 0; a < addresses; ++a) {
    for (int i = 0; i < each; ++i) {
      idle.push_back(Of(names.at(a), Task::NextHead, 9000, -9000 + static_cast<int>(a) * 10 + i));
    }
  }
  return idle;
}

TEST(ShedChoice,
     WhatIdlesGoesBeforeAnyTransferWhoeverHoldsItAndOnlyAnAddressPastItsShareLosesMore) {
  const std::vector<ChoiceCase> cases = {
      {"addresses alike: only what idles goes, the longest idle first; a transfer that "
       "progresses, a request waiting for its answer, a body held back for room and a request "
       "begun within its grace stay, however many are asked for",
       {Of("a", Task::Body, 9000, 1000), Of("b", Task::NextHead, 300, -300),
        Of("c", Task::Answer, 9000, -2000), Of("d", Task::Body, 9000, 50),
        Of("e", Task::AwaitsAnswer, 9000, -9000), Of("f", Task::Head, 20, -20),
        Of("g", Task::Connected, 50, 50), Of("h", Task::BodyHeldBack, 9000, -9000)},
       8,
       {2, 1}},
      {"a head or a silent new connection idles once its grace is over and its bytes no longer "
       "buy it time; exactly at the end of either it idles",
       {Of("a", Task::Head, 100, 0), Of("b", Task::Head, 99, -99), Of("c", Task::Head, 5000, 300),
        Of("d", Task::Connected, 100, 0), Of("e", Task::Connected, 60, 40),
        Of("f", Task::Body, 9000, 0)},
       6,
       {0, 3, 5}},
      {"a silent new connection whose handshake ended late is fresh until its longer grace ends",
       {Of("a", Task::Connected, 500, 600), Of("b", Task::Connected, 500, -400)},
       2,
       {1}},
      {"a request unread past its grace is the server's delay, never its client's idling",
       {Of("a", Task::Unread, 300, -200), Of("b", Task::NextHead, 100, -100)},
       2,
       {1}},
      {"what idles goes first, the address past its share first; then that address gives what "
       "progresses least, then requests that wait, down to its share, and keeps the rest",
       {Of("a", Task::Body, 9000, 900), Of("a", Task::Head, 20, -20),
        Of("a", Task::NextHead, 100, -100), Of("a", Task::AwaitsAnswer, 5000, -5000),
        Of("a", Task::Answer, 9000, 200), Of("a", Task::Body, 9000, -3000),
        Of("a", Task::Unread, 500, -400), Of("z", Task::NextHead, 9000, -9000)},
       8,
       {5, 2, 7, 6, 4, 0, 3}},
      {"the idle connections of addresses within their share go before a transfer of one past it",
       {Of("a", Task::Body, 9000, 500), Of("a", Task::Body, 9000, 600),
        Of("a", Task::Body, 9000, 700), Of("b", Task::NextHead, 9000, -9000),
        Of("c", Task::NextHead, 9000, -8000), Of("d", Task::NextHead, 9000, -7000)},
       6,
       {3, 4, 5, 0, 1}},
      {"while a connection waits, the share counts it as a newcomer's holding one: an address "
       "holding all the rest is past it and gives what progresses, down to its share",
       {Of("a", Task::Body, 9000, 500), Of("a", Task::Body, 9000, 600),
        Of("a", Task::Body, 9000, 700)},
       6,
       {0, 1}},
      {"with none waiting (this PC's door took a connection past the room), an address holding "
       "all keeps what progresses",
       {Of("a", Task::Body, 9000, 500), Of("a", Task::Body, 9000, 600),
        Of("a", Task::Body, 9000, 700)},
       6,
       {},
       {0, 0, 0}},
      {"the bound needing six: the lingering go, then the idle of the address past its share, "
       "down to its share, then the rest of what idles; the one holding most with nothing that "
       "may go is no one's stop",
       {Of("a", Task::Lingering, 9000, -900), Of("a", Task::Lingering, 9000, -800),
        Of("a", Task::Lingering, 9000, -700), Of("a", Task::NextHead, 9000, -9000),
        Of("b", Task::NextHead, 9000, -600), Of("b", Task::NextHead, 9000, -500),
        Of("b", Task::NextHead, 9000, -400), Of("b", Task::NextHead, 9000, -300),
        Of("x", Task::HandlerRuns, 10, -10), Of("x", Task::HandlerRuns, 10, -10),
        Of("x", Task::HandlerRuns, 10, -10), Of("x", Task::HandlerRuns, 10, -10)},
       6,
       {0, 1, 2, 4, 5, 3}},
      {"new connections unread within their grace and running handlers stay however many are "
       "asked for; another address's idle connection goes, this PC's does not",
       {Of("a", Task::Unread, 0, 100), Of("a", Task::Unread, 50, 50),
        Of("a", Task::HandlerRuns, 10, -10), Of("b", Task::NextHead, 9000, -5000),
        Own(Of("127.0.0.1", Task::NextHead, 9000, -5000))},
       3,
       {3}},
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
      {"room 7: four uploads of A, two idle of B, an upload of C, three waiting: B's idle go, "
       "then A's upload that progresses least; C keeps its own",
       Joined({Several("A", 4, Task::Body, 500), Several("B", 2, Task::NextHead, -9000),
               Several("C", 1, Task::Body, 100)}),
       256,
       {4, 5, 0},
       {7, 0, 3}},
      {"room 0: two uploads of A, an idle connection of B, one waiting: B's goes, then A's upload "
       "that progresses least, down to A's share",
       Joined({Several("A", 2, Task::Body, 500), Several("B", 1, Task::NextHead, -9000)}),
       256,
       {2, 0},
       {0, 0, 1}},
      {"a browser's six downloads beside addresses holding one idle kept connection each, the "
       "bound full and one waiting: the longest idle goes, every download stays",
       Joined({Several("F", 6, Task::Answer, 200), IdleBystanders(8, 1)}),
       256,
       {6},
       {14, 0, 1}},
      {"the same beside addresses holding two idle each, three waiting: the longest idle go",
       Joined({Several("F", 6, Task::Answer, 200), IdleBystanders(8, 2)}),
       256,
       {6, 7, 8},
       {22, 0, 3}},
      {"the same beside one address holding eight idle: that address's idle go",
       Joined({Several("F", 6, Task::Answer, 200), IdleBystanders(1, 8)}),
       256,
       {6, 7, 8},
       {14, 0, 3}},
      {"the same beside addresses each keeping a transfer up (as a host of many addresses can): "
       "nothing idles, and the browser, past its share, gives its download that progresses least",
       Joined({Several("F", 6, Task::Answer, 200), Several("fd00::1", 1, Task::Body, 300),
               Several("fd00::2", 1, Task::Body, 300), Several("fd00::3", 1, Task::Body, 300)}),
       256,
       {0},
       {9, 0, 1}},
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

TEST(ShedChoice, SaysWhatWasChosenForIdlingAndWhatFromAnAddressPastItsShare) {
  const std::vector<Connection> connections = {
      Of("a", Task::NextHead, 9000, -9000), Of("b", Task::Body, 9000, -3000),
      Of("b", Task::Body, 9000, 500), Of("b", Task::Body, 9000, 600)};
  // b's idle body goes first, b past its share; then a's idle one; then b's upload that
  // progresses least, b still past its share; its last upload stays.
  EXPECT_EQ(ShedChoice::Choose(connections, Now, 4, Ample),
            (std::vector<ShedChoice::Chosen>{{1, true, true}, {0, true, false}, {2, false, true}}));
  EXPECT_TRUE(ShedChoice::MayGo(Of("a", Task::NextHead, 9000, -9000), Now, true));
  EXPECT_FALSE(ShedChoice::MayGo(Of("a", Task::Head, 20, -20), Now, true));
  EXPECT_FALSE(ShedChoice::MayGo(Of("a", Task::Body, 9000, 100), Now, true));
  EXPECT_TRUE(ShedChoice::MayGo(Of("a", Task::Body, 9000, 100), Now, false));
  EXPECT_FALSE(ShedChoice::MayGo(Of("a", Task::BodyHeldBack, 9000, -9000), Now, true));
  EXPECT_TRUE(ShedChoice::MayGo(Of("a", Task::BodyHeldBack, 9000, -9000), Now, false));
  EXPECT_FALSE(ShedChoice::MayGo(Of("a", Task::HandlerRuns, 9000, -9000), Now, false));
}

TEST(ShedChoice, ANewConnectionWhoseHandshakeEndedLateWaitsForItsClientsRequestToComeAgain) {
  // SYN-ACKs sent again before the accept, the first head's time-out, and how long the
  // connection may stay silent: about when its client sends its lost request again, its time-outs
  // doubling from a second, and never up to the time-out, which closes it first.
  using std::chrono::seconds;
  const Clock::Duration headTimeout = HttpServerOptions().HeaderTimeout;
  const std::tuple<std::uint32_t, Clock::Duration, Clock::Duration> cases[] = {
      {0, headTimeout, ShedChoice::HeadGrace},
      {1, headTimeout, ShedChoice::HeadGrace + seconds(1)},
      {2, headTimeout, ShedChoice::HeadGrace + seconds(3)},
      {4, headTimeout, ShedChoice::HeadGrace + seconds(15)},
      {5, headTimeout, ShedChoice::HeadGrace + seconds(15)},
      {40, headTimeout, ShedChoice::HeadGrace + seconds(15)},
      {40, seconds(60), ShedChoice::HeadGrace + seconds(31)},
      {4, ShedChoice::HeadGrace + seconds(15), ShedChoice::HeadGrace + seconds(7)},
      {2, seconds(2), ShedChoice::HeadGrace + seconds(1)},
      {3, milliseconds(50), ShedChoice::HeadGrace},
  };
  for (const auto& [resent, timeout, grace] : cases) {
    EXPECT_EQ(FirstHeadGrace(resent, timeout), grace)
        << resent << " resent, time-out " << timeout.count();
  }
}

TEST(Progress, ATransferProgressesWhileItKeepsUpTheRateOverTheLastWindowWhateverCameBefore) {
  const auto at = [](int ms) { return Clock::Duration(milliseconds(ms)).count(); };
  // 240 bytes a second, a window of 1 s. Times in milliseconds.
  struct Step {
    int AtMs;
    std::size_t Bytes;
  };
  /// `Bytes` every `EveryMs` from `FromMs` to `ToMs` (both included).
  struct Steady {
    int FromMs = 0;
    int ToMs = -1;
    int EveryMs = 1;
    std::size_t Bytes = 0;
  };
  struct Case {
    const char* Name;
    int GraceMs;
    std::vector<Step> Steps;
    int JudgedMs;
    bool Progresses;
    std::vector<Steady> Runs = {};
  };
  const std::vector<Case> cases = {
      {"within its grace, whatever came", 5000, {}, 4900, true},
      {"its grace over, nothing came", 5000, {}, 5000, false},
      {"1 kB every 0.3 s keeps up",
       100,
       {{300, 1000},
        {600, 1000},
        {900, 1000},
        {1200, 1000},
        {1500, 1000},
        {1800, 1000},
        {2100, 1000}},
       2200,
       true},
      {"a byte every 50 ms is no progress, however recent the last",
       100,
       {{50, 1}, {100, 1}, {150, 1}, {200, 1}, {250, 1}, {300, 1}, {350, 1}, {400, 1}},
       410,
       false},
      {"a burst, then nothing: it progresses for a window after the burst",
       100,
       {{200, 100000}},
       1150,
       true},
      {"a burst, then nothing: past the window", 100, {{200, 100000}}, 1250, false},
      {"after a long idle, a window's bytes and a little make it progress again",
       100,
       {{60000, 250}},
       60010,
       true},
      {"after a long idle, less than a window's bytes do not", 100, {{60000, 230}}, 60010, false},
      {"bytes never shorten a grace", 5000, {{500, 100000}}, 4900, true},
      {"younger than a window, it is judged on what it sent since it began",
       100,
       {{233, 224}},
       464,
       true},
      {"younger than a window and below the rate since it began, it idles",
       100,
       {{233, 50}},
       464,
       false},
      {"after a stall, 240 B/s kept up for a window progresses",
       100,
       {},
       31010,
       true,
       {{30050, 31000, 50, 12}}},
      {"after a stall, 240 B/s not yet kept up for a window does not",
       100,
       {},
       30910,
       false,
       {{30050, 30900, 50, 12}}},
      {"after a stall, 250 B/s kept up for a window progresses",
       100,
       {},
       31010,
       true,
       {{30100, 31000, 100, 25}}},
      {"after a stall, 480 B/s progresses once the window holds a window's bytes",
       100,
       {},
       30510,
       true,
       {{30050, 30500, 50, 24}}},
      {"a trickle at 120 B/s for a minute, then 300 B/s for a window, progresses",
       100,
       {},
       61010,
       true,
       {{100, 60000, 100, 12}, {60100, 61000, 100, 30}}},
      {"230 B/s never progresses, however long it keeps up",
       100,
       {},
       35000,
       false,
       {{30100, 35000, 100, 23}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Progress progress(240);
    progress.Begin(0, milliseconds(c.GraceMs));
    for (const auto& step : c.Steps) progress.Moved(step.Bytes, at(step.AtMs));
    for (const auto& run : c.Runs) {
      for (int ms = run.FromMs; ms <= run.ToMs; ms += run.EveryMs)
        progress.Moved(run.Bytes, at(ms));
    }
    EXPECT_EQ(progress.Until() > at(c.JudgedMs), c.Progresses);
  }
}

// ---- The rule's properties, checked on the choice it is given, against random lists

/// Whether a connection goes by itself soon: a new connection's request unread within its grace,
/// a handler that runs or has run. It is never chosen and counts only toward its address.
bool PassedOver(const Connection& c, Clock::Duration now) {
  return c.What == Task::HandlerRuns ||
         (c.What == Task::Unread && now - c.Began < ShedChoice::HeadGrace);
}

/// Whether a connection idles by what it says of itself: lingering after an answer all
/// acknowledged, a new connection silent past its grace, a first head past its grace whose bytes
/// no longer buy it time, a kept connection whose next head (if any) does not keep the rate, a
/// body or an answer whose transfer stopped progressing. A body held back for room waits on the
/// server, as a request waiting for its answer does.
bool IdlesNow(const Connection& c, Clock::Duration now) {
  const bool pastGrace = now - c.Began >= ShedChoice::HeadGrace;
  switch (c.What) {
    case Task::Lingering:
      return true;
    case Task::Connected:
      return pastGrace && c.Until <= now;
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

/// Where a connection that does not idle stands in its address's order: what progresses
/// (the least first), then requests that wait (the oldest first), then those within their grace
/// (the oldest first).
std::pair<int, Clock::Duration> BusyPlace(const Connection& c) {
  // A silent new connection is fresh for as long as its grace (its Until), a first head for
  // HeadGrace from its first bytes.
  const bool inGrace = Now - c.Began < ShedChoice::HeadGrace;
  const bool fresh = (c.What == Task::Connected && (inGrace || c.Until > Now)) ||
                     (c.What == Task::Head && inGrace);
  if (fresh) return {2, c.Began};
  if (c.What == Task::AwaitsAnswer || c.What == Task::BodyHeldBack) return {1, c.Began};
  return {0, c.Until};
}

/// What the local network's addresses hold as connections go, and whether one holds more than
/// an equal share of it (a connection waiting to be accepted counted as a newcomer's holding one).
class Holdings {
 public:
  Holdings(const std::vector<Connection>& connections, bool newcomer)
      : newcomer_(newcomer ? 1 : 0) {
    for (const auto& c : connections) {
      if (!c.Own) ++held_[c.Address];
    }
  }
  void Take(const Connection& c) {
    if (!c.Own) --held_[c.Address];
  }
  void GiveBack(const Connection& c) {
    if (!c.Own) ++held_[c.Address];
  }
  int Held(std::string_view address) const {
    const auto at = held_.find(address);
    return at == held_.end() ? 0 : at->second;
  }
  bool Past(std::string_view address) const {
    int total = 0;
    int addresses = 0;
    for (const auto& [name, number] : held_) {
      total += number;
      addresses += number > 0 ? 1 : 0;
    }
    return Held(address) * (addresses + newcomer_) > total + newcomer_;
  }

 private:
  const int newcomer_;
  std::map<std::string_view, int> held_;
};

/// Checks one choice against the rule's properties, with `idles` saying whether a connection
/// idles (what it says of itself, or, where a test knows better, what its transfer truly does):
/// (1) nothing that does not idle goes while a connection that may go and idles stays;
/// (2) nothing but what idles goes from an address within its share (of what is left, with the
///     connection given back);
/// (3) no more than asked nor than the bound needs, nothing twice, nothing passed over, none of
///     this PC's while the local network holds any;
/// (4) a choice that stopped short could have taken no other connection without breaking these;
/// and, in the order given, what goes first: the local network's lingering, the longest first;
/// then what idles of an address past its share (the holder of most first), else the longest
/// idle; then what does not idle, the holder of most first, its least progressing first.
testing::AssertionResult FollowsTheRule(const std::vector<Connection>& connections,
                                        std::size_t count, const ShedChoice::Bound& bound,
                                        const std::vector<ShedChoice::Chosen>& chosen,
                                        const std::function<bool(std::size_t)>& idles) {
  const auto fail = [] { return testing::AssertionFailure(); };
  const std::size_t most = std::min(count, bound.Needed(connections.size()));
  if (chosen.size() > most) {
    return fail() << "chose " << chosen.size() << ", more than " << most << " (asked " << count
                  << ", the bound needing " << bound.Needed(connections.size()) << ")";
  }
  const bool lanListed =
      std::any_of(connections.begin(), connections.end(), [](const auto& c) { return !c.Own; });
  const auto idle = [&](std::size_t i) { return !PassedOver(connections[i], Now) && idles(i); };
  const auto lingering = [&](std::size_t i) {
    return !connections[i].Own && connections[i].What == Task::Lingering && idle(i);
  };
  // Whether connection `i` may be taken at all: not passed over, not this PC's while the local
  // network holds any.
  const auto eligible = [&](std::size_t i) {
    return !PassedOver(connections[i], Now) && !(connections[i].Own && lanListed);
  };

  // The order, replayed as given.
  std::vector<bool> gone(connections.size(), false);
  Holdings holdings(connections, bound.Waiting > 0);
  for (const auto& pick : chosen) {
    const std::size_t p = pick.Index;
    if (p >= connections.size()) return fail() << "index " << p << " out of the list";
    const auto& c = connections[p];
    if (gone[p]) return fail() << c << " chosen twice";
    if (!eligible(p)) return fail() << c << " may not go at all";
    if (pick.IdleOnly != IdlesNow(c, Now)) {
      return fail() << c << " chosen with IdleOnly " << pick.IdleOnly;
    }
    const bool past = !c.Own && holdings.Past(c.Address);
    if (pick.PastShare != past) return fail() << c << " chosen with PastShare " << pick.PastShare;
    if (!c.Own && !idle(p) && !past) {
      return fail() << c << " does not idle, and its address is within its share";
    }
    for (std::size_t i = 0; i < connections.size(); ++i) {
      if (gone[i] || i == p || !eligible(i) || connections[i].Own != c.Own) continue;
      const auto& other = connections[i];
      const auto before = [&] { return fail() << other << " should have gone before " << c; };
      if (lingering(i) && (!lingering(p) || other.Until < c.Until)) return before();
      if (lingering(p)) continue;
      if (idle(i) && !idle(p)) return before();
      if (!idle(p)) {
        // Neither idles: the holder of most past its share gives first, within an address what
        // progresses least first (this PC's connections, outside the shares, by the latter,
        // across both its addresses).
        if (!c.Own && holdings.Past(other.Address) &&
            holdings.Held(other.Address) > holdings.Held(c.Address)) {
          return before();
        }
        if ((c.Own || other.Address == c.Address) && BusyPlace(other) < BusyPlace(c)) {
          return before();
        }
        continue;
      }
      if (!idle(i)) continue;
      // Both idle: an address past its share first, the holder of most first; else, and within
      // an address, the longest idle first.
      if (!c.Own && holdings.Past(other.Address) &&
          (!past || holdings.Held(other.Address) > holdings.Held(c.Address))) {
        return before();
      }
      if ((c.Own || !past || other.Address == c.Address) && other.Until < c.Until) return before();
    }
    gone[p] = true;
    holdings.Take(c);
  }

  // (1), (2) and (4) on the choice as a whole.
  const auto idleLeft = [&](bool own) {
    for (std::size_t i = 0; i < connections.size(); ++i) {
      if (!gone[i] && eligible(i) && connections[i].Own == own && idle(i)) return true;
    }
    return false;
  };
  for (std::size_t i = 0; i < connections.size(); ++i) {
    if (!gone[i] || idle(i)) continue;
    const auto& c = connections[i];
    if (idleLeft(c.Own)) return fail() << c << " went, and a connection that idles stayed";
    if (c.Own) continue;
    holdings.GiveBack(c);
    const bool past = holdings.Past(c.Address);
    holdings.Take(c);
    if (!past) return fail() << c << " went, and its address is within its share of what is left";
  }
  if (chosen.size() < most) {
    for (std::size_t i = 0; i < connections.size(); ++i) {
      if (gone[i] || !eligible(i)) continue;
      const auto& c = connections[i];
      const bool couldGo = idle(i) || (!idleLeft(c.Own) && (c.Own || holdings.Past(c.Address)));
      if (couldGo) {
        return fail() << "the choice stopped at " << chosen.size() << " of " << most << ", and "
                      << c << " could still go";
      }
    }
  }
  return testing::AssertionSuccess();
}

TEST(ShedChoice, FollowsTheRuleOnRandomListsAndStopsOnlyWhenNothingMayGo) {
  const unsigned seed = test::TestSeed("ShedChoice");
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  // This PC's two addresses first: its connections from both are one client's.
  constexpr std::size_t ThisPcs = 2;
  std::vector<std::string> addresses = {"127.0.0.1", "::1"};
  for (int i = 1; i <= 24; ++i) addresses.push_back("fd00::" + std::to_string(i));
  const auto pick = [&](int low, int high) {
    return std::uniform_int_distribution<int>(low, high)(random);
  };
  const auto anyTask = [&] {
    return static_cast<Task>(pick(0, static_cast<int>(Task::Lingering)));
  };
  for (int run = 0; run < 3000; ++run) {
    // Four kinds of list: connections of a few addresses at random (this PC's alone now and
    // then); addresses holding alike (as a host of many addresses holds one each), some with
    // every connection busy; a host with several transfers beside many addresses holding one or
    // two each; and a few addresses of the local network holding many idle connections alike,
    // their idle times interleaved, so that a holder of most loses some the longest-idle way and
    // must still give first once it is past the share of what is left.
    const int kind = pick(0, 3);
    const int spread = pick(1, kind == 0 ? 6 : static_cast<int>(addresses.size()));
    const int each = pick(1, kind == 1 ? 8 : 2);
    std::vector<bool> busy(addresses.size());
    for (std::size_t a = 0; a < busy.size(); ++a) busy[a] = pick(0, 2) == 0;
    const int browser = pick(2, 7);
    std::vector<Connection> connections;
    const auto add = [&](std::size_t a, Task what) {
      Connection c;
      c.Address = addresses[a];
      c.Own = a < ThisPcs;
      c.What = what;
      // Times on a coarse grid around the thresholds, so that ties and edges come up.
      c.Began = Now - milliseconds(50 * pick(0, 60));
      c.Until = Now + milliseconds(50 * (busy[a] ? pick(1, 20) : pick(-40, 20)));
      connections.push_back(c);
    };
    if (kind == 0) {
      for (int i = pick(0, 40); i > 0; --i) {
        const auto a = static_cast<std::size_t>(pick(0, spread - 1));
        add(a, busy[a] ? Task::Body : anyTask());
      }
    } else if (kind == 3) {
      const int holders = pick(2, 6);
      const int most = pick(2, 8);
      std::vector<std::pair<std::size_t, int>> left;
      for (int h = 0; h < holders; ++h) {
        left.emplace_back(ThisPcs + static_cast<std::size_t>(h), most - pick(0, 1));
      }
      // In random order, so that their idle times interleave; now and then a request waiting
      // for its answer beside them.
      while (!left.empty()) {
        const auto at = static_cast<std::size_t>(pick(0, static_cast<int>(left.size()) - 1));
        add(left[at].first, pick(0, 5) == 0 ? Task::AwaitsAnswer : Task::NextHead);
        connections.back().Until = Now - milliseconds(50 * pick(0, 40));
        if (--left[at].second == 0) left.erase(left.begin() + static_cast<std::ptrdiff_t>(at));
      }
    } else {
      for (int a = kind == 2 ? static_cast<int>(ThisPcs) : 0; a < spread; ++a) {
        const auto at = static_cast<std::size_t>(a);
        for (int i = 0; i < (kind == 2 ? pick(1, each) : each); ++i) {
          add(at,
              busy[at] ? Task::Body : (kind == 2 && pick(0, 3) > 0 ? Task::NextHead : anyTask()));
        }
      }
      if (kind == 2) {
        // The browser: several downloads and uploads, most of them progressing.
        busy[ThisPcs] = pick(0, 3) > 0;
        for (int i = 0; i < browser; ++i) {
          add(ThisPcs, pick(0, 1) == 0 ? Task::Answer : Task::Body);
        }
      }
    }
    // Of the many idle connections alike, up to all may be asked for; and half the time none
    // waits (as when this PC's door took one past the bound), for with a newcomer in the share the
    // holder of most, holding two or more, is always past it and never loses the longest-idle way.
    const int listed = static_cast<int>(connections.size());
    const auto count = static_cast<std::size_t>(kind == 3 ? pick(1, listed) : pick(0, 24));
    const ShedChoice::Bound bound =
        kind == 3 ? ShedChoice::Bound{static_cast<std::size_t>(pick(0, listed)),
                                      static_cast<std::size_t>(pick(0, 2)),
                                      static_cast<std::size_t>(pick(0, 1) == 0 ? 0 : pick(1, 3))}
                  : ShedChoice::Bound{static_cast<std::size_t>(pick(0, 60)),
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

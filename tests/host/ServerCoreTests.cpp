#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "api/IpAddress.hpp"
#include "common/ThisPc.hpp"
#include "host/AdminNetworkGuard.hpp"
#include "host/detail/ServerCore.hpp"
#include "support/CapturedLog.hpp"
#include "support/LoopbackClient.hpp"
#include "support/ManualClock.hpp"

namespace aislewing::host::detail {
namespace {

using namespace std::chrono_literals;

TEST(ServerCore, ThisPcIsItsTwoLoopbackAddressesAloneAsEveryPartAsksIt) {
  struct Case {
    const char* Address;
    bool ThisPc;
  };
  const Case cases[] = {
      {"127.0.0.1", true},  {"::1", true},        {"::ffff:127.0.0.1", true},
      {"127.0.0.2", false}, {"127.1.0.1", false}, {"::ffff:127.0.0.2", false},
      {"::2", false},       {"10.0.0.1", false},  {"fe80::1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Address);
    const auto address = api::IpAddress::Parse(c.Address);
    ASSERT_TRUE(address);
    EXPECT_EQ(FromThisPc(address), c.ThisPc);
    // The log's budgets ask it of the address as limits are shared out.
    EXPECT_EQ(IsThisPc(api::ClientKey(*address)), c.ThisPc);
  }
  EXPECT_FALSE(FromThisPc(std::nullopt));
  EXPECT_FALSE(IsThisPc(""));
}

/// A manual clock whose reading, once armed, holds the first reader until a second reads it too
/// or the test lets it go. A shed reads the server's clock once, when it weighs what it listed:
/// after counting what is held and before marking what it chose, so two sheds held there have
/// both counted before either has marked.
class MeetingClock final : public Clock {
 public:
  DateTimeOffset UtcNow() const override { return time_.UtcNow(); }
  Duration Monotonic() const override {
    std::unique_lock lock(mutex_);
    if (armed_ && ++readers_ == 1) {
      changed_.notify_all();
      // A guard against a hang, not a wait: the test lets the reader go at once otherwise.
      changed_.wait_for(lock, 10s, [this] { return readers_ > 1 || !armed_; });
    } else {
      changed_.notify_all();
    }
    return time_.Monotonic();
  }
  bool SleepUntil(Duration deadline, std::stop_token stop) override {
    return time_.SleepUntil(deadline, std::move(stop));
  }

  void Advance(Duration span) { time_.Advance(span); }
  void Arm() {
    std::lock_guard lock(mutex_);
    armed_ = true;
    readers_ = 0;
  }
  /// Waits until a reader is held (false when none came within the guard).
  bool WaitForReader() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [this] { return readers_ > 0; });
  }
  /// Lets the reader held go, and every later one pass.
  void Disarm() {
    std::lock_guard lock(mutex_);
    armed_ = false;
    changed_.notify_all();
  }

 private:
  aislewing::test::ManualClock time_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool armed_ = false;
  mutable int readers_ = 0;
};

/// A server core that is never started, whose I/O context the test runs, serving connections
/// from the addresses the test names, its log kept.
class DrivenCore {
 public:
  DrivenCore() {
    acceptor_.open(tcp::v4());
    acceptor_.bind({net::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
  }
  ~DrivenCore() {
    clock_.Disarm();
    Settle();
  }

  /// A connection from `from`, accepted and served as a door does; its client, silent unless the
  /// test writes. With `sendBufferBytes`, the server's side buffers about that much for it.
  aislewing::test::RawConnection& Connect(std::string_view from, int sendBufferBytes = 0) {
    clients_.push_back(std::make_unique<aislewing::test::RawConnection>(
        acceptor_.local_endpoint().port(), aislewing::test::LocalAddress{from}));
    tcp::socket socket(net::make_strand(core_->Context()));
    acceptor_.accept(socket);
    if (sendBufferBytes > 0) socket.set_option(net::socket_base::send_buffer_size(sendBufferBytes));
    core_->Serve(std::move(socket));
    return *clients_.back();
  }
  /// Runs what is ready, and what it leads to, until nothing more comes for a while.
  void Settle() {
    auto& io = core_->Context();
    for (int quiet = 0; quiet < 10;) {
      io.restart();
      quiet = io.run_for(5ms) == 0 ? quiet + 1 : 0;
    }
  }

  /// Settles until `done` holds, checked after each settling (false when it does not within 30
  /// s, a guard against a hang).
  template <typename Done>
  bool SettleUntil(Done done) {
    const auto guard = std::chrono::steady_clock::now() + 30s;
    do {
      Settle();
      if (done()) return true;
    } while (std::chrono::steady_clock::now() < guard);
    return false;
  }

  ServerCore& Core() { return *core_; }
  MeetingClock& Time() { return clock_; }
  const aislewing::test::CapturedLog& Log() const { return log_; }

 private:
  std::unique_ptr<ServerCore> MakeCore() {
    // An answer far larger than what the systems buffer for a client that does not read it.
    routes_.MapGet("/api/file", {}, [](const api::BoundRequest&) {
      return api::Result::FileBytes(std::string(std::size_t{1} << 20, 'f'), "text/plain");
    });
    HttpServerOptions options;
    options.WorkerThreads = 1;
    options.Time = &clock_;
    return std::make_unique<ServerCore>(
        std::make_shared<RequestPipeline>(routes_, AdminNetworkGuard("pc"), std::nullopt,
                                          std::nullopt),
        options, log_.MakeLogger("DrivenCore"));
  }

  aislewing::test::CapturedLog log_;
  MeetingClock clock_;
  api::RouteTable routes_;
  std::unique_ptr<ServerCore> core_ = MakeCore();
  tcp::acceptor acceptor_{core_->Context()};
  std::vector<std::unique_ptr<aislewing::test::RawConnection>> clients_;
};

TEST(ServerCore, BothDoorsSheddingAtOnceCloseNoMoreThanTheBoundNeeds) {
  // Room for six: three hosts of the local network hold two silent connections each, past their
  // grace, the first host's first idle the longest; this PC's door took a seventh past the bound.
  DrivenCore server;
  constexpr std::size_t Room = 6;
  server.Core().BoundConnectionsForTest(Room);
  for (const auto* from : {"127.0.0.2", "127.0.0.3", "127.0.0.3", "127.0.0.4", "127.0.0.4",
                           "127.0.0.2", "127.0.0.1"}) {
    server.Connect(from);
    server.Time().Advance(10ms);
  }
  server.Settle();
  server.Time().Advance(1s);
  ASSERT_EQ(server.Core().Live.Holding(), 7);
  // This PC's door gives back the one it took past the bound, and the local network's, one
  // connection waiting, needs one more: two in all. Counted alike, the two sheds would choose
  // apart (this PC's without a newcomer in the share, the longest idle; the local network's the
  // hosts past their share, the holder of most first) and close three.
  constexpr std::size_t Waiting = 1;
  constexpr std::size_t Needed = 7 + Waiting - Room;
  server.Time().Arm();
  std::size_t forThisPc = 0;
  std::thread thisPcDoor([&] { forThisPc = server.Core().ShedForTest(0, true); });
  ASSERT_TRUE(server.Time().WaitForReader());
  // This PC's shed has counted what is held and weighs what it listed; the local network's door
  // sheds now.
  std::size_t forLan = server.Core().ShedForTest(Waiting, false);
  server.Time().Disarm();
  thisPcDoor.join();
  // The local network's door looks again, as it does after its pause, once this PC's shed is
  // done.
  forLan += server.Core().ShedForTest(Waiting, false);
  EXPECT_EQ(forThisPc, 1U);
  EXPECT_EQ(forThisPc + forLan, Needed);
  server.Settle();
  EXPECT_EQ(server.Core().Live.Holding(), static_cast<int>(7 - Needed));
}

TEST(ServerCore, ThisPcsShedGivesAWebsocketUpOnlyWhenTheBoundOrTheSystemStillNeedsADescriptor) {
  // This PC's door sheds after each connection it took once the bound is full, and when the
  // system refused it a descriptor: a websocket past its address's share gives its descriptor up
  // only where one is still needed and no plain connection of the local network can go instead.
  struct Case {
    const char* Name;
    /// The connections accepted, each silent past its grace; this PC's (127.0.0.1) are never
    /// given for this PC.
    std::vector<std::string_view> From;
    std::size_t Room;
    /// Sheds of this PC's door before the one looked at, each choosing one, their closes not run.
    int ShedsBefore;
    bool SystemShort;
    std::size_t Chosen;
    bool GivesUpAWebsocket;
  };
  const std::vector<std::string_view> lanAndMine{"127.0.0.2", "127.0.0.1", "127.0.0.1"};
  const std::vector<std::string_view> mineOnly{"127.0.0.1", "127.0.0.1", "127.0.0.1"};
  const Case cases[] = {
      {"this PC's connection brought what is held to the bound", lanAndMine, 3, 0, false, 0, false},
      {"past the bound by two, the one plain connection goes", lanAndMine, 1, 0, false, 1, false},
      {"past the bound by a connection already going", lanAndMine, 2, 1, false, 0, false},
      {"past the bound, no plain connection to give", mineOnly, 2, 0, false, 0, true},
      {"the system refused a descriptor, within the bound", mineOnly, 4, 0, true, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    DrivenCore server;
    server.Core().BoundConnectionsForTest(c.Room);
    for (const auto from : c.From) server.Connect(from);
    server.Settle();
    server.Time().Advance(1s);
    // One address holds three of four seat slots, past its share.
    server.Core().BoundWebSocketsForTest(4);
    for (int seat = 0; seat < 3; ++seat) {
      ASSERT_TRUE(server.Core().TakeSeat("127.0.0.9", false,
                                         [](SeatId) { return std::weak_ptr<BeastWebSocket>(); }));
    }
    for (int shed = 0; shed < c.ShedsBefore; ++shed) {
      ASSERT_EQ(server.Core().ShedForTest(0, true), 1U);
    }
    EXPECT_EQ(server.Core().ShedForTest(c.SystemShort ? 1 : 0, true, c.SystemShort), c.Chosen);
    EXPECT_EQ(server.Log().Contains("Descriptors are short: a websocket of 127.0.0.9"),
              c.GivesUpAWebsocket);
  }
}

/// Room for five: this PC holds three plain connections, silent past their grace, and one host
/// three websockets of four seat slots, past its share; six held. This PC's shed has no plain
/// connection to give for it: a websocket goes for the one past the bound, and is on its way out
/// (its close runs on its own strand later). The websockets' seats.
std::vector<SeatId> GiveUpAWebsocketForThisPc(DrivenCore& server) {
  server.Core().BoundConnectionsForTest(5);
  for (int i = 0; i < 3; ++i) server.Connect("127.0.0.1");
  server.Settle();
  server.Time().Advance(1s);
  server.Core().BoundWebSocketsForTest(4);
  std::vector<SeatId> seats;
  for (int seat = 0; seat < 3; ++seat) {
    const auto id = server.Core().TakeSeat("127.0.0.9", false, [&](SeatId) {
      // Each holds its descriptor as a websocket does, until it is gone (WebSocketGone).
      server.Core().Live.Enter();
      return std::weak_ptr<BeastWebSocket>();
    });
    EXPECT_TRUE(id);
    if (id) seats.push_back(*id);
  }
  EXPECT_EQ(server.Core().Live.Holding(), 6);
  EXPECT_EQ(server.Core().ShedForTest(0, true), 0U);
  EXPECT_TRUE(server.Log().Contains("Descriptors are short: a websocket of 127.0.0.9"));
  return seats;
}

TEST(ServerCore, AWebsocketGivenUpForThisPcCountsAsGoingForTheLocalNetworksShed) {
  DrivenCore server;
  const auto seats = GiveUpAWebsocketForThisPc(server);
  ASSERT_EQ(seats.size(), 3U);
  // The local network's door, one connection waiting, meets it before it is gone: it needs one
  // closed for its newcomer, not a second for the excess the websocket answers.
  EXPECT_EQ(server.Core().ShedForTest(1, false), 1U);
  server.Settle();
  EXPECT_EQ(server.Core().Live.Holding(), 5);
  // The websockets go; the one given up leaves what was counted as going with it.
  for (const auto id : seats) server.Core().WebSocketGone("127.0.0.9", id);
  EXPECT_EQ(server.Core().Live.Holding(), 2);
  EXPECT_EQ(server.Core().Live.HoldingNotGoing(), 2);
}

TEST(ServerCore, AWebsocketThatGoesWakesTheDoorsWithItsDescriptorAlreadyFree) {
  // A door waiting for room after a websocket was given up for it (Full counts the websocket
  // until it is gone) goes on as the websocket goes, not when its pause runs out: each websocket
  // that goes, given up or not, wakes the doors once, and a door woken then finds the room it
  // left.
  DrivenCore server;
  const auto seats = GiveUpAWebsocketForThisPc(server);
  ASSERT_EQ(seats.size(), 3U);
  server.Settle();
  std::vector<int> heldAtWakes;
  server.Core().RoomWakesForTest([&] { heldAtWakes.push_back(server.Core().Live.Holding()); });
  for (const auto id : seats) server.Core().WebSocketGone("127.0.0.9", id);
  EXPECT_EQ(heldAtWakes, (std::vector<int>{5, 4, 3}));
  EXPECT_EQ(server.Core().Live.HoldingNotGoing(), 3);
  server.Core().RoomWakesForTest(nullptr);
}

TEST(ServerCore, ALocalNetworkShedWhoseLooksAllRunWithinItsAskingChoosesAtOnce) {
  // Room for two: one host's client is sent an answer it does not read, which stays in flight;
  // two other hosts hold a silent connection each, past its grace.
  DrivenCore server;
  server.Core().BoundConnectionsForTest(2);
  auto& reader = server.Connect("127.0.0.2", 4096);
  reader.Write("GET /api/file HTTP/1.1\r\nHost: localhost\r\n\r\n");
  // The answer is in flight once its first bytes have come: its handler runs on a worker thread,
  // which a slow core may not have finished when the connections' work first goes quiet. What the
  // client takes of it is a sliver of what stays unsent.
  ASSERT_TRUE(server.SettleUntil([&, head = std::string()]() mutable {
    head += reader.ReadAtLeast(1, 10ms);
    return head.starts_with("HTTP/1.1 200");
  }));
  server.Connect("127.0.0.3");
  server.Connect("127.0.0.4");
  server.Settle();
  server.Time().Advance(1s);
  // The strands run each look as soon as it is asked, before the asking has ended.
  int rounds = 0;
  server.Core().LooksAskedForTest([&] {
    ++rounds;
    server.Settle();
  });
  // One waiting: two must go, and the round has ended when the asking returns, so they are chosen
  // now, not on a wake that came before the door waited.
  EXPECT_EQ(server.Core().ShedForTest(1, false), 2U);
  EXPECT_EQ(rounds, 1);
  server.Settle();
  EXPECT_EQ(server.Core().Live.Holding(), 1);
}

}  // namespace
}  // namespace aislewing::host::detail

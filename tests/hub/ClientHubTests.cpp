/*
 * Runs a ClientHub against in-memory sockets and checks what each connection is sent, in what
 * order, and which device records the hub keeps. A test opens a connection with or without a
 * hello, delivers message text to its socket, then reads the sent messages, the close frame or the
 * hub's entries. Sends complete within the call unless a test holds them back, so results can be
 * read straight after a delivery. Time and delayed work move when a test advances the clock or
 * runs the scheduler. Several tests address messages by position: a joined seat first gets the
 * snapshot, then its welcome, then a seats list if its list changed.
 */
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <map>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "HubTestSupport.hpp"
#include "hub/PongBody.hpp"
#include "support/CapturingSink.hpp"

namespace aislewing::hub::test {
namespace {

using ClientHubTest = HubFixture;

// Fits a welcome, whose "seat" is an object that holds the label under "seat" again. A null label
// becomes "<null>", so a refused or missing seat compares as plain text.
std::string SeatOf(const Message& welcome) {
  const auto* seat = welcome.Body.AsObject().Find("seat")->AsObject().Find("seat");
  return seat->IsNull() ? "<null>" : seat->AsString();
}

// Keeps the order of the message, so the expected texts also check how the hub sorts the list. Two
// taken seats read "1B/seatback,1C/seatback"; an empty list gives "".
std::string TakenOf(const Message& seats) {
  std::string text;
  for (const auto& item : seats.Body.AsObject().Find("taken")->AsArray()) {
    if (!text.empty()) text += ",";
    text += item.AsObject().Find("seat")->AsString() + "/" +
            item.AsObject().Find("clientType")->AsString();
  }
  return text;
}

// Accepts groups of 8, 4, 4, 4 and 12 lower-case hex digits joined by hyphens. An upper-case digit
// fails.
bool IsConnectionId(const std::string& id) {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    const char c = id[i];
    // The four hyphen positions must hold a hyphen and the others must not, so a misplaced hyphen
    // fails either way.
    if (hyphen ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

TEST_F(ClientHubTest, HelloIsAnsweredWithWelcomeThenSeats) {
  // The label is sent with spaces and in lower case, and no clientType is given; the welcome must
  // show "12A" and the default "seatback".
  auto seat = Join("dev-1", R"("seat":" 12a ","cabinClass":"Business","language":"de")");
  const auto sent = seat->Sent();
  ASSERT_EQ(sent.size(), 3U);
  EXPECT_EQ(sent[0], "snapshot");
  const auto welcome = Decode(sent[1]);
  const auto seats = Decode(sent[2]);
  EXPECT_EQ(welcome.Type, "welcome");
  EXPECT_TRUE(IsConnectionId(welcome.Body.AsObject().Find("clientId")->AsString()));
  EXPECT_EQ(ToJson(welcome.Body.AsObject().Find("seat")->AsObject()),
            R"({"seat":"12A","cabinClass":"Business","clientType":"seatback","language":"de"})");
  EXPECT_TRUE(welcome.Body.AsObject().Find("takenSeat")->IsNull());
  // Nothing else is encoded in between, so the numbers follow each other.
  EXPECT_EQ(seats.Type, "seats");
  EXPECT_EQ(seats.Seq, welcome.Seq + 1);
  // A device's own seat is left out of its list: 12A is held here, yet the list is empty.
  EXPECT_EQ(TakenOf(seats), "");
  EXPECT_EQ(hub->SeatClientCount(), 1);
}

// Labels are trimmed, put in upper case and cut to eight characters, so the ten of "ROW12ABCD9"
// become "ROW12ABC". A label with nothing left after trimming counts as no seat.
TEST_F(ClientHubTest, SeatLabelsAreNormalised) {
  const struct {
    const char* Asked;
    const char* Held;
  } cases[] = {{" 12a ", "12A"}, {"ROW12ABCD9", "ROW12ABC"}, {"", "<null>"}, {"  ", "<null>"}};
  int device = 0;
  for (const auto& c : cases) {
    // A new device id for each case gives each hello a record of its own, so no case inherits the
    // seat of the one before.
    auto seat =
        Join("dev-" + std::to_string(device++), R"("seat":")" + std::string(c.Asked) + "\"");
    EXPECT_EQ(SeatOf(Decode(seat->Sent()[1])), c.Held) << c.Asked;
  }
}

TEST_F(ClientHubTest, TwoDevicesClaimingOneSeat) {
  auto first = Join("dev-a", R"("seat":"12A")");
  auto second = Join("dev-b", R"("seat":"12a")");
  auto portal = Join("dev-p", R"("seat":"12a","clientType":"portal")");

  const auto refused = Decode(second->Sent()[1]);
  EXPECT_EQ(SeatOf(refused), "<null>");
  // The refusal names the normalised label, although dev-b asked for "12a".
  EXPECT_EQ(refused.Body.AsObject().Find("takenSeat")->AsString(), "12A");
  // A portal device and a seat-back device may hold the same label.
  EXPECT_EQ(SeatOf(Decode(portal->Sent()[1])), "12A");
  // The first device sees the portal's claim but neither its own seat nor dev-b, which was refused
  // and holds none.
  EXPECT_EQ(TakenOf(Decode(first->Sent().back())), "12A/portal");
}

TEST_F(ClientHubTest, SeatIsKeptAfterDisconnectUntilTheBridgeWindowReleasesIt) {
  auto holder = Join("dev-a", R"("seat":"14C")");
  holder->Socket->DeliverPeerClose();
  EXPECT_TRUE(holder->Ended);
  // The hub answers the peer's close with a normal closure (1000) and no reason text.
  EXPECT_EQ(holder->Socket->Closed(), (InMemoryWebSocket::CloseFrame{1000, ""}));

  auto other = Join("dev-b", R"("seat":"14C")");
  EXPECT_EQ(SeatOf(Decode(other->Sent()[1])), "<null>");
  const auto entries = hub->Entries();
  ASSERT_EQ(entries.size(), 2U);
  EXPECT_EQ(entries[0].DeviceId, "dev-a");
  EXPECT_FALSE(entries[0].Connected);
  // A disconnected record keeps its device id and seat but loses its connection id.
  EXPECT_EQ(entries[0].ClientId, "");

  // Disconnect works on the record, so it succeeds although the connection ended earlier. The
  // second call below returns false because the record is gone.
  EXPECT_TRUE(hub->Disconnect("dev-a"));
  EXPECT_EQ(TakenOf(Decode(other->Sent().back())), "");
  // A freed seat is not handed to the device that was refused it; that device has to ask again,
  // which it can do on the same connection.
  other->Socket->Deliver(Hello("dev-b", R"("seat":"14C")"));
  // The last message is the welcome here: dev-b's own claim does not change its own list, so no
  // seats message follows.
  EXPECT_EQ(SeatOf(Decode(other->Sent().back())), "14C");
  EXPECT_FALSE(hub->Disconnect("dev-a"));
}

TEST_F(ClientHubTest, HelloWithoutSeatReleasesTheHeldSeat) {
  auto holder = Join("dev-a", R"("seat":"14C")");
  auto watcher = Join("dev-b");
  EXPECT_EQ(TakenOf(Decode(watcher->Sent().back())), "14C/seatback");
  // A hello states the whole claim, so leaving the seat out gives up 14C rather than keeping it.
  holder->Socket->Deliver(Hello("dev-a"));
  EXPECT_EQ(TakenOf(Decode(watcher->Sent().back())), "");
}

TEST_F(ClientHubTest, ReconnectOfAKnownDeviceTakesItsRecordOver) {
  auto first = Join("dev-a", R"("seat":"3B")");
  const auto firstSeen = hub->Entries()[0].ConnectedAt;
  // Without this step both connections would carry the same time and the comparison below could
  // not tell them apart.
  clock.Advance(std::chrono::seconds(5));
  auto second = Join("dev-a", R"("seat":"3B")");
  EXPECT_EQ(SeatOf(Decode(second->Sent()[1])), "3B");
  auto entry = hub->Entries()[0];
  EXPECT_EQ(entry.ClientId, Decode(second->Sent()[1]).Body.AsObject().Find("clientId")->AsString());
  EXPECT_GT(entry.ConnectedAt, firstSeen);

  // The older connection's end no longer marks the device disconnected; commands go to the newer.
  first->Socket->DeliverPeerClose();
  EXPECT_TRUE(hub->Entries()[0].Connected);
  EXPECT_TRUE(hub->Command("dev-a", "reload"));
  EXPECT_EQ(Decode(second->Sent().back()).Type, "command");
  // The first connection got three messages when it joined: snapshot, welcome and seats. Nothing
  // after those shows that the command went to the newer connection alone.
  EXPECT_EQ(Types(first->SentAfter(3)), std::vector<std::string>{});
}

TEST_F(ClientHubTest, SeatsIsSentOnlyToConnectionsWhoseListChanged) {
  auto a = Join("dev-a", R"("seat":"1A")");
  auto b = Join("dev-b", R"("seat":"1B")");
  auto c = Join("dev-c");
  const auto before = c->Sent().size();
  const auto aBefore = a->Sent().size();
  // dev-c says hello again without a seat: nobody's list changes, its own list is unchanged.
  c->Socket->Deliver(Hello("dev-c"));
  // The hub compares the new list with the last one for this connection, so a repeated hello costs
  // a welcome and no seats message.
  EXPECT_EQ(Types(c->SentAfter(before)), std::vector<std::string>{"welcome"});
  EXPECT_EQ(a->Sent().size(), aBefore);
  // dev-c takes a seat: a and b see it, c itself gets only its welcome.
  c->Socket->Deliver(Hello("dev-c", R"("seat":"1C")"));
  EXPECT_EQ(TakenOf(Decode(a->Sent().back())), "1B/seatback,1C/seatback");
  // The extra one skips the welcome that answered the previous hello.
  EXPECT_EQ(Types(c->SentAfter(before + 1)), std::vector<std::string>{"welcome"});
}

TEST_F(ClientHubTest, AWaitingSeatsListIsReplacedByTheNewestSoAStormCostsOneListAtMost) {
  auto slow = Join("dev-slow");
  auto stormer = Join("dev-storm", R"("seat":"1A")");
  const auto before = slow->Sent().size();
  slow->Socket->HoldSends(true);
  // This send occupies the wire, so everything after it has to queue. Without it the first seats
  // list would be in flight and could not be replaced.
  hub->Broadcast(hub->Encode("pos", PongBody{1, 0, 0}), false);  // in flight: the rest waits
  // Far more changes of the seat's list than its queue holds.
  for (int i = 0; i < 100; ++i) {
    stormer->Socket->Deliver(Hello("dev-storm", R"("seat":"S)" + std::to_string(i) + "\""));
  }
  hub->Broadcast(hub->Encode("pos", PongBody{2, 0, 0}), false);
  EXPECT_FALSE(slow->Ended);
  // Holding ends before the held send is released, so the queued messages that follow go straight
  // out instead of being held in turn.
  slow->Socket->HoldSends(false);
  slow->Socket->ReleaseHeld();
  const auto after = slow->SentAfter(before);
  // The hundred lists took one place in the queue, ahead of the second "pos", and the place kept
  // the newest content, S99.
  ASSERT_EQ(Types(after), (std::vector<std::string>{"pos", "seats", "pos"}));
  EXPECT_EQ(TakenOf(Decode(after[1])), "S99/seatback");
}

TEST_F(ClientHubTest, AChangeMadeWhileListsGoOutIsPublishedAfterThemSoEverySeatEndsWithIt) {
  auto a = Join("dev-a", R"("seat":"1A")");
  auto b = Join("dev-b");
  auto c = Join("dev-c");
  auto d = Join("dev-d");
  // Between two sends of one publication, dev-d takes a seat, as a hello on another thread would.
  bool changed = false;
  // The hook runs inside the send to b, while c may still be waiting for its list. The exchange
  // makes it act once; otherwise the lists caused by dev-d's hello would set it off again.
  b->Socket->WhenSent([&](const std::string& text) {
    if (Decode(text).Type == "seats" && !std::exchange(changed, true)) {
      d->Socket->Deliver(Hello("dev-d", R"("seat":"4D")"));
    }
  });
  // Moving from 1A to 2A starts the publication that the hook interrupts.
  a->Socket->Deliver(Hello("dev-a", R"("seat":"2A")"));
  ASSERT_TRUE(changed);
  for (const auto& seat : {b, c}) {
    EXPECT_EQ(TakenOf(Decode(seat->Sent().back())), "2A/seatback,4D/seatback");
  }
  // Each of the two movers sees the other's new seat but not its own, whichever publication
  // carried it.
  EXPECT_EQ(TakenOf(Decode(a->Sent().back())), "4D/seatback");
  EXPECT_EQ(TakenOf(Decode(d->Sent().back())), "2A/seatback");
}

TEST_F(ClientHubTest, SlowConnectionIsDroppedWithoutDelayingTheOthers) {
  auto fast = Join("dev-fast");
  auto slow = Join("dev-slow");
  slow->Socket->HoldSends(true);
  const auto fastBefore = fast->Sent().size();
  const int broadcasts = 100;
  // One send stays in flight and the rest pile up until the slow seat's queue limit is passed. The
  // fast seat must still get all hundred.
  for (int i = 0; i < broadcasts; ++i) {
    hub->Broadcast(hub->Encode("pos", PongBody{i, 0, 0}), false);
  }
  EXPECT_EQ(fast->Sent().size(), fastBefore + broadcasts);
  // The socket is aborted rather than closed, since a close frame would have to wait behind the
  // send that is stuck.
  EXPECT_TRUE(slow->Socket->Aborted());
  EXPECT_TRUE(slow->Ended);
  EXPECT_EQ(hub->SeatClientCount(), 1);
  // The dropped device keeps no connection.
  for (const auto& entry : hub->Entries()) {
    EXPECT_EQ(entry.Connected, entry.DeviceId == "dev-fast") << entry.DeviceId;
  }
}

TEST_F(ClientHubTest, MessagesSentAtOnceNeverOvertakeQueuedOnes) {
  auto seat = Join("dev-a");
  seat->Socket->TakeDirectSends(true);
  const auto before = seat->Sent().size();
  const auto broadcast = [&](int i) {
    hub->Broadcast(hub->Encode("pos", PongBody{i, 0, 0}), false);
  };
  broadcast(0);  // at once
  seat->Socket->HoldSends(true);
  broadcast(1);  // in flight, held by the slow peer
  broadcast(2);  // waits
  seat->Socket->HoldSends(false);
  broadcast(3);  // the socket would take it, but it must wait behind 1 and 2
  // Just message 0 has gone out. Message 1 is held, and 2 and 3 wait behind it even though the
  // socket would now accept 3.
  EXPECT_EQ(seat->Sent().size(), before + 1);
  seat->Socket->ReleaseHeld();
  broadcast(4);  // idle again: at once
  std::vector<std::int64_t> order;
  for (const auto& message : Decode(seat->SentAfter(before))) {
    order.push_back(std::stoll(message.Body.AsObject().Find("id")->NumberText()));
  }
  EXPECT_EQ(order, (std::vector<std::int64_t>{0, 1, 2, 3, 4}));
  // Messages 0 and 4 found the connection idle and went out at once; 1, 2 and 3 took the slower
  // path.
  EXPECT_EQ(seat->Socket->DirectCount(), 2u);
  EXPECT_FALSE(seat->Ended);
}

TEST_F(ClientHubTest, SeveralSendingThreadsKeepEachBroadcastersOrderForEverySeat) {
  // Two threads broadcast at once over seats shared among four sending threads; some seats take
  // messages at once, some gather them until the end of the sending thread's slice, some only
  // queued, and slow ones hold every send until a third thread lets them catch up now and then.
  // Every seat gets every message, each broadcaster's in its order, and no gathered send is left
  // behind: with one slice a thread, and with many more slices than threads, taken in turn.
  for (const std::size_t perSlice : {std::size_t{256}, std::size_t{5}}) {
    SCOPED_TRACE("receivers per slice: " + std::to_string(perSlice));
    ClientHub::Options options;
    // Three helpers and the broadcasting thread itself make the four sending threads.
    options.SendHelpers = 3;
    // With a minimum of one receiver a thread, 48 seats are enough to bring the helpers in.
    options.MinReceiversPerThread = 1;
    // At 256 all 48 seats would fit into a single slice, while at 5 they need at least ten, more
    // than there are threads.
    options.ReceiversPerSlice = perSlice;
    // A held seat can have up to 200 messages waiting, so the limit is set far above that; a
    // dropped seat would spoil the order check.
    options.SendQueueLimit = 100000;
    hub = ClientHub::Create(clock, scheduler, options);
    constexpr int SeatCount = 48;
    constexpr int PerBroadcaster = 100;
    std::vector<std::shared_ptr<Seat>> seats;
    std::vector<std::size_t> before;
    for (int i = 0; i < SeatCount; ++i) {
      auto& seat = seats.emplace_back(Join("dev-" + std::to_string(i)));
      // The remainder by 3 picks the way of sending: 0 queued, 1 at once, 2 gathered. Slow seats
      // are picked by 4, so seats 1, 5 and 9 already give one slow seat of each kind.
      seat->Socket->TakeDirectSends(i % 3 != 0);
      seat->Socket->GatherDirectSends(i % 3 == 2);
      seat->Socket->HoldSends(i % 4 == 1);
      before.push_back(seat->Sent().size());
    }
    // Both lists are encoded beforehand, so the threads do nothing but broadcast and overlap as
    // much as possible.
    std::array<std::vector<std::shared_ptr<const std::string>>, 2> messages;
    for (int i = 0; i < PerBroadcaster; ++i) {
      messages[0].push_back(hub->Encode("first", PongBody{i, 0, 0}));
      messages[1].push_back(hub->Encode("second", PongBody{i, 0, 0}));
    }
    std::atomic<int> running{2};
    {
      // The jthreads join at the end of this block, so the checks below see finished broadcasts.
      std::vector<std::jthread> threads;
      for (const auto& list : messages) {
        // The capture binds to the element of the array, which outlives the thread; the loop's own
        // variable ends with each round.
        threads.emplace_back([&, &list = list] {
          for (const auto& message : list) {
            hub->Broadcast(message, false);
          }
          --running;
        });
      }
      threads.emplace_back([&] {
        while (running > 0) {
          // Visits the seats with i % 4 == 1, the ones set to hold above. It stops once both
          // broadcasters have counted themselves out.
          for (int i = 1; i < SeatCount; i += 4) seats[i]->Socket->ReleaseHeld();
          std::this_thread::yield();
        }
      });
    }
    EXPECT_EQ(test::InMemoryWebSocket::GatheredCount(), 0u);
    for (int i = 0; i < SeatCount; ++i) {
      // The releasing thread may stop with sends still held, so each seat is drained here before
      // its messages are read.
      seats[i]->Socket->HoldSends(false);
      while (seats[i]->Socket->HeldCount() > 0) seats[i]->Socket->ReleaseHeld();
      // The two broadcasters may interleave in any way, so the ids are split by message type and
      // each type must read 0 to 99 without a gap or a repeat.
      std::map<std::string, std::vector<std::int64_t>> order;
      for (const auto& message : Decode(seats[i]->SentAfter(before[i]))) {
        order[message.Type].push_back(std::stoll(message.Body.AsObject().Find("id")->NumberText()));
      }
      std::vector<std::int64_t> expected(PerBroadcaster);
      std::iota(expected.begin(), expected.end(), 0);
      EXPECT_EQ(order["first"], expected) << "seat " << i;
      EXPECT_EQ(order["second"], expected) << "seat " << i;
      EXPECT_FALSE(seats[i]->Ended) << "seat " << i;
    }
  }
}

TEST_F(ClientHubTest, NothingGoesOutAtOnceAfterTheClose) {
  auto seat = Join("dev-a");
  seat->Socket->TakeDirectSends(true);
  const auto before = seat->Sent().size();
  seat->Socket->HoldSends(true);
  hub->Broadcast(hub->Encode("pos", PongBody{1, 0, 0}), false);  // in flight
  EXPECT_TRUE(hub->Disconnect("dev-a"));  // the command and the close wait behind it
  seat->Socket->HoldSends(false);
  hub->Broadcast(hub->Encode("pos", PongBody{2, 0, 0}), false);  // after the close: never sent
  // The close keeps its turn in the queue, so it is not sent while the first message is still in
  // flight.
  EXPECT_FALSE(seat->Socket->Closed().has_value());
  seat->Socket->ReleaseHeld();
  EXPECT_EQ(Types(seat->SentAfter(before)), (std::vector<std::string>{"pos", "command"}));
  EXPECT_TRUE(seat->Socket->Closed().has_value());
  // Direct sends are allowed again before the second broadcast, so a count of zero shows that the
  // pending close kept it from going out at once.
  EXPECT_EQ(seat->Socket->DirectCount(), 0u);
}

TEST_F(ClientHubTest, FailedSendDropsTheConnection) {
  auto seat = Join("dev-a", R"("seat":"2A")");
  seat->Socket->FailSends(true);
  hub->Broadcast(hub->Encode("pos", PongBody{}), false);
  EXPECT_TRUE(seat->Ended);
  EXPECT_EQ(hub->SeatClientCount(), 0);
  // The record outlives the failed connection because the device holds seat 2A.
  EXPECT_FALSE(hub->Entries()[0].Connected);
}

TEST_F(ClientHubTest, BroadcastEncodesOnceForAllReceiversOfOneKind) {
  auto a = Join("dev-a");
  auto b = Join("dev-b");
  auto admin = ConnectAdmin();
  const auto message = hub->Encode("pos", PongBody{1, 2, 3});
  // The flag chooses the receivers: with false the bridge window gets nothing beyond its greeting,
  // with true the message reaches it.
  hub->Broadcast(message, false);
  EXPECT_EQ(a->Sent().back(), *message);
  EXPECT_EQ(b->Sent().back(), *message);
  EXPECT_EQ(admin->Sent(), std::vector<std::string>{"admin-state"});
  hub->Broadcast(message, true);
  EXPECT_EQ(admin->Sent().back(), *message);
  EXPECT_EQ(hub->AdminClientCount(), 1);
  EXPECT_EQ(hub->SeatClientCount(), 2);
}

TEST_F(ClientHubTest, MessageSizeLimit) {
  auto seat = Join("dev-a");
  const auto before = seat->Sent().size();
  // Exactly the limit is read and handled (here: a ping padded with white space).
  std::string ping = R"({"v":1,"type":"ping","body":{"id":7,"t0":1}})";
  // White space after the JSON is still valid, so the length is the one thing tested. 65536 bytes
  // pass; one more closes the connection with 1009, the WebSocket code for a message that is too
  // big.
  seat->Socket->Deliver(ping + std::string(65536 - ping.size(), ' '));
  EXPECT_EQ(Types(seat->SentAfter(before)), std::vector<std::string>{"pong"});
  EXPECT_FALSE(seat->Socket->Closed());

  seat->Socket->Deliver(std::string(65537, ' '));
  EXPECT_EQ(seat->Socket->Closed(), (InMemoryWebSocket::CloseFrame{1009, ""}));
  EXPECT_TRUE(seat->Ended);
  EXPECT_EQ(hub->SeatClientCount(), 0);
}

TEST_F(ClientHubTest, PingIsAnsweredAtOnceWithTheBridgeClock) {
  auto seat = Connect();  // no hello needed
  clock.Advance(std::chrono::microseconds(1234567));
  seat->Socket->Deliver(R"({"v":1,"type":"ping","body":{"id":7,"t0":123.5}})");
  const auto pong = Decode(seat->Sent().back());
  EXPECT_EQ(pong.Type, "pong");
  // 1234567 microseconds are 1234.567 ms, added to the clock's start at 1717243200000. The id and
  // t0 come back unchanged.
  EXPECT_EQ(ToJson(pong.Body), R"({"id":7,"t0":123.5,"at":1717243201234.567})");
}

TEST_F(ClientHubTest, DelayedPongLetsLaterMessagesThrough) {
  // The first delay passes before the pong is built, the second between building and sending it.
  hub->SetPingDelay([] { return std::optional(PingDelays{40, 60}); });
  auto seat = Connect();
  seat->Socket->Deliver(R"({"v":1,"type":"ping","body":{"id":1,"t0":0}})");
  seat->Socket->Deliver(Hello("dev-a"));
  EXPECT_EQ(Types(seat->SentAfter(1)), (std::vector<std::string>{"welcome", "seats"}));
  ASSERT_EQ(scheduler->pending.size(), 1U);
  EXPECT_EQ(scheduler->pending[0].first, std::chrono::milliseconds(40));

  clock.Advance(std::chrono::milliseconds(40));
  // Runs the waiting task whatever the clock says, which is why the clock is advanced separately.
  scheduler->RunPending();  // builds the pong after the first delay
  ASSERT_EQ(scheduler->pending.size(), 1U);
  EXPECT_EQ(scheduler->pending[0].first, std::chrono::milliseconds(60));
  // Snapshot, welcome and seats: the pong has been built but not sent.
  EXPECT_EQ(seat->Sent().size(), 3U);
  scheduler->RunPending();  // sends it after the second
  const auto pong = Decode(seat->Sent().back());
  // The time is the start plus 40 ms, taken when the pong was built.
  EXPECT_EQ(ToJson(pong.Body), R"({"id":1,"t0":0,"at":1717243200040})");
}

TEST_F(ClientHubTest, SafetyStatusIsStoredAndReported) {
  auto seat = Join("dev-a");
  int changes = 0;
  std::vector<ife::SafetyStatusBody> reports;
  hub->Changed().Subscribe([&] { ++changes; });
  hub->SeatStatus().Subscribe([&](const std::string& device, const ife::SafetyStatusBody& status) {
    EXPECT_EQ(device, "dev-a");
    reports.push_back(status);
  });
  // Longer than the 200 characters the hub keeps, so the report below must arrive shortened.
  const std::string detail(250, 'x');
  const auto status = [&](const std::string& mode, double errorMs) {
    return R"({"v":1,"type":"safety-status","body":{"run":2,"mode":")" + mode + R"(","errorMs":)" +
           std::to_string(errorMs) + R"(,"detail":")" + detail + "\"}}";
  };
  seat->Socket->Deliver(status("playing", 10));
  seat->Socket->Deliver(status("playing", 25));            // only errorMs differs: not a change
  seat->Socket->Deliver(status(std::string(21, 'm'), 0));  // mode too long: ignored
  seat->Socket->Deliver(R"({"v":1,"type":"safety-status","body":{"run":2}})");  // no mode
  // Both valid reports reach SeatStatus, but Changed fires for the first alone. The stored errorMs
  // is still brought up to 25.
  EXPECT_EQ(changes, 1);
  ASSERT_EQ(reports.size(), 2U);
  EXPECT_EQ(reports[0].Detail, std::string(200, 'x'));
  EXPECT_EQ(hub->Entries()[0].Safety->ErrorMs, 25);

  // Twenty characters is the longest mode accepted, and a new mode counts as a change.
  seat->Socket->Deliver(status(std::string(20, 'm'), 0));
  EXPECT_EQ(changes, 2);
}

// Without a hello the connection has no device record, so there is nothing to store a status in.
TEST_F(ClientHubTest, StatusReportsBeforeHelloAreIgnored) {
  auto seat = Connect();
  int changes = 0;
  hub->Changed().Subscribe([&] { ++changes; });
  seat->Socket->Deliver(R"({"v":1,"type":"boot-status","body":{"booting":true}})");
  seat->Socket->Deliver(R"({"v":1,"type":"safety-status","body":{"run":1,"mode":"done"}})");
  EXPECT_EQ(changes, 0);
  EXPECT_TRUE(hub->Entries().empty());
}

TEST_F(ClientHubTest, BootStatusRaisesChangedOnlyWhenItChanges) {
  auto seat = Join("dev-a", R"("seat":"9F")");
  int changes = 0;
  hub->Changed().Subscribe([&] { ++changes; });
  const std::string booting = R"({"v":1,"type":"boot-status","body":{"booting":true}})";
  seat->Socket->Deliver(booting);
  seat->Socket->Deliver(booting);
  EXPECT_EQ(changes, 1);
  EXPECT_TRUE(hub->Entries()[0].Booting);
  seat->Socket->DeliverPeerClose();
  EXPECT_FALSE(hub->Entries()[0].Booting);  // only shown while connected
}

TEST_F(ClientHubTest, AssignChangesTheSeatAndTellsTheDevice) {
  auto a = Join("dev-a", R"("seat":"1A","cabinClass":"Economy","language":"fr")");
  auto b = Join("dev-b", R"("seat":"1B")");
  const auto aBefore = a->Sent().size();

  // No seat in the request keeps the seat; only the language changes.
  EXPECT_EQ(hub->Assign("dev-a", AssignRequest{{}, {}, "nl"}), AssignResult::Done);
  const auto command = Decode(a->Sent()[aBefore]);
  EXPECT_EQ(command.Type, "command");
  EXPECT_EQ(ToJson(command.Body),
            R"({"action":"assign","seat":{"seat":"1A","cabinClass":"Economy",)"
            R"("clientType":"seatback","language":"nl"}})");

  const auto bBefore = b->Sent().size();
  // "1a" is normalised before the check and so collides with dev-a's 1A. A refused request sends
  // the device nothing.
  EXPECT_EQ(hub->Assign("dev-b", AssignRequest{"1a", {}, {}}), AssignResult::SeatTaken);
  EXPECT_EQ(b->Sent().size(), bBefore);
  // The unknown device is reported ahead of the taken seat, although both apply.
  EXPECT_EQ(hub->Assign("dev-x", AssignRequest{"1a", {}, {}}), AssignResult::UnknownDevice);

  EXPECT_EQ(hub->Assign("dev-b", AssignRequest{" 2c", "First", {}}), AssignResult::Done);
  EXPECT_EQ(TakenOf(Decode(a->Sent().back())), "2C/seatback");
}

TEST_F(ClientHubTest, DisconnectSendsTheCommandThenCloses) {
  auto seat = Join("dev-a", R"("seat":"5D")");
  const auto before = seat->Sent().size();
  EXPECT_TRUE(hub->Disconnect("dev-a"));
  const auto after = seat->SentAfter(before);
  ASSERT_EQ(after.size(), 1U);
  EXPECT_EQ(ToJson(Decode(after[0]).Body), R"({"action":"disconnect","seat":null})");
  EXPECT_EQ(seat->Socket->Closed(),
            (InMemoryWebSocket::CloseFrame{1000, "disconnected by the bridge"}));
  EXPECT_TRUE(hub->Entries().empty());
  // The seat's own close ends its connection; its record stays gone.
  seat->Socket->DeliverPeerClose();
  EXPECT_TRUE(seat->Ended);
  EXPECT_TRUE(hub->Entries().empty());
}

TEST_F(ClientHubTest, EntriesListSeatedDevicesFirst) {
  auto none = Join("dev-none");
  auto b = Join("dev-b", R"("seat":"b2")");
  // Joined last but listed first, as the order follows the seats and not the time of joining. The
  // user agent of 500 characters is cut to 300.
  auto a = Join("dev-a", R"("seat":"A1","userAgent":")" + std::string(500, 'u') + "\"");
  const auto entries = hub->Entries();
  ASSERT_EQ(entries.size(), 3U);
  EXPECT_EQ(entries[0].DeviceId, "dev-a");
  EXPECT_EQ(entries[1].DeviceId, "dev-b");
  EXPECT_EQ(entries[2].DeviceId, "dev-none");
  EXPECT_EQ(entries[0].UserAgent->size(), 300U);
  EXPECT_EQ(entries[0].Remote, "10.0.0.7");

  // A device without a seat leaves the list when it disconnects.
  none->Socket->DeliverPeerClose();
  // With no seat to keep, the record goes with its connection, unlike that of a seated device.
  EXPECT_EQ(hub->Entries().size(), 2U);
}

TEST_F(ClientHubTest, BridgeWindowMessagesAreNeverAnswered) {
  auto admin = ConnectAdmin();
  admin->Socket->Deliver(Hello("dev-a"));
  admin->Socket->Deliver(R"({"v":1,"type":"ping","body":{"id":1,"t0":0}})");
  EXPECT_EQ(admin->Sent(), std::vector<std::string>{"admin-state"});
  EXPECT_TRUE(hub->Entries().empty());
  admin->Socket->DeliverPeerClose();
  EXPECT_TRUE(admin->Ended);
  EXPECT_EQ(hub->AdminClientCount(), 0);
}

TEST_F(ClientHubTest, BridgeInfoCountsSeatsAndUptime) {
  auto seat = Connect();
  auto admin = ConnectAdmin();
  const struct {
    std::chrono::milliseconds Since;
    // The clock is not reset between cases: 12.25 s must read 12.2, and 0.2 s later 12.45 s must
    // read 12.4, so the half is not rounded up here.
    double Uptime;
  } cases[] = {{std::chrono::milliseconds(12250), 12.2}, {std::chrono::milliseconds(200), 12.4}};
  for (const auto& c : cases) {
    clock.Advance(c.Since);
    const auto info = hub->BridgeInfo();
    EXPECT_EQ(info.UptimeSeconds, c.Uptime);
    // A connection counts before its hello, and the bridge window is not counted.
    EXPECT_EQ(info.Clients, 1);
    EXPECT_EQ(info.StartedAt, hub->StartedAt());
  }
}

}  // namespace
}  // namespace aislewing::hub::test

namespace aislewing::hub::test {
namespace {

TEST_F(ClientHubTest, OneSeatSayingHelloUnderEverNewIdsKeepsOneRecord) {
  // Ties the loop below to the default bound: it sends 2001 different ids, one more than the hub
  // would remember if each kept a record.
  EXPECT_EQ(ClientHub::Options().MaxKnownDevices, 2000U);
  auto seat = Connect();
  // Each new id replaces the seatless record this connection had before, so the bound is never
  // reached.
  for (int i = 0; i <= 2000; ++i) seat->Socket->Deliver(Hello("dev-" + std::to_string(i)));
  const auto entries = hub->Entries();
  ASSERT_EQ(entries.size(), 1U);
  EXPECT_EQ(entries[0].DeviceId, "dev-2000");
  EXPECT_TRUE(entries[0].Connected);
  // A seat held under an earlier id stays held, by a disconnected record.
  seat->Socket->Deliver(Hello("dev-x", R"("seat":"1A")"));
  seat->Socket->Deliver(Hello("dev-y"));
  // The two records are dev-x, kept for its seat, and dev-y; dev-2000 held no seat and is gone.
  ASSERT_EQ(hub->Entries().size(), 2U);
  EXPECT_EQ(hub->Entries()[0].DeviceId, "dev-x");
  EXPECT_FALSE(hub->Entries()[0].Connected);
}

TEST_F(ClientHubTest, NewDevicesPastTheBoundAreIgnoredWithOneWarningAMinute) {
  auto sink = std::make_shared<aislewing::test::CapturingSink>();
  LogManager::Instance().AddSink(sink);
  ClientHub::Options options;
  options.MaxKnownDevices = 3;
  hub = ClientHub::Create(clock, scheduler, options);
  const auto welcomed = [](const std::shared_ptr<Seat>& seat) {
    const auto sent = seat->Sent();
    // An ignored device still has the snapshot from connecting, so the second message decides.
    return sent.size() > 1 && Decode(sent[1]).Type == "welcome";
  };
  // This record counts towards the bound of three although its connection has ended; b and c fill
  // the rest.
  Join("dev-a", R"("seat":"1A")")->Socket->DeliverPeerClose();  // disconnected, seat held
  auto b = Join("dev-b");
  auto c = Join("dev-c", R"("seat":"1C")");
  EXPECT_FALSE(welcomed(Join("dev-d")));
  EXPECT_FALSE(welcomed(Join("dev-e")));
  EXPECT_EQ(hub->Entries().size(), 3U);
  std::size_t warnings = 0;
  for (const auto& message : sink->Messages()) {
    warnings += message.find("was ignored: 3 seat devices are known") != std::string::npos;
  }
  // Two devices were turned away but the clock did not move in between, so both fall into the same
  // minute and share one warning.
  EXPECT_EQ(warnings, 1U);
  // A known device still gets in, and the bridge window makes room.
  EXPECT_TRUE(welcomed(Join("dev-b")));
  EXPECT_TRUE(hub->Disconnect("dev-a"));
  EXPECT_TRUE(welcomed(Join("dev-f")));
  // The log manager is shared by the whole process, so a sink left behind would go on collecting
  // messages from later tests.
  LogManager::Instance().RemoveSink(sink);
}

}  // namespace
}  // namespace aislewing::hub::test

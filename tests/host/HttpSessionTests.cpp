#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/AdminNetworkGuard.hpp"
#include "host/detail/HttpSession.hpp"
#include "host/detail/ServerCore.hpp"
#include "host/detail/SocketProbe.hpp"
#include "hub/WebSocket.hpp"
#include "support/CapturedLog.hpp"
#include "support/LoopbackClient.hpp"
#include "support/ManualClock.hpp"

namespace aislewing::host::detail {
namespace {

using namespace std::chrono_literals;

/// The longest head this server reads: a connection whose buffer holds that much of a next
/// request already reads nothing more while its request is handled.
constexpr std::size_t HeadLimit = 160;

/// An answer larger than what a client's system takes in unread, and smaller than what the
/// server's takes from it (see SteppedServer::Open): written whole, and not all received.
constexpr std::size_t FileBytes = 256 * 1024;

/// A server core that is never started: the test runs its I/O context itself, so that the order
/// in which a session's completions meet a shed or a close is the test's, and its one worker
/// thread is held while the test lines up what comes after a handler.
class SteppedServer {
 public:
  /// A server whose connections linger `linger` after their last answer, logging to `log` the
  /// ends of the connections of the clients `followed` names.
  explicit SteppedServer(std::chrono::milliseconds linger = 2s,
                         std::vector<std::string> followed = {},
                         Logger log = Logger("SteppedServer"))
      : linger_(linger), followed_(std::move(followed)), log_(std::move(log)) {
    acceptor_.open(tcp::v4());
    acceptor_.bind({net::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
  }
  ~SteppedServer() {
    if (held_) ReleaseWorker();
    std::vector<std::shared_ptr<hub::WebSocket>> seats;
    {
      std::lock_guard lock(seatsMutex_);
      seats.swap(seats_);
    }
    for (auto& seat : seats) seat->Abort();
    Settle();
    // The sockets go before the I/O context they belong to.
    seats.clear();
    Settle();
  }

  /// A client connection, and the session serving it on `strand`; with `sendBufferBytes`, the
  /// server's side buffers about that much for the client.
  std::shared_ptr<HttpSession> Open(std::unique_ptr<aislewing::test::RawConnection>& client,
                                    int sendBufferBytes = 0,
                                    aislewing::test::LocalAddress from = {}) {
    client = Dial(from);
    tcp::socket socket(strand_);
    acceptor_.accept(socket);
    lastDescriptor_ = socket.native_handle();
    if (sendBufferBytes > 0) socket.set_option(net::socket_base::send_buffer_size(sendBufferBytes));
    auto session = std::make_shared<HttpSession>(std::move(socket), *core_);
    session->Start();
    return session;
  }
  /// A client connection (leaving from `from`), waiting to be accepted.
  std::unique_ptr<aislewing::test::RawConnection> Dial(aislewing::test::LocalAddress from = {}) {
    return std::make_unique<aislewing::test::RawConnection>(acceptor_.local_endpoint().port(),
                                                            from);
  }
  /// Accepts the connection waiting, as a plain socket of the test's own.
  tcp::socket AcceptPlain() {
    tcp::socket socket(core_->Context());
    acceptor_.accept(socket);
    return socket;
  }
  /// Runs the I/O context a handler at a time until `done` holds; false when it never did.
  bool RunUntil(const std::function<bool()>& done) {
    auto& io = core_->Context();
    for (int i = 0; i < 5000 && !done(); ++i) {
      io.restart();
      io.run_one_for(2ms);
    }
    return done();
  }
  /// Runs the I/O context until nothing more comes for a while, the worker thread left alone.
  void RunReady() {
    auto& io = core_->Context();
    for (int quiet = 0; quiet < 10;) {
      io.restart();
      quiet = io.run_for(5ms) == 0 ? quiet + 1 : 0;
    }
  }
  /// Runs what is ready, and what it leads to, until nothing more comes for a while.
  void Settle() {
    auto& io = core_->Context();
    for (int quiet = 0; quiet < 20;) {
      io.restart();
      quiet = io.run_for(5ms) == 0 ? quiet + 1 : 0;
      WorkerCaughtUp();
    }
  }
  /// Queues `step` on the sessions' strand, behind what is queued there now.
  void OnStrand(std::function<void()> step) { net::post(strand_, std::move(step)); }
  /// Holds the worker thread until ReleaseWorker: handlers queue behind it.
  void HoldWorker() {
    std::promise<void> started;
    net::post(core_->Workers(), [&started, released = release_.get_future().share()] {
      started.set_value();
      released.wait();
    });
    started.get_future().wait();
    held_ = true;
  }
  void ReleaseWorker() {
    held_ = false;
    release_.set_value();
  }
  /// Waits until the worker thread has run what was posted to it before: a handler that ran has
  /// then queued its outcome on the strand.
  void WorkerCaughtUp() {
    std::promise<void> reached;
    net::post(core_->Workers(), [&reached] { reached.set_value(); });
    reached.get_future().wait();
  }

  ServerCore& Core() { return *core_; }
  /// The descriptor of the last session's socket, as it was accepted.
  int LastDescriptor() const { return lastDescriptor_; }
  aislewing::test::ManualClock& Time() { return time_; }

  std::atomic<int> Counted = 0;
  std::atomic<std::size_t> RoomWhenHandled = 0;

 private:
  /// The routes, then the core serving them.
  std::unique_ptr<ServerCore> MakeCore() {
    auto& routes = routes_;
    routes.MapGet("/api/now", {}, [](const api::BoundRequest&) { return api::Result::Ok(1); });
    routes.MapGet("/api/file", {}, [](const api::BoundRequest&) {
      return api::Result::FileBytes(std::string(FileBytes, 'f'), "text/plain");
    });
    routes.MapGet("/api/count", {}, [this](const api::BoundRequest&) {
      ++Counted;
      return api::Result::Ok(2);
    });
    // What this PC's bodies hold when a handler has the request (its body read whole).
    routes
        .MapPost("/api/room", {},
                 [this](const api::BoundRequest&) {
                   RoomWhenHandled = core_->OwnBodies.Used();
                   return api::Result::Ok(3);
                 })
        .MaxBodyBytes = api::RouteTable::DefaultMaxBodyBytes;
    routes.MapWebSocket("/ws", [this](std::shared_ptr<hub::WebSocket> socket, const api::Request&) {
      std::lock_guard lock(seatsMutex_);
      seats_.push_back(std::move(socket));
    });
    HttpServerOptions options;
    options.WorkerThreads = 1;
    options.MaxHeaderBytes = HeadLimit;
    options.Time = &time_;
    options.LingerTimeout = linger_;
    options.LogEndsOf = followed_;
    return std::make_unique<ServerCore>(
        std::make_shared<RequestPipeline>(routes_, AdminNetworkGuard("pc"), std::nullopt,
                                          std::nullopt),
        options, log_);
  }

  std::mutex seatsMutex_;
  std::vector<std::shared_ptr<hub::WebSocket>> seats_;
  aislewing::test::ManualClock time_;
  api::RouteTable routes_;
  const std::chrono::milliseconds linger_;
  const std::vector<std::string> followed_;
  const Logger log_;
  std::unique_ptr<ServerCore> core_ = MakeCore();
  net::strand<net::io_context::executor_type> strand_{net::make_strand(core_->Context())};
  tcp::acceptor acceptor_{core_->Context()};
  std::promise<void> release_;
  bool held_ = false;
  int lastDescriptor_ = -1;
};

constexpr std::string_view Upgrade =
    "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
    "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";

/// Lines a session up with an upgrade whose handler has run and whose outcome waits on the
/// strand behind `meanwhile`, queued while the handler waited for its thread.
std::shared_ptr<HttpSession> HandlerDoneBehind(
    SteppedServer& server, std::unique_ptr<aislewing::test::RawConnection>& client,
    const std::function<void(HttpSession&)>& meanwhile) {
  server.HoldWorker();
  auto session = server.Open(client);
  client->Write(Upgrade);
  EXPECT_TRUE(server.RunUntil([&] {
    const auto activity = session->Activity();
    return activity && activity->What == ShedChoice::Task::AwaitsAnswer;
  }));
  server.OnStrand([session, meanwhile] { meanwhile(*session); });
  server.ReleaseWorker();
  server.WorkerCaughtUp();
  return session;
}

TEST(HttpSession, AHandlerThatHasRunIsNotShedAsARequestWaitingForItsAnswer) {
  SteppedServer server;
  std::unique_ptr<aislewing::test::RawConnection> client;
  // A shed chose the request while it waited for its thread; by the time the strand gets to the
  // shed, the handler has run and its outcome is on its way. The shed hears that it stayed.
  std::optional<bool> stayed;
  HandlerDoneBehind(server, client, [&stayed](HttpSession& session) {
    session.Shed([&stayed](bool open) { stayed = open; });
  });
  server.Settle();
  EXPECT_EQ(stayed, true);
  EXPECT_TRUE(client->ReadUntil("\r\n\r\n", 2s).starts_with("HTTP/1.1 101"));
}

TEST(HttpSession, AConnectionChosenWhileIdleIsStillCutOnceItsNextRequestWaitsForAThread) {
  SteppedServer server;
  std::unique_ptr<aislewing::test::RawConnection> client;
  const auto session = server.Open(client);
  client->Write("GET /api/now HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  ASSERT_TRUE(server.RunUntil([&] {
    // The strand looks at how much of the answer its client has taken, as the watchdog has it.
    session->LookAtAnswer();
    const auto activity = session->Activity();
    return activity && activity->What == ShedChoice::Task::NextHead;
  }));
  EXPECT_TRUE(client->ReadUntil("\r\n\r\n1", 2s).starts_with("HTTP/1.1 200"));
  // Chosen idle; before its strand gets to the shed, the client asks again and the request
  // waits for the worker thread. It may still go, and goes: its handler never runs.
  server.HoldWorker();
  client->Write("GET /api/count HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  ASSERT_TRUE(server.RunUntil([&] {
    const auto activity = session->Activity();
    return activity && activity->What == ShedChoice::Task::AwaitsAnswer;
  }));
  std::optional<bool> stayed;
  session->Shed([&stayed](bool open) { stayed = open; });
  ASSERT_TRUE(server.RunUntil([&] { return stayed.has_value(); }));
  server.ReleaseWorker();
  server.Settle();
  EXPECT_EQ(stayed, false);
  EXPECT_EQ(server.Counted, 0);
  EXPECT_FALSE(session->Activity());
}

TEST(HttpSession, ASessionClosedBeforeItsHandlersOutcomeDoesNothingMoreWithIt) {
  SteppedServer server;
  std::unique_ptr<aislewing::test::RawConnection> client;
  bool outcomeTaken = false;
  const auto session =
      HandlerDoneBehind(server, client, [](HttpSession& closing) { closing.Cancel(); });
  // Past the outcome: a websocket made for a closed session would count as live beside it.
  server.OnStrand([&outcomeTaken] { outcomeTaken = true; });
  ASSERT_TRUE(server.RunUntil([&] { return outcomeTaken; }));
  EXPECT_EQ(server.Core().Live.Count(), 1);
  EXPECT_FALSE(session->Activity() && session->Activity()->What != ShedChoice::Task::Lingering);
  server.Settle();
  EXPECT_EQ(client->ReadToEnd(2s), "");
}

TEST(HttpSession, AnAnswerWrittenJustBeforeACutReadsNoPipelinedRequestAfterIt) {
  SteppedServer server;
  std::unique_ptr<aislewing::test::RawConnection> client;
  server.HoldWorker();
  const auto session = server.Open(client);
  // A request and, in the same bytes, a next one that fills the head's limit, so that nothing
  // more is read while the first is handled.
  std::string next = "GET /api/count HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Fill: ";
  next += std::string(HeadLimit - next.size() - 4, 'f') + "\r\n\r\n";
  ASSERT_EQ(next.size(), HeadLimit);
  client->Write("GET /api/now HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" + next);
  ASSERT_TRUE(server.RunUntil([&] {
    const auto activity = session->Activity();
    return activity && activity->What == ShedChoice::Task::AwaitsAnswer;
  }));
  // The watch for the client leaving reads the rest of the next head, and then no more.
  server.RunReady();
  server.ReleaseWorker();
  server.WorkerCaughtUp();
  // The outcome writes the answer, whose write ends at once; the cut comes before the strand
  // takes that ending up.
  server.OnStrand([session] { session->Shed(); });
  server.Settle();
  EXPECT_FALSE(session->Activity());
  EXPECT_EQ(server.Counted, 0);
}

}  // namespace
}  // namespace aislewing::host::detail

namespace aislewing::host::detail {
namespace {

TEST(HttpSession, ANewConnectionIsConnectedUntilItsFirstBytesAndThenReadsItsFirstHead) {
  SteppedServer server;
  std::unique_ptr<aislewing::test::RawConnection> client;
  const auto session = server.Open(client);
  server.RunReady();
  auto activity = session->Activity();
  ASSERT_TRUE(activity);
  EXPECT_EQ(activity->What, ShedChoice::Task::Connected);
  client->Write("GET /api/now HTTP/1.1\r\n");
  ASSERT_TRUE(server.RunUntil([&] {
    const auto now = session->Activity();
    return now && now->What == ShedChoice::Task::Head;
  }));
}

TEST(HttpSession, ASessionThatClosedItsSocketHoldsNoDescriptorThoughItLivesOn) {
  SteppedServer server;
  std::unique_ptr<aislewing::test::RawConnection> closed;
  std::unique_ptr<aislewing::test::RawConnection> shed;
  const auto closing = server.Open(closed);
  const auto cut = server.Open(shed);
  server.RunReady();
  EXPECT_EQ(server.Core().Live.Holding(), 2);
  // A close and a shed, each while the test still holds its session: the bound of connections
  // counts what holds a socket, not what has yet to be destroyed.
  closing->Cancel();
  cut->Shed();
  server.RunReady();
  EXPECT_EQ(server.Core().Live.Count(), 2);
  EXPECT_EQ(server.Core().Live.Holding(), 0);
  EXPECT_TRUE(closed->EndsSilently(2s));
  EXPECT_TRUE(shed->EndsSilently(2s));
}

/// How the connection goes on after an answer it has written whole: closed after it, it
/// lingers; kept, it waits for the next request.
struct AfterTheAnswer {
  const char* Name;
  std::string_view Connection;
  ShedChoice::Task Then;

  friend void PrintTo(const AfterTheAnswer& after, std::ostream* os) { *os << after.Name; }
};

class AnAnswerInFlight : public testing::TestWithParam<AfterTheAnswer> {};

/// What `session` is doing once its strand has looked at its answer.
std::optional<ShedChoice::Connection> Looked(SteppedServer& server, HttpSession& session) {
  session.LookAtAnswer();
  server.RunReady();
  return session.Activity();
}

/// Whether `activity` progresses at the server's time.
bool Progresses(SteppedServer& server, const ShedChoice::Connection& activity) {
  return activity.Until > server.Time().Monotonic();
}

TEST_P(AnAnswerInFlight, ProgressesByWhatItsClientAcknowledgesAndIdlesOnceItHasAllOfIt) {
  SteppedServer server;
  std::unique_ptr<aislewing::test::RawConnection> client;
  const auto session = server.Open(client, 2 * FileBytes);
  client->Write("GET /api/file HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: " +
                std::string(GetParam().Connection) + "\r\n\r\n");
  server.Settle();
  // The answer is written whole, but the client has taken in only part of it: it stands as an
  // answer being written, within its grace.
  auto activity = Looked(server, *session);
  ASSERT_TRUE(activity);
  EXPECT_EQ(activity->What, ShedChoice::Task::Answer);
  EXPECT_TRUE(Progresses(server, *activity));
  // Past its grace, a client that takes nothing more idles, however often the strand looks.
  server.Time().Advance(3s);
  activity = Looked(server, *session);
  EXPECT_EQ(activity->What, ShedChoice::Task::Answer);
  EXPECT_FALSE(Progresses(server, *activity));
  activity = Looked(server, *session);
  EXPECT_FALSE(Progresses(server, *activity));
  // Enough that the client's system opens its window again: what it acknowledges makes the
  // answer progress, as the system gets to it.
  std::string answer = client->ReadAtLeast(FileBytes / 2, 2s);
  ASSERT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer.substr(0, 40);
  const auto progressesWithin = [&](std::chrono::milliseconds within) {
    for (const auto end = std::chrono::steady_clock::now() + within;
         std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(5ms)) {
      if (Progresses(server, *Looked(server, *session))) return true;
    }
    return false;
  };
  EXPECT_TRUE(progressesWithin(2s));
  server.Time().Advance(3s);
  EXPECT_FALSE(Progresses(server, *Looked(server, *session)));
  // Once the client has all of it, closing costs nothing: it lingers, or waits idle.
  const auto body = [&] {
    const auto head = answer.find("\r\n\r\n");
    return head == std::string::npos ? 0 : answer.size() - head - 4;
  };
  for (const auto end = std::chrono::steady_clock::now() + 5s;
       body() < FileBytes && std::chrono::steady_clock::now() < end;) {
    answer += client->ReadAtLeast(1, 1s);
  }
  EXPECT_EQ(body(), FileBytes);
  activity = Looked(server, *session);
  for (const auto end = std::chrono::steady_clock::now() + 2s;
       activity && activity->What == ShedChoice::Task::Answer &&
       std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(5ms)) {
    activity = Looked(server, *session);
  }
  ASSERT_TRUE(activity);
  EXPECT_EQ(activity->What, GetParam().Then);
  // It has idled since the strand found its client had the last of it, not since it asked.
  EXPECT_EQ(activity->Until, server.Time().Monotonic());
}

INSTANTIATE_TEST_SUITE_P(
    HttpSession, AnAnswerInFlight,
    testing::Values(AfterTheAnswer{"Closed", "close", ShedChoice::Task::Lingering},
                    AfterTheAnswer{"Kept", "keep-alive", ShedChoice::Task::NextHead}),
    [](const testing::TestParamInfo<AfterTheAnswer>& info) { return info.param.Name; });

TEST(HttpSession, ABodyWhoseBytesWaitUnreadIsNotShedForIdling) {
  SteppedServer server;
  std::unique_ptr<aislewing::test::RawConnection> client;
  const auto session = server.Open(client);
  client->Write("POST /api/room HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000\r\n\r\nfirst");
  ASSERT_TRUE(server.RunUntil([&] {
    const auto activity = session->Activity();
    return activity && activity->What == ShedChoice::Task::Body;
  }));
  server.RunReady();
  // Past its grace the body idles; then its client sends more, which the session, behind, has
  // not read when a shed that chose it for idling reaches it.
  server.Time().Advance(6s);
  ASSERT_FALSE(Progresses(server, *session->Activity()));
  client->Write(std::string(100, 'b'));
  std::this_thread::sleep_for(20ms);
  std::optional<bool> stayed;
  server.OnStrand([&] { session->Shed([&stayed](bool open) { stayed = open; }, true); });
  ASSERT_TRUE(server.RunUntil([&] { return stayed.has_value(); }));
  EXPECT_EQ(stayed, true);
  // Nothing more comes: chosen again, it goes.
  server.RunReady();
  server.Time().Advance(2s);
  stayed.reset();
  server.OnStrand([&] { session->Shed([&stayed](bool open) { stayed = open; }, true); });
  ASSERT_TRUE(server.RunUntil([&] { return stayed.has_value(); }));
  EXPECT_EQ(stayed, false);
}

TEST(HttpSession, AShedLooksAtWhatTheClientTookOfTheAnswerBeforeItJudgesTheClose) {
  SteppedServer server;
  std::unique_ptr<aislewing::test::RawConnection> client;
  const auto session = server.Open(client, 2 * FileBytes);
  client->Write("GET /api/file HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  server.Settle();
  // Past its grace, the answer idles as its strand last saw it.
  Looked(server, *session);
  server.Time().Advance(3s);
  ASSERT_FALSE(Progresses(server, *Looked(server, *session)));
  // The client takes half of it, and nothing looks until the shed that chose it for idling.
  const auto unacknowledged = [&] {
    return SocketProbe(server.LastDescriptor()).Unacknowledged().value_or(0);
  };
  const auto before = unacknowledged();
  ASSERT_TRUE(client->ReadAtLeast(FileBytes / 2, 2s).starts_with("HTTP/1.1 200"));
  for (const auto end = std::chrono::steady_clock::now() + 2s;
       unacknowledged() >= before && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_LT(unacknowledged(), before);
  ASSERT_FALSE(Progresses(server, *session->Activity()));
  // It no longer idles: it stays.
  std::optional<bool> stayed;
  server.OnStrand([&] { session->Shed([&stayed](bool open) { stayed = open; }, true); });
  ASSERT_TRUE(server.RunUntil([&] { return stayed.has_value(); }));
  EXPECT_EQ(stayed, true);
}

TEST(HttpSession, TheNextRequestsBytesNeverMakeAnAnswerItsClientDoesNotReadProgress) {
  SteppedServer server;
  std::unique_ptr<aislewing::test::RawConnection> client;
  const auto session = server.Open(client, 2 * FileBytes);
  client->Write("GET /api/file HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  server.Settle();
  // What its client's system took is seen; past its grace, nothing more comes.
  Looked(server, *session);
  server.Time().Advance(3s);
  ASSERT_FALSE(Progresses(server, *Looked(server, *session)));
  // The client sends the next request's head, a piece at a time, and reads nothing.
  for (const std::string_view piece : {"GET /api/now HTTP/1.1\r\n", "Host: 127.0.0.1\r\n"}) {
    client->Write(piece);
    server.Time().Advance(100ms);
    server.RunReady();
    const auto activity = Looked(server, *session);
    ASSERT_TRUE(activity);
    EXPECT_EQ(activity->What, ShedChoice::Task::Answer);
    EXPECT_FALSE(Progresses(server, *activity));
  }
}

TEST(HttpSession, WhatASessionSaysNeverComesFromASocketItsStreamHasClosed) {
  // A lingering connection is closed by its stream's own timer on the strand, before the drain's
  // completion runs: its descriptor's number may then be another connection's meanwhile.
  SteppedServer server(20ms);
  std::unique_ptr<aislewing::test::RawConnection> client;
  const auto session = server.Open(client, 2 * FileBytes);
  const int descriptor = server.LastDescriptor();
  // Waiting to be accepted before the number comes free, so that its own end does not take it.
  const auto other = server.Dial();
  client->Write("GET /api/file HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(server.RunUntil([&] { return ::fcntl(descriptor, F_GETFD) == -1; }));
  const auto before = session->Activity();
  ASSERT_TRUE(before);
  ASSERT_EQ(before->What, ShedChoice::Task::Answer);
  // Another connection takes the number, its client holding nothing unacknowledged. The lingering
  // session, asked from another thread, says what its strand saw of its own socket: an answer its
  // client never took.
  auto taker = server.AcceptPlain();
  ASSERT_EQ(taker.native_handle(), descriptor);
  server.Time().Advance(1s);
  const auto after = session->Activity();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->What, ShedChoice::Task::Answer);
  EXPECT_EQ(after->Until, before->Until);
}

TEST(SocketProbe, TheEndOfStreamAndAResetConnectionAreNoBytesOfTheAnswer) {
  // The output queue counts the end of stream once the socket is shut for sending, from its
  // sending until the peer acknowledges it (FIN_WAIT1, CLOSING, LAST_ACK); a connection reset
  // keeps the count of what was never acknowledged.
  struct Case {
    std::size_t Queued;
    int State;
    std::size_t AnswerBytes;
  };
  const Case cases[] = {
      {1, TCP_FIN_WAIT1, 0}, {1, TCP_CLOSING, 0},     {1, TCP_LAST_ACK, 0},   {5, TCP_FIN_WAIT1, 4},
      {9, TCP_LAST_ACK, 8},  {1, TCP_ESTABLISHED, 1}, {7, TCP_CLOSE_WAIT, 7}, {300, TCP_CLOSE, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SocketProbe::AnswerBytes(c.Queued, c.State), c.AnswerBytes)
        << c.Queued << " queued in state " << c.State;
  }
}

TEST(SocketProbe, SaysWhatTheSystemHoldsForThePeerOnRealSockets) {
  // A server side that writes more than its client takes in, unread.
  net::io_context io;
  tcp::acceptor acceptor(io, {net::ip::make_address("127.0.0.1"), 0});
  const auto connect = [&](tcp::socket& server) {
    auto client =
        std::make_unique<aislewing::test::RawConnection>(acceptor.local_endpoint().port());
    acceptor.accept(server);
    server.set_option(net::socket_base::send_buffer_size(int{1} << 20));
    const std::string bytes(FileBytes, 'x');
    server.non_blocking(true);
    beast::error_code ec;
    server.write_some(net::buffer(bytes), ec);
    return client;
  };
  const auto queued = [](tcp::socket& socket) {
    int bytes = 0;
    ::ioctl(socket.native_handle(), SIOCOUTQ, &bytes);
    return static_cast<std::size_t>(bytes);
  };
  const auto state = [](tcp::socket& socket) {
    tcp_info info{};
    socklen_t size = sizeof info;
    ::getsockopt(socket.native_handle(), IPPROTO_TCP, TCP_INFO, &info, &size);
    return static_cast<int>(info.tcpi_state);
  };
  {
    // Shut for sending with much still queued: the end of stream counts once among it.
    tcp::socket server(io);
    const auto client = connect(server);
    server.shutdown(tcp::socket::shutdown_send);
    ASSERT_EQ(state(server), TCP_FIN_WAIT1);
    ASSERT_GT(queued(server), 1u);
    EXPECT_EQ(SocketProbe(server.native_handle()).Unacknowledged(), queued(server) - 1);
  }
  {
    // Reset by its client: nothing will be acknowledged any more, and nothing is left to lose.
    tcp::socket server(io);
    auto client = connect(server);
    client->Reset();
    for (int i = 0; i < 200 && state(server) != TCP_CLOSE; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(state(server), TCP_CLOSE);
    ASSERT_GT(queued(server), 0u);
    EXPECT_EQ(SocketProbe(server.native_handle()).Unacknowledged(), 0u);
  }
}

/// How a connection of a followed client ends, and what the log says of it.
struct Ending {
  const char* Name;
  /// What the client and the server do to the connection, `session` serving `client`.
  std::function<void(SteppedServer&, HttpSession&, aislewing::test::RawConnection&)> Act;
  /// The end of the log's line: what the connection was doing, and why it ended.
  std::string_view Says;

  friend void PrintTo(const Ending& ending, std::ostream* os) { *os << ending.Name; }
};

class AFollowedConnection : public testing::TestWithParam<Ending> {};

TEST_P(AFollowedConnection, HasItsEndLoggedWithItsPortAndTheCauseThatSettledIt) {
  aislewing::test::CapturedLog log;
  SteppedServer server(2s, {"127.0.0.1"}, log.MakeLogger());
  std::unique_ptr<aislewing::test::RawConnection> client;
  const auto session = server.Open(client);
  server.RunReady();
  GetParam().Act(server, *session, *client);
  server.Settle();
  // A client the log does not follow costs no line.
  std::unique_ptr<aislewing::test::RawConnection> other;
  server.Open(other, 0, {"127.0.0.2"})->Cancel();
  server.Settle();
  std::vector<std::string> lines;
  for (const auto& message : log.Messages()) {
    if (message.starts_with("Connection ")) lines.push_back(message);
  }
  ASSERT_EQ(lines.size(), 1u) << testing::PrintToString(lines);
  const std::string port = std::to_string(client->LocalPort());
  EXPECT_TRUE(lines[0].starts_with("Connection 127.0.0.1 port " + port + " ended ")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(GetParam().Says)) << lines[0];
}

/// Writes `bytes`, and has the session read them.
void Sends(SteppedServer& server, aislewing::test::RawConnection& client, std::string_view bytes) {
  client.Write(bytes);
  server.RunReady();
}

/// Reads the answer to its end, then closes: a lingering session then ends.
void ReadsAndLeaves(aislewing::test::RawConnection& client) {
  client.ReadToEnd(2s);
  client.Close();
}

INSTANTIATE_TEST_SUITE_P(
    HttpSession, AFollowedConnection,
    testing::Values(
        Ending{"ClientLeavesSilent",
               [](SteppedServer&, HttpSession&, aislewing::test::RawConnection& client) {
                 client.Close();
               },
               "while Connected: its client ended it"},
        Ending{"AnsweredAndClosed",
               [](SteppedServer& server, HttpSession&, aislewing::test::RawConnection& client) {
                 Sends(server, client,
                       "GET /api/now HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
                 server.Settle();
                 ReadsAndLeaves(client);
               },
               "while Answer: closed after its answer; its last answer 200"},
        // Answered 408 and closed after it: the time ended it, not the answer.
        Ending{"HeadRunsOutOfTime",
               [](SteppedServer& server, HttpSession& session,
                  aislewing::test::RawConnection& client) {
                 Sends(server, client, "GET /api/now HTTP/1.1\r\n");
                 server.Time().Advance(31s);
                 session.Expire();
                 server.Settle();
                 ReadsAndLeaves(client);
               },
               "while Head: its request head ran out of time; its last answer 408"},
        Ending{"BodyFallsBelowTheRate",
               [](SteppedServer& server, HttpSession& session,
                  aislewing::test::RawConnection& client) {
                 Sends(server, client,
                       "POST /api/room HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: "
                       "1000\r\n\r\nfirst");
                 server.Time().Advance(6s);
                 session.Expire();
                 server.Settle();
                 ReadsAndLeaves(client);
               },
               "while Body: its body fell below the minimum rate; its last answer 408"},
        Ending{"ShedForIdling",
               [](SteppedServer& server, HttpSession& session, aislewing::test::RawConnection&) {
                 server.Time().Advance(1s);
                 session.Shed({}, true);
               },
               "while Connected: shed for idling"},
        Ending{"ShedPastItsShare",
               [](SteppedServer& server, HttpSession& session,
                  aislewing::test::RawConnection& client) {
                 Sends(server, client, "GET /api/now HTTP/1.1\r\n");
                 server.Time().Advance(1s);
                 session.Shed();
               },
               "while Head: shed though not idling, its address past its share"},
        Ending{"ServerStops",
               [](SteppedServer&, HttpSession& session, aislewing::test::RawConnection&) {
                 session.Cancel();
               },
               "while Connected: the server stopped"}),
    [](const testing::TestParamInfo<Ending>& info) { return info.param.Name; });

TEST(HttpSession, ABodyReadWholeHoldsItsTextAloneAndGivesItsReadsRoomBack) {
  SteppedServer server;
  std::unique_ptr<aislewing::test::RawConnection> client;
  server.Open(client);
  constexpr std::size_t Length = 65536;
  client->Write("POST /api/room HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                std::to_string(Length) + "\r\n\r\n" + std::string(Length, 'b'));
  ASSERT_TRUE(server.RunUntil([&] { return server.RoomWhenHandled > 0; }));
  EXPECT_EQ(server.RoomWhenHandled, Length);
  server.Settle();
  EXPECT_TRUE(client->ReadUntil("\r\n\r\n3", 2s).starts_with("HTTP/1.1 200"));
}

}  // namespace
}  // namespace aislewing::host::detail

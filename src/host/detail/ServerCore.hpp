#pragma once

// What the running server owns: its doors and accepts, its threads, the connections' counts and
// list, the body budgets and the seat slots, and the sheds that free descriptors.

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core/error.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "api/IpAddress.hpp"
#include "common/Clock.hpp"
#include "common/Log.hpp"
#include "common/RepeatedWarning.hpp"
#include "host/HttpServer.hpp"
#include "host/RequestPipeline.hpp"
#include "host/detail/BodyBudget.hpp"
#include "host/detail/DescriptorBounds.hpp"
#include "host/detail/MemoryTrim.hpp"
#include "host/detail/SeatSlots.hpp"

namespace aislewing::host::detail {

namespace beast = boost::beast;
namespace net = boost::asio;
using tcp = net::ip::tcp;

class BeastWebSocket;
class HttpSession;

/// The address of an accepted peer or a bound listener as the bridge names addresses.
api::IpAddress FromAsio(const net::ip::address& address);

/// Whether a peer is this PC itself (IsThisPc, by its api::ClientKey): 127.0.0.1 or ::1 (also
/// IPv4-mapped), the addresses its own browser and tools connect from. Its requests (the bridge
/// window, package installs) have room and connections of their own that no client of the local
/// network can take. (A program of this PC that picks another loopback address to send from
/// counts as a host of its own.)
bool FromThisPc(const std::optional<api::IpAddress>& remote);

/// Which websocket holds a seat slot.
using SeatId = SeatSlots<std::weak_ptr<BeastWebSocket>>::Id;

/// Stops a request's abort signal when the server stops.
struct AbortRequest {
  std::stop_source Source;
  void operator()() const noexcept { Source.request_stop(); }
};

/// How many connections are alive (sessions, and the websockets they became), how many of them
/// still hold their sockets, how many of those are websockets given up and on their way out, and
/// how many have closed since the server began. A session that closed its socket (or handed it to
/// a websocket, which counts on its own) lives on until its last handler has run, holding no
/// descriptor meanwhile. A websocket given up holds its socket until it is gone, counted as going
/// from the moment it was given up: that and its leaving change the counts under one lock, so no
/// reader ever finds it both gone from the going and still held.
///
/// Threading: any thread; one mutex guards the counts.
class LiveConnections {
 public:
  void Enter();
  /// One alive has let its socket go before it is gone; `going`: it was counted as going (Going),
  /// which it no longer is.
  void LetGo(bool going = false);
  /// One alive that holds its socket was given up (a websocket): going from now until it leaves.
  void Going();
  /// One alive is gone; `letGo`: it had let its socket go before (LetGo); `going`: it was counted
  /// as going (Going).
  void Leave(bool letGo = false, bool going = false);
  int Count() const;
  /// Those alive that still hold their sockets: what the bound of connections counts.
  int Holding() const;
  /// Those that still hold their sockets and were not given up (Going).
  int HoldingNotGoing() const;
  /// Waits at most `budget` until none is alive; how many still are.
  int WaitForNone(std::chrono::milliseconds budget);
  std::uint64_t Closed() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  int live_ = 0;
  int letGo_ = 0;
  int going_ = 0;
  std::uint64_t closed_ = 0;
};

/// The sessions, as weak pointers, so that the watchdog, a shed and a stop can reach them.
///
/// Threading: any thread; one mutex guards the list.
class SessionList {
 public:
  void Add(const std::shared_ptr<HttpSession>& session);
  /// The sessions alive; the expired ones leave the list.
  std::vector<std::shared_ptr<HttpSession>> Alive();

 private:
  std::mutex mutex_;
  std::vector<std::weak_ptr<HttpSession>> sessions_;
  /// The list's size after its last pruning: it is pruned again once it has doubled, so that a
  /// burst of connections costs no scan per accept.
  std::size_t kept_ = 0;
};

/// Everything the running server owns, from binding to stopping: the listeners and their
/// accepts, the threads, the connections' counts and lists, the body budgets and the seat slots.
///
/// Members are destroyed in reverse order of declaration, so that nothing reaches what is gone:
/// the watchdog first (joined), then the I/O threads (joined by Stop), the listeners and their
/// pauses and the work guard (all of the io_context), the worker pool (its queued handlers hold
/// sessions, whose sockets belong to the io_context and whose ends report to the counts below),
/// the io_context (its queued handlers hold sessions and websockets too), and only then the seat
/// slots, the sessions' list, the live count, the warnings and the body budgets that sessions and
/// websockets give back to as they go, and what every part reads (stop signal, limits, clock,
/// log, options, pipeline). A body waiting for room holds its session through the wait's
/// callback, so Stop drops those callbacks once the I/O threads have ended, while the io_context
/// and the counts are still there for the sessions that go with them.
///
/// Doors: every listener the options name, and, beside a wildcard one, a listener of this PC's
/// own on the loopback address and the same port (see Bind): connections to 127.0.0.1 or ::1
/// come through it and never wait in a queue behind the local network's. This PC's door accepts
/// whatever the local network holds: when the system has no descriptor left for it, a descriptor
/// kept in reserve is let go for its connection, and the local network gives one up (a plain
/// connection as ShedChoice picks it, or else a websocket past its address's share).
///
/// Threading: Start and Stop run on the controlling thread. The members that sessions use are
/// immutable after Start (Pipeline, Options, Log, Time, the limits) or guard themselves (the
/// budgets, the warnings, Live, the stop signal, the seat slots behind seatsMutex_); each
/// listener's accepts run on its door's chain (a strand of the I/O threads), its sheds one at a
/// time across the doors behind shedding_, the watchdog on a thread of its own.
class ServerCore {
 public:
  ServerCore(std::shared_ptr<const RequestPipeline> pipeline, HttpServerOptions options,
             Logger log);
  ~ServerCore();
  ServerCore(const ServerCore&) = delete;
  ServerCore& operator=(const ServerCore&) = delete;

  /// Binds every endpoint (throws std::system_error when one fails, leaving nothing running),
  /// then accepts on the I/O threads and runs the watchdog.
  void Start();
  /// See HttpServer::Stop.
  void Stop(std::chrono::milliseconds budget);
  const std::vector<ListenEndpoint>& Bound() const { return bound_; }

  /// Starts serving an accepted connection.
  void Serve(tcp::socket&& socket);

  /// A websocket of the client `clientKey` asks for a slot (see SeatSlots): `exempt` for this
  /// PC's bridge window. When it may open, `open(id)` makes the socket (which enters Live, and
  /// calls WebSocketGone with that id as it goes) and gives what is kept of it; a websocket given
  /// up for it is closed at once with 1013. None when refused.
  std::optional<SeatId> TakeSeat(const std::string& clientKey, bool exempt,
                                 const std::function<std::weak_ptr<BeastWebSocket>(SeatId)>& open);
  /// The websocket `id` of `clientKey` has gone, its socket closed: its slot is free (unless it
  /// was given up), a door waiting for room looks again, and it leaves Live. The server may be
  /// gone once it returns.
  void WebSocketGone(const std::string& clientKey, SeatId id);
  /// A connection let its descriptor go or began to idle: a door waiting for room looks again
  /// now, on its chain (see AcceptLater). Any thread; cheap when no door waits.
  void RoomMayHaveCome();
  /// A look that a shed asked of a connection's strand before its choice (AskToLook) has run:
  /// the last of the round ends it, and the doors waiting for it choose. Any thread; whether it
  /// ended the round. (A look dropped unrun as the server stops leaves its round under way, and
  /// nothing sheds any more.)
  bool Looked();

  /// For tests, which drive a core that is not started: sets the bound of connections as
  /// counting the descriptors would (0 for none).
  void BoundConnectionsForTest(std::size_t most) { maxAccepted_ = most; }
  /// For tests: sets the seat slots as counting the descriptors would.
  void BoundWebSocketsForTest(std::size_t most) {
    std::lock_guard lock(seatsMutex_);
    seats_->SetSlots(most);
  }
  /// For tests: sheds as this PC's door (`forThisPc`) or the local network's does for `waiting`
  /// connections, `systemShort` when the system refused a descriptor (ShedConnections); how many
  /// it chose.
  std::size_t ShedForTest(std::size_t waiting, bool forThisPc, bool systemShort = false) {
    return ShedConnections(waiting, forThisPc, systemShort).Chosen;
  }
  /// For tests: `hook` runs in each round of looks once a shed has asked them and before the
  /// asking lets the round end, where an I/O thread free at once would have run them.
  void LooksAskedForTest(std::function<void()> hook) { looksAsked_ = std::move(hook); }
  /// For tests, set while no connection runs: `hook` runs each time room may have come
  /// (RoomMayHaveCome), before any door waiting for it is woken, started or not.
  void RoomWakesForTest(std::function<void()> hook) { roomWakes_ = std::move(hook); }

  /// Stops every request's abort signal as the server stops.
  std::stop_token Stopping() const { return stop_.get_token(); }
  bool StopRequested() const { return stop_.stop_requested(); }
  /// Where handlers run (they may block): those of this PC's connections apart, when it has a
  /// door of its own (`own`), so that its commands never wait for threads behind the local
  /// network's requests.
  net::thread_pool::executor_type Workers(bool own = false) {
    return own && thisPcDoor_ ? ownWorkers_.get_executor() : workers_.get_executor();
  }
  /// The connections' I/O context, run by the I/O threads once started (a core that is not
  /// started is run by whoever drives it, a handler at a time).
  net::io_context& Context() { return io_; }

  const std::shared_ptr<const RequestPipeline> Pipeline;
  const HttpServerOptions Options;
  const Logger Log;
  Clock& Time;
  /// What request bodies hold in memory, the local network's and this PC's apart.
  BodyBudget LanBodies;
  BodyBudget OwnBodies;
  RepeatedWarning BodiesGivenUp{Log};
  LiveConnections Live;

 private:
  /// A listener and the pause of its accepts after a failure.
  ///
  /// Its accepts are one chain of steps: an accept's completion, the end of a pause, a waker's
  /// call. They all run on Chain, one at a time, and so does whatever else touches the acceptor
  /// or the pause's timer (Stop's close), which are not safe for two threads at once; wakers
  /// from any thread (RoomMayHaveCome) only take the pause's number and post to it.
  struct Door {
    /// The I/O context its listener and connections run on.
    net::io_context* Io = nullptr;
    net::strand<net::io_context::executor_type> Chain;
    /// Both run their completions on Chain.
    std::unique_ptr<tcp::acceptor> Acceptor;
    std::unique_ptr<net::steady_timer> Pause;
    /// This PC's own door (a loopback listener beside a wildcard one): not bounded by the
    /// local network's connections, and given a descriptor from the reserve when none is free.
    bool ThisPc = false;
    /// The pause of its accepts that waits for room, 0 for none: whichever ends it first, its
    /// time running out or a connection letting its descriptor go or beginning to idle
    /// (RoomMayHaveCome), takes the number and goes on accepting; the other finds it gone.
    std::unique_ptr<std::atomic<std::uint64_t>> WaitingForRoom =
        std::make_unique<std::atomic<std::uint64_t>>(0);
    /// The pauses for room it has begun (the chain's alone).
    std::uint64_t RoomPauses = 0;
    /// A wait for a connection to arrive is under way: one at a time, whichever pause it ends
    /// (the chain's alone).
    bool WatchingArrivals = false;
  };

  /// Accepts on one door; after a failure waits `backoff` (10 ms doubling to 1 s, back to none
  /// after a success) so that a lack of descriptors never turns into a spin.
  void Accept(Door& door, std::chrono::milliseconds backoff);
  /// Out of descriptors (`ec`, or none when the bound of connections is reached): sheds what the
  /// bound needs for the connections waiting, and accepts again as soon as a connection lets its
  /// descriptor go or begins to idle, and within HeadGrace at the latest (what is fresh or passed
  /// over turns by then), or once the next shed's spacing allows; after any other failure, after a
  /// pause twice `failures` long, at least 10 ms and at most 1 s.
  void AcceptLater(Door& door, std::chrono::milliseconds failures, beast::error_code ec);
  /// Pauses `door`'s accepts for `wait` at most, ended early when room may have come, or, with
  /// `orArrival`, when a connection comes to be accepted, or, with `orLooks`, at once when the
  /// round of looks its shed waits for has ended already; then accepts with `next` as its
  /// failures.
  void WaitForRoom(Door& door, std::chrono::steady_clock::duration wait,
                   std::chrono::milliseconds next, bool orArrival, bool orLooks);
  /// Whether as many connections are open as the local network's doors accept.
  bool Full() const;
  /// The most connections one shed closes: MaxShed, or a sixteenth of those open when more.
  std::size_t MostShed() const;
  /// Takes at once up to MaxAcceptBatch more connections that wait on the (non-blocking)
  /// listener: while the I/O threads are busy, one accept a turn would leave descriptors that a
  /// shed freed unused, and the client it was shed for behind the connections queued before it.
  /// The error that stopped it, none when no more wait or the server is Full (this PC's door is
  /// never Full). Adds how many it took to `taken`.
  beast::error_code AcceptWaiting(Door& door, std::size_t& taken);
  /// This PC's door found no descriptor free: lets one of the reserve go and takes the
  /// connection waiting with it, then has the local network give a descriptor up in its stead.
  /// False when the reserve is spent or nothing was waiting.
  bool AcceptFromReserve(Door& door);
  /// Keeps Reserve descriptors open while it can (after some were let go).
  void RefillReserve();
  /// Out of descriptors: closes plain connections as ShedChoice picks them, no more than the bound
  /// needs, counted as they are listed, for the `waiting` connections to be accepted (with
  /// `systemShort`, the system refused a descriptor: at least that many, whatever the bound), so
  /// that the next accepts can take what waits, up to a request such as "/api/health" from an
  /// address that holds few. This PC's connections go last, and never with `forThisPc` or where
  /// this PC has a door of its own. With `forThisPc`, when the bound still needs one closed (or
  /// the system refused a descriptor) and the local network has no plain connection to give, a
  /// websocket past its address's share gives its slot and descriptor up.
  /// The local network's sheds are spaced so that they take at most ShedSharePercent of a core's
  /// time, and one that took only what idles at addresses within their share comes MinShedSpacing
  /// after the last at least: one that comes sooner does nothing, and says how long until the
  /// next may come. Sheds run one at a time across the doors (shedding_): this PC's waits for one
  /// under way, the local network's does nothing and says to look again a moment later. Says
  /// how many it closes.
  struct ShedOutcome {
    /// How long until the shed may come, when it came too soon to do anything (or met another
    /// under way), or until it comes again at the latest, when it waits for the strands to look
    /// (ChooseToShed).
    std::optional<std::chrono::steady_clock::duration> HeldBack;
    /// The connections it handed closes out to.
    std::size_t Chosen = 0;
    /// It waits for a round of looks, whose end wakes its door.
    bool ForLooks = false;
  };
  ShedOutcome ShedConnections(std::size_t waiting, bool forThisPc = false,
                              bool systemShort = false);
  /// How long until the local network's next shed may come; none when it may now.
  std::optional<std::chrono::steady_clock::duration> UntilNextShed() const;
  /// A session chosen to be closed, whether for idling and whether its address held more than
  /// its share (ShedChoice::Chosen).
  struct ToShed {
    std::shared_ptr<HttpSession> Session;
    bool IdleOnly = false;
    bool PastShare = false;
  };
  /// The sessions to close, as ShedChoice picks them from every open plain connection (this PC's
  /// only `withOwn`), no more than the bound still needs for `waiting` (at least `waiting` with
  /// `systemShort`) as they are listed. With `afterLooks` (the local network's sheds), an answer
  /// in flight is weighed by what its client has acknowledged by the choice: the strands of those
  /// listed look first (AskToLook), and none is chosen until they have, the round's end waking
  /// the doors (when every look ran within the asking, the choice comes at once); `asked` is then
  /// what asking for the round cost the sheds before this one. This PC's sheds, which may not
  /// wait, weigh what the strands saw last.
  std::optional<std::vector<ToShed>> ChooseToShed(std::size_t waiting, bool withOwn,
                                                  bool systemShort, bool afterLooks,
                                                  std::chrono::nanoseconds& asked);
  /// What holds a descriptor under the bound and is not on its way out already (closing_, and
  /// websockets given up).
  std::size_t HeldNotGoing() const;
  /// When a round of looks ended a moment ago and no choice was made on it yet, this one is: what
  /// asking for it cost. None otherwise (a round that ended long ago is dropped with its cost).
  std::optional<std::chrono::nanoseconds> TakeLooks();
  /// Where a round of looks stands for a shed that would choose.
  enum class Round {
    /// No connection listed has an answer in flight: nothing to wait for.
    None,
    /// Looks of the round (this shed's or another's) are still to run.
    UnderWay,
    /// Every look of the round this shed began ran within its asking.
    Ended,
  };
  /// Has the strands of `sessions` with an answer in flight look at it, unless a round is under
  /// way already.
  Round AskToLook(const std::vector<std::shared_ptr<HttpSession>>& sessions);
  /// Has each of `chosen` closed on its own strand, if it still may go when the strand gets to
  /// it; one that stays holds its descriptor, which the next shed counts again.
  void HandOutCloses(std::vector<ToShed> chosen);
  /// A shed took `took` of processor time: the local network's next waits until that is
  /// ShedSharePercent of the time since, and until `notBefore` at least.
  void SpaceSheds(std::chrono::nanoseconds took, std::chrono::steady_clock::time_point notBefore);
  /// Counts the descriptors the program holds besides its connections and sets the bounds from
  /// what is free (DescriptorBounds); at most once a second, unless `now`. Websockets past a
  /// bound that fell give their descriptors up.
  void CountDescriptors(bool now = false);
  /// Websockets given up, each with its address.
  using GivenUpSeats = std::vector<std::pair<std::weak_ptr<BeastWebSocket>, std::string>>;
  /// Up to `count` websockets past their addresses' shares give up their slots and descriptors
  /// (SeatSlots::GiveUpOne), each counted as going (Live.Going) until it is gone. Under
  /// seatsMutex_; the caller closes them (CloseGivenUp) once it has let that go.
  GivenUpSeats GiveUpSeats(std::size_t count, Clock::Duration now);
  /// Closes the websockets given up, for another's slot or for a descriptor, with 1013 at once,
  /// and says so once in a while (`warning`, naming {Address}).
  void CloseGivenUp(const GivenUpSeats& seats, std::string_view warning);
  /// Every sweep until `stop`: ends the reads whose time is up, closes bodies waiting for room
  /// whose clients left, and hands free memory back to the system when there can be some.
  void RunWatchdog(std::stop_token stop);
  /// Opens, binds and listens on every endpoint of the options, and on this PC's doors beside
  /// the wildcard ones; throws on the first failure of an endpoint of the options.
  void Bind();
  /// Opens a socket bound to `where` on `executor`, shared with `reusePort` (SO_REUSEPORT);
  /// throws when the bind fails (as it does when the port is taken).
  std::unique_ptr<tcp::acceptor> Open(const net::any_io_executor& executor,
                                      const tcp::endpoint& where, bool reusePort);
  /// Opens a listener on `where` on `executor`, shared with `reusePort` (SO_REUSEPORT),
  /// non-blocking.
  std::unique_ptr<tcp::acceptor> Listen(const net::any_io_executor& executor,
                                        const tcp::endpoint& where, bool reusePort);

  std::stop_source stop_;
  /// The descriptor limit; none when unlimited.
  std::optional<std::size_t> limit_;
  /// The websockets' bound (DescriptorBounds::WebSockets), as last counted.
  std::atomic<std::size_t> maxWebSockets_ = 0;
  /// The connections' bound (DescriptorBounds::Connections) as last counted; 0 for none.
  std::atomic<std::size_t> maxAccepted_ = 0;
  /// When the local network's next shed may come (steady clock ticks): see ShedConnections.
  std::atomic<std::int64_t> nextShed_ = 0;
  /// Connections chosen by a shed whose strands have not taken the close up yet: the next shed
  /// counts them as going.
  std::atomic<std::size_t> closing_ = 0;
  /// Held by a shed from its count of what is held to its marks of what it chose (closing_, each
  /// session's ShedPending), so that the next, whichever door's, counts those as going and lists
  /// none of them: else two doors' sheds could each close what the bound needs.
  std::mutex shedding_;
  /// A round of looks is under way (AskToLook), and the looks of it yet to run; when the last
  /// round ended (steady clock ticks), 0 once a choice was made on it (or it was dropped).
  std::atomic<bool> looking_ = false;
  std::atomic<std::size_t> looksLeft_ = 0;
  std::atomic<std::int64_t> lookedAt_ = 0;
  /// The processor time the sheds that asked for the round under way (or ended, not yet chosen
  /// on) took: counted in the spacing of the choice made on that round, and of no other.
  /// Guarded by shedding_.
  std::chrono::nanoseconds roundCost_{0};
  /// The tests' hook in each round of looks (LooksAskedForTest).
  std::function<void()> looksAsked_;
  /// The tests' hook where room may have come (RoomWakesForTest).
  std::function<void()> roomWakes_;
  /// When the descriptors were last counted (steady clock ticks), so that a flood makes the
  /// count once a second at most.
  std::atomic<std::int64_t> counted_ = 0;
  /// Descriptors held open (of /dev/null) for this PC's door when the system has none free.
  std::mutex reserveMutex_;
  std::vector<int> reserve_;
  std::atomic<bool> reserveShort_ = false;
  MemoryTrim trim_;  ///< the watchdog's alone
  RepeatedWarning acceptFailed_{Log};
  RepeatedWarning connectionsFull_{Log};
  RepeatedWarning webSocketsFull_{Log};
  RepeatedWarning seatsShared_{Log};
  SessionList sessions_;
  std::mutex seatsMutex_;
  /// Guarded by seatsMutex_; its slots are set as the descriptors are counted.
  std::optional<SeatSlots<std::weak_ptr<BeastWebSocket>>> seats_;

  net::io_context io_;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work_;
  net::thread_pool workers_;
  /// This PC's door and its connections, with a thread of their own: on a core that the local
  /// network's connections keep busy, the system still runs it as soon as this PC's bytes come,
  /// where in the shared context they would wait their turn behind every handler queued before.
  net::io_context ownIo_;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> ownWork_;
  net::thread_pool ownWorkers_;
  std::vector<Door> doors_;
  /// This PC has a door of its own (set by Bind): its connections are never shed for the local
  /// network's.
  bool thisPcDoor_ = false;
  std::vector<ListenEndpoint> bound_;
  std::vector<std::thread> threads_;
  std::jthread watchdog_;
  bool started_ = false;
  bool stopped_ = false;
};

}  // namespace aislewing::host::detail

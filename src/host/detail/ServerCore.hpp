#pragma once

// Transport internals: included only by the server's own .cpp files.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core/error.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "api/IpAddress.hpp"
#include "api/RouteTable.hpp"
#include "common/Clock.hpp"
#include "common/Log.hpp"
#include "common/RepeatedWarning.hpp"
#include "host/HttpServer.hpp"
#include "host/RequestPipeline.hpp"
#include "host/detail/BeastWebSocket.hpp"
#include "host/detail/BodyBudget.hpp"

namespace aislewing::host::detail {

namespace beast = boost::beast;
namespace net = boost::asio;
using tcp = net::ip::tcp;

/// The address of an accepted peer or a bound listener as the bridge names addresses.
api::IpAddress FromAsio(const net::ip::address& address);

/// Whether a peer is this PC itself: 127.0.0.1 or ::1 (also IPv4-mapped), the addresses its own
/// browser and tools connect from. Its requests (the bridge window, package installs) have room
/// and connections of their own that no client of the local network can take. (A program of
/// this PC that picks another loopback address to send from counts as a host of its own.)
bool FromThisPc(const std::optional<api::IpAddress>& remote);

/// The kernel send buffer of a websocket connection.
constexpr int WebSocketSendBufferBytes = 256 * 1024;

/// A connection costs little until it sends: its first read asks for this much.
constexpr std::size_t MinReadBytes = 1024;
/// The most one read asks for, reached by a client that keeps filling its reads (an upload).
constexpr std::size_t MaxReadBytes = 64 * 1024;
/// What one connection may send that is read and thrown away (a body its answer did not need,
/// what comes after the answer): as much as a body the server reads.
constexpr std::size_t MaxDrainedBytes = api::RouteTable::DefaultMaxBodyBytes;
/// The longest chunk-size line (with its extensions) and the longest trailer field: a size line
/// is a few hex digits and an extension or two, a trailer field a short header field.
constexpr std::size_t MaxChunkLineBytes = 4096;
/// How often the read time-outs are checked.
constexpr std::chrono::seconds SweepInterval(1);
/// How many connections must have closed since the most that were open before the allocator's
/// free memory is handed back to the system.
constexpr int TrimAfterClosing = 256;
/// How many connections go each time accepting fails for want of descriptors: as many as wait
/// to be accepted, within these bounds.
constexpr std::size_t MinShed = 16;
constexpr std::size_t MaxShed = 256;
/// The most connections taken in one turn of an accept.
constexpr std::size_t MaxAcceptBatch = 64;
/// How a seat given up to make room for another address's seat is closed: "try again later",
/// which the seat does once the slots have room again.
constexpr std::uint16_t SeatSlotsFullStatus = 1013;
constexpr std::string_view SeatSlotsFullReason = "seat slots are full";
/// How long a seat given up has to answer its close before its connection is dropped, and how
/// many such seats may be going at once (each still holds a descriptor) before a newcomer past
/// the slots waits for them.
constexpr std::chrono::seconds SeatCloseGrace(1);
constexpr std::size_t MaxSeatsClosing = 8;

class HttpSession;

/// Stops a request's abort signal when the server stops.
struct AbortRequest {
  std::stop_source Source;
  void operator()() const noexcept { Source.request_stop(); }
};

/// Everything the running server owns. Members are destroyed in reverse order: the watchdog
/// first, the acceptors before the io_context, and the io_context (with the handlers still queued
/// in it) before the counters those handlers report to.
///
/// Threading: the acceptors run on the I/O threads; the watchdog on a thread of its own. LiveMutex
/// guards Live and PeakLive, TrackMutex the lists of sessions and sockets.
class ServerCore {
 public:
  ServerCore(std::shared_ptr<const RequestPipeline> pipeline, HttpServerOptions options, Logger log)
      : Pipeline(std::move(pipeline)),
        Options(std::move(options)),
        Log(std::move(log)),
        Time(Options.Time != nullptr ? *Options.Time : SystemClock::Instance()),
        LanBodies(Options.BodyMemoryBytes),
        OwnBodies(Options.OwnBodyMemoryBytes),
        Workers(std::max<std::size_t>(1, Options.WorkerThreads)) {}

  void Enter() {
    std::lock_guard lock(LiveMutex);
    PeakLive = std::max(PeakLive, ++Live);
  }
  void Leave() {
    std::lock_guard lock(LiveMutex);
    if (--Live == 0) LiveChanged.notify_all();
  }
  void Track(const std::shared_ptr<HttpSession>& session);
  /// A websocket of the client `clientKey`, which it counts toward when connections are shed
  /// and, a seat's, when seat slots are shared out.
  void Track(const std::shared_ptr<BeastWebSocket>& socket, std::string clientKey, bool admin) {
    std::lock_guard lock(TrackMutex);
    std::erase_if(Sockets, [](const auto& tracked) { return tracked.Socket.expired(); });
    Sockets.push_back({socket, std::move(clientKey), admin});
  }
  /// Accepts on one listener; after a failure waits `backoff` (10 ms doubling to 1 s, back to
  /// none after a success) so that a lack of descriptors never turns into a spin.
  void Accept(tcp::acceptor& acceptor, net::steady_timer& pause, std::chrono::milliseconds backoff);
  /// Out of descriptors (`ec`, or none when MaxAccepted are open): sheds connections and accepts
  /// again after a pause twice `failures` long, at least 10 ms and at most 1 s.
  void AcceptLater(tcp::acceptor& acceptor, net::steady_timer& pause,
                   std::chrono::milliseconds failures, beast::error_code ec);
  /// Whether MaxAccepted connections are open.
  bool Full();
  /// Starts serving an accepted connection.
  void Serve(tcp::socket&& socket);
  /// Takes at once up to MaxAcceptBatch more connections that wait on the (non-blocking)
  /// listener: while the I/O threads are busy, one accept a turn would leave descriptors that a
  /// shed freed unused, and the client it was shed for behind the connections queued before it.
  /// The error that stopped it, none when no more wait or the server is Full.
  beast::error_code AcceptWaiting(tcp::acceptor& acceptor);
  /// How many connections wait in the listener's queue (0 when the system does not say).
  static std::size_t Queued(tcp::acceptor& acceptor);
  /// Out of descriptors: closes up to `count` connections as ShedChoice picks them (every
  /// connection and websocket counting toward its address), so that the next accepts can take
  /// what waits, up to a request such as "/api/health" from an address that holds few.
  void ShedConnections(std::size_t count);
  /// Whether another websocket may open for the client `clientKey`: the last descriptors stay
  /// for plain requests and the bridge window. When seat slots are full they are shared by
  /// address: a seat of an address holding less than an equal share (the slots divided by the
  /// addresses holding seats, the asking one included) still opens, and the address holding
  /// most, when it holds more than its share, gives up its newest seat, closed with 1013 ("try
  /// again later"), so that a seat within its share is never closed.
  bool RoomForWebSocket(bool admin, const std::string& clientKey);
  /// Every SweepInterval until `stop`: ends the reads whose time is up, and hands the memory of
  /// closed connections back to the system once many have closed.
  void RunWatchdog(std::stop_token stop);

  const std::shared_ptr<const RequestPipeline> Pipeline;
  const HttpServerOptions Options;
  const Logger Log;
  Clock& Time;
  /// What request bodies hold in memory, the local network's and this PC's apart; they outlive
  /// every session, which gives its room back.
  BodyBudget LanBodies;
  BodyBudget OwnBodies;
  RepeatedWarning AcceptFailed{Log};
  RepeatedWarning ConnectionsFull{Log};
  RepeatedWarning WebSocketsFull{Log};
  RepeatedWarning SeatsShared{Log};
  RepeatedWarning BodiesGivenUp{Log};
  std::stop_source Stop;
  /// Websockets that may live at once: the descriptor limit less a reserve for plain requests
  /// and files; none when unlimited.
  std::optional<int> MaxLive;
  /// Connections accepted at most: the descriptor limit less a few for the bridge's own files
  /// (the log, reports, packages, files being served), so that a flood of connections never
  /// makes them fail; none when unlimited or too small to spare them (accepting then goes on
  /// until the system refuses).
  std::optional<int> MaxAccepted;

  std::mutex LiveMutex;
  std::condition_variable LiveChanged;
  int Live = 0;      ///< sessions and websockets alive; guarded by LiveMutex
  int PeakLive = 0;  ///< the most alive since memory was last handed back; guarded by LiveMutex

  std::mutex TrackMutex;
  std::vector<std::weak_ptr<HttpSession>> Sessions;  ///< guarded by TrackMutex
  std::size_t SessionsKept = 0;  ///< Sessions' size after its last pruning; guarded by TrackMutex
  struct TrackedSocket {
    std::weak_ptr<BeastWebSocket> Socket;
    std::string ClientKey;
    bool Admin = false;    ///< the bridge window's, which takes no seat slot
    bool GivenUp = false;  ///< closed to make room for another address's seat
  };
  std::vector<TrackedSocket> Sockets;  ///< guarded by TrackMutex

  net::thread_pool Workers;
  net::io_context Io;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> Work;
  std::vector<std::unique_ptr<tcp::acceptor>> Acceptors;
  std::vector<std::unique_ptr<net::steady_timer>> AcceptPauses;  ///< one per acceptor
  std::vector<ListenEndpoint> Bound;
  std::vector<std::thread> Threads;
  std::jthread Watchdog;
  bool Started = false;
  bool Stopped = false;

 private:
  /// The sessions alive, the expired ones dropped from the list (a weak pointer keeps its
  /// session's memory).
  std::vector<std::shared_ptr<HttpSession>> LiveSessions();
};

}  // namespace aislewing::host::detail

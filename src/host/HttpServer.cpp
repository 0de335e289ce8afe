#include "host/HttpServer.hpp"

#include <linux/sockios.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/url/parse.hpp>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <unordered_map>

#include "api/ConditionalRequest.hpp"
#include "api/PendingAnswer.hpp"
#include "common/RepeatedWarning.hpp"
#include "common/Text.hpp"
#include "host/detail/BeastWebSocket.hpp"
#include "host/detail/BodyBudget.hpp"
#include "host/detail/ChunkFramingBound.hpp"
#include "host/detail/FileRangeBody.hpp"
#include "host/detail/RequestHead.hpp"
#include "host/detail/ShedChoice.hpp"

namespace aislewing::host {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

std::ostream& operator<<(std::ostream& os, const ListenEndpoint& endpoint) {
  return os << "ListenEndpoint { Address = " << endpoint.Address << ", Port = " << endpoint.Port
            << " }";
}

namespace {

api::IpAddress FromAsio(const net::ip::address& address) {
  api::IpAddress out;
  if (address.is_v4()) {
    const auto bytes = address.to_v4().to_bytes();
    std::copy(bytes.begin(), bytes.end(), out.Bytes.begin());
  } else {
    const auto bytes = address.to_v6().to_bytes();
    std::copy(bytes.begin(), bytes.end(), out.Bytes.begin());
    out.IsV6 = true;
  }
  return out;
}

net::ip::address ToAsio(const api::IpAddress& address) {
  if (!address.IsV6) {
    net::ip::address_v4::bytes_type bytes{};
    std::copy_n(address.Bytes.begin(), 4, bytes.begin());
    return net::ip::address_v4(bytes);
  }
  net::ip::address_v6::bytes_type bytes{};
  std::copy(address.Bytes.begin(), address.Bytes.end(), bytes.begin());
  return net::ip::address_v6(bytes);
}

}  // namespace

namespace detail {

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
        Bodies(Options.BodyMemoryBytes),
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
  /// A websocket of the client `clientKey`, which it counts toward when connections are shed.
  void Track(const std::shared_ptr<BeastWebSocket>& socket, std::string clientKey) {
    std::lock_guard lock(TrackMutex);
    std::erase_if(Sockets, [](const auto& tracked) { return tracked.Socket.expired(); });
    Sockets.push_back({socket, std::move(clientKey)});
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
  /// Whether another websocket may open: the last descriptors stay for plain requests and the
  /// bridge window.
  bool RoomForWebSocket(bool admin);
  /// Every SweepInterval until `stop`: ends the reads whose time is up, and hands the memory of
  /// closed connections back to the system once many have closed.
  void RunWatchdog(std::stop_token stop);

  const std::shared_ptr<const RequestPipeline> Pipeline;
  const HttpServerOptions Options;
  const Logger Log;
  Clock& Time;
  /// What request bodies hold in memory; outlives every session, which gives its room back.
  BodyBudget Bodies;
  RepeatedWarning AcceptFailed{Log};
  RepeatedWarning ConnectionsFull{Log};
  RepeatedWarning WebSocketsFull{Log};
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

/// Where a connection stands. In each phase at most one operation on the socket is pending, but
/// in Handling, where a read watching for the client going away may run beside nothing else.
enum class SessionPhase : std::uint8_t {
  Accepted,    ///< nothing asked of the client yet
  Head,        ///< reading a request head: the first, or the next on a connection kept open
  Continuing,  ///< an admitted head asked for its body: writing "100 Continue"
  Body,        ///< reading the body of an admitted head
  Handling,    ///< the pipeline has the request
  Answering,   ///< writing the answer
  Lingering,   ///< the answer is out; draining what the client still sends before closing
  Closed,      ///< closed, or handed over to a websocket
};

/// One HTTP connection: reads a head and has the pipeline admit it (a refusal is answered before
/// any of the body is read, and so is a client that waits to be asked for a body its answer does
/// not need), then a body within the limit admitted (thrown away as it comes when the answer does
/// not need it; else once it has its room in the server's body budget), hands the request to the
/// pipeline on a worker thread while watching for the client going away, writes the answer, and
/// reads the next request or closes.
///
/// Threading: everything runs on the connection's strand but Cancel, Shed, Expire, Due, Activity
/// and ClientKey, which may be called from any thread (the first three post onto the strand; Due
/// and Activity read atomics). The body budget calls back from whichever thread made room, and
/// that call posts onto the strand.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  /// A time on the server's clock.
  using Ticks = Clock::Duration::rep;

  HttpSession(tcp::socket&& socket, ServerCore& core)
      : stream_(std::move(socket)),
        executor_(stream_.get_executor()),
        core_(core),
        remote_(RemoteOf(stream_.socket())),
        clientKey_(remote_ ? api::ClientKey(*remote_) : std::string()),
        bodyRoom_(core_.Bodies, clientKey_),
        framing_(MaxChunkLineBytes, core_.Options.MaxHeaderBytes),
        headBegan_(Now()),
        heard_(headBegan_.load()) {
    core_.Enter();
  }
  ~HttpSession() { core_.Leave(); }

  void Start() {
    net::dispatch(executor_, [self = shared_from_this()] { self->DoRead(); });
  }
  void Cancel() {
    net::dispatch(executor_, [self = shared_from_this()] { self->Close(); });
  }
  /// Closes the connection if it still does what it was chosen for when the strand gets to it.
  void Shed(ShedChoice::Task chosen) {
    net::dispatch(executor_, [self = shared_from_this(), chosen] {
      const auto activity = self->Activity();
      if (activity && activity->What == chosen) self->Cut();
    });
  }
  /// Whether the time of the read pending has run out at `now`.
  bool Due(Clock::Duration now) const {
    const auto deadline = deadline_.load();
    return deadline != 0 && deadline <= now.count();
  }
  /// Ends the read pending when its time has run out (it may have heard from the client since).
  void Expire() {
    net::post(executor_, [self = shared_from_this()] { self->OnExpired(); });
  }

  /// What the connection is doing, as the choice of connections to shed sees it; none once it
  /// is closed or handed over to a websocket. Read from any thread.
  std::optional<ShedChoice::Connection> Activity() const {
    using Task = ShedChoice::Task;
    ShedChoice::Connection activity{clientKey_, Task::FirstHead, Clock::Duration(headBegan_.load()),
                                    Clock::Duration(heard_.load())};
    switch (phase_.load()) {
      case SessionPhase::Accepted:
        break;
      case SessionPhase::Head:
        // The grace of a head just begun is a new connection's only: a kept connection waiting
        // for its next request is idle, however recently it asked.
        if (kept_) activity.What = Task::NextHead;
        break;
      case SessionPhase::Continuing:
      case SessionPhase::Body:
        // A body waiting for room in the body budget is read no further for now: its client may
        // still be sending, but nothing of it moves here.
        activity.What = bodyRoom_.Waiting() ? Task::BodyHeldBack : Task::Body;
        break;
      case SessionPhase::Handling:
        activity.What = working_ ? Task::HandlerRuns : Task::AwaitsAnswer;
        break;
      case SessionPhase::Answering:
        activity.What = Task::Answer;
        activity.Moved = Clock::Duration(wrote_.load());
        break;
      case SessionPhase::Lingering:
        activity.What = Task::Closing;
        break;
      case SessionPhase::Closed:
        return std::nullopt;
    }
    return activity;
  }
  /// The client's address as limits are shared out (api::ClientKey); empty without one.
  const std::string& ClientKey() const { return clientKey_; }

 private:
  static std::optional<api::IpAddress> RemoteOf(const tcp::socket& socket) {
    beast::error_code ec;
    const auto remote = socket.remote_endpoint(ec);
    if (ec) return std::nullopt;
    return FromAsio(remote.address());
  }

  Ticks Now() const { return core_.Time.Monotonic().count(); }
  Ticks From(Ticks now, std::chrono::milliseconds span) const {
    return now + std::chrono::duration_cast<Clock::Duration>(span).count();
  }
  /// The client sent bytes: a body's time-out starts again.
  void Heard() {
    const auto now = Now();
    heard_ = now;
    const auto phase = phase_.load();
    if (phase == SessionPhase::Continuing || phase == SessionPhase::Body) {
      deadline_ = From(now, core_.Options.BodyTimeout);
    }
  }

  /// How much the next read asks for, at most `room`. The buffer starts small and holds what
  /// arrives, doubling when full; a read that fills what it asked for makes the next one ask
  /// twice as much, so an upload is read in large pieces and a trickle in small ones.
  std::size_t NextReadSize(std::size_t room) const {
    const std::size_t held = buffer_.size();
    const std::size_t spare = buffer_.capacity() - held;
    std::size_t ask = std::max(readSize_, buffer_.capacity());
    if (held > 0) ask = spare > 0 ? spare : std::max(readSize_, held);
    return std::clamp<std::size_t>(ask, 1, std::max<std::size_t>(room, 1));
  }
  void Grow(std::size_t asked, std::size_t got) {
    if (got == asked) readSize_ = std::min(readSize_ * 2, MaxReadBytes);
  }
  /// Counts bytes read and thrown away; true once they are past what one connection may send so.
  bool Drained(std::size_t bytes) {
    drained_ += bytes;
    return drained_ > MaxDrainedBytes;
  }

  using ReadDone = void (HttpSession::*)(beast::error_code);

  /// Parses what the buffer holds and reads on, one read at a time, until the parser has the head
  /// (`whole` false) or the whole request, then calls `done`. Every read that brings bytes is
  /// heard, so a body that keeps coming, however slowly, never runs out of time.
  void ReadRequest(bool whole, ReadDone done) {
    const auto finished = [&] { return whole ? parser_->is_done() : parser_->is_header_done(); };
    beast::error_code ec;
    bool took = false;
    while (!finished() && buffer_.size() > 0) {
      const std::size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      took = took || used > 0;
      if (ec == http::error::need_more) {
        ec = {};
        break;
      }
      if (ec || used == 0) break;
    }
    if (ec || finished()) return EndRead(done, ec);
    // The client's end of stream was read while its last request was handled: a read now would
    // wait for good (the socket has nothing more to say), so the read ends here as it would have.
    if (peerEnded_) return OnRead(whole, done, 0, net::error::eof, 0);
    if (!whole) {
      // A head is never read past its limit.
      const std::size_t limit = core_.Options.MaxHeaderBytes;
      const std::size_t asked = NextReadSize(buffer_.size() < limit ? limit - buffer_.size() : 1);
      return stream_.async_read_some(
          buffer_.prepare(asked),
          beast::bind_front_handler(&HttpSession::OnRead, shared_from_this(), whole, done, asked));
    }
    // What the parser of chunks holds back, waiting for a line's end, has bounds; past them the
    // body's framing is refused like a malformed chunk.
    if (parser_->chunked()) {
      if (took) framing_.Restart();
      const auto pending = buffer_.data();
      if (!framing_.Admits({static_cast<const char*>(pending.data()), pending.size()})) {
        return EndRead(done, http::error::bad_chunk);
      }
    }
    // A body is read once its bytes have come, into a buffer made for them then: a connection
    // whose client is silent holds no read buffer, only what the parser still needs.
    if (buffer_.size() == 0) buffer_.shrink_to_fit();
    stream_.socket().async_wait(
        tcp::socket::wait_read,
        beast::bind_front_handler(&HttpSession::OnReadable, shared_from_this(), done));
  }

  /// The client's body bytes have come (or the wait ended): they are read at once.
  void OnReadable(ReadDone done, beast::error_code ec) {
    std::size_t asked = 0;
    std::size_t bytes = 0;
    if (!ec) {
      auto& socket = stream_.socket();
      if (!socket.non_blocking()) socket.non_blocking(true, ec);
      asked = NextReadSize(MaxReadBytes);
      if (!ec) bytes = socket.read_some(buffer_.prepare(asked), ec);
      if (ec == net::error::would_block) return ReadRequest(true, done);
    }
    OnRead(true, done, asked, ec, bytes);
  }

  void OnRead(bool whole, ReadDone done, std::size_t asked, beast::error_code ec,
              std::size_t bytes) {
    buffer_.commit(bytes);
    if (!ec) {
      // Bytes that came count, even after the time was found up.
      expired_ = false;
      Grow(asked, bytes);
      Heard();
      return ReadRequest(whole, done);
    }
    if (expired_) return EndRead(done, beast::error::timeout);
    if (ec == net::error::eof) {
      // The client ended its side: a request it began is cut short; none at all is the end of
      // the connection.
      ec = {};
      if (parser_->got_some()) {
        parser_->put_eof(ec);
      } else {
        ec = http::error::end_of_stream;
      }
    }
    EndRead(done, ec);
  }

  void EndRead(ReadDone done, beast::error_code ec) {
    deadline_ = 0;
    (this->*done)(ec);
  }

  void DoRead() {
    if (core_.Stop.stop_requested()) return Close();
    // What the last request held goes, and so does a buffer an upload grew, while the
    // connection waits; so does the room its body had.
    request_ = api::Request{};
    parser_.reset();
    bodyRoom_.Release();
    if (buffer_.size() == 0 && buffer_.capacity() > MinReadBytes) buffer_.shrink_to_fit();
    readSize_ = MinReadBytes;
    expired_ = false;
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(core_.Options.MaxHeaderBytes));
    // The body limit depends on the route, known only once the head is read; until then the
    // parser must not refuse a declared length by itself.
    parser_->body_limit(boost::none);
    // The head alone first: what follows it stays in the buffer until the head is admitted.
    parser_->eager(false);
    // The whole head has one time limit, however its bytes come.
    stream_.expires_never();
    const auto now = Now();
    headBegan_ = now;
    heard_ = now;
    deadline_ = From(now, core_.Options.HeaderTimeout);
    phase_ = SessionPhase::Head;
    ReadRequest(false, &HttpSession::OnHeader);
  }

  void OnHeader(beast::error_code ec) {
    if (ec) return RefuseMalformed(ec);
    const auto& head = parser_->get();
    keepAlive_ = head.keep_alive();
    isUpgrade_ = websocket::is_upgrade(head);
    auto request = RequestOfHead(*parser_);
    if (!request) {
      keepAlive_ = false;
      request_ = api::Request{};
      request_.Method = std::string(head.method_string());  // a HEAD's answer carries no body
      return WriteResult(api::Result::StatusOnly(400));
    }
    request_ = std::move(*request);
    request_.Remote = remote_;
    const auto declared = parser_->content_length();
    auto admission = core_.Pipeline->Admit(request_);
    if (admission.Refusal) {
      // Refused on the head: none of the body is read, so the connection can't go on; nor
      // after a head whose framing is in doubt.
      if (!parser_->is_done() || admission.Close) keepAlive_ = false;
      return WriteResult(std::move(*admission.Refusal));
    }
    if (parser_->is_done()) return Dispatch();
    // A body follows. A caller the route takes none from is refused before any of it, even when
    // its chunks have not told their size yet. No body larger than the whole body budget is read.
    const bool expects = head.version() >= 11 && ExpectsContinue(request_);
    const bool drop = admission.AnswerWithoutBody && !expects;
    const std::size_t limit =
        std::min(admission.MaxBodyBytes, drop ? MaxDrainedBytes : core_.Bodies.Capacity());
    if (declared ? *declared > limit : limit == 0) return Refuse();
    parser_->body_limit(limit);
    auto& body = parser_->get().body();
    if (drop) {
      // The answer does not depend on the body: it is read to its end and thrown away as it
      // comes, so that it holds no memory and the connection goes on as the client expects.
      body.Drop = true;
      return ReadBody();
    }
    if (expects && admission.AnswerWithoutBody) {
      // The client holds its body back until it is asked for it. When the answer does not depend
      // on the body, it comes at once instead (RFC 9110 §10.1.1), and the connection closes after
      // it: whether the client sends its body all the same is then its own choice, so nothing
      // after this head could be told apart from a next request.
      keepAlive_ = false;
      return Dispatch();
    }
    // The body takes its room in the budget whole before any of it is read: what it declares,
    // or its limit when it comes in chunks.
    body.Room = declared ? static_cast<std::size_t>(*declared) : limit;
    TakeBodyRoom(body.Room, expects ? &HttpSession::WriteContinue : &HttpSession::ReadBody);
  }

  /// Goes on to `next` (asking for the body, or reading it) once the body has its room. Until
  /// then nothing of it is read, and no time runs out: the server is the one waiting, not the
  /// client; the body's time counts from when its reading begins.
  void TakeBodyRoom(std::size_t bytes, void (HttpSession::*next)()) {
    const auto wait = ++bodyWait_;
    const bool taken = bodyRoom_.Take(bytes, [self = shared_from_this(), next, wait] {
      net::post(self->executor_, [self, next, wait] {
        if (wait == self->bodyWait_ && self->phase_ == SessionPhase::Body) (self.get()->*next)();
      });
    });
    if (taken) return (this->*next)();
    phase_ = SessionPhase::Body;
    deadline_ = 0;
  }

  /// The wait for the body begins: its time-out counts from here, also while the client is asked
  /// for it.
  void AwaitBody(SessionPhase phase) {
    phase_ = phase;
    Heard();
  }

  /// The client holds the body back until it is asked for it (RFC 9110 §10.1.1); asked only once
  /// the head is admitted and its answer needs the body, so any other head gets its final status
  /// instead.
  void WriteContinue() {
    static constexpr std::string_view Continue = "HTTP/1.1 100 Continue\r\n\r\n";
    AwaitBody(SessionPhase::Continuing);
    stream_.expires_after(core_.Options.WriteTimeout);
    net::async_write(stream_, net::buffer(Continue.data(), Continue.size()),
                     [self = shared_from_this()](beast::error_code ec, std::size_t) {
                       if (ec || self->phase_ != SessionPhase::Continuing) return self->Close();
                       if (self->expired_) return self->TimedOut();
                       self->ReadBody();
                     });
  }

  void ReadBody() {
    stream_.expires_never();
    // After a "100 Continue" the time-out already runs.
    if (phase_ != SessionPhase::Continuing) {
      AwaitBody(SessionPhase::Body);
    } else {
      phase_ = SessionPhase::Body;
    }
    parser_->eager(true);
    framing_.Restart();
    ReadRequest(true, &HttpSession::OnBody);
  }

  void OnBody(beast::error_code ec) {
    if (ec == http::error::body_limit) return Refuse();
    if (ec) return RefuseMalformed(ec);
    request_.Body = std::move(parser_->get().body().Text);
    Dispatch();
  }

  /// The time to read a head or a body ran out (the watchdog ended the read).
  void OnExpired() {
    const auto phase = phase_.load();
    if (phase != SessionPhase::Head && phase != SessionPhase::Continuing &&
        phase != SessionPhase::Body) {
      return;
    }
    if (!Due(core_.Time.Monotonic())) return;
    // Bytes that came in time count though they are not read yet: waiting in the system, or read
    // already (the read pending then ends with them, and the time is theirs).
    beast::error_code ec;
    if (stream_.socket().available(ec) > 0) return;
    expired_ = true;
    // "100 Continue", so short, is let finish.
    if (phase != SessionPhase::Continuing) stream_.socket().cancel(ec);
  }

  /// A request began and its time ran out: it is answered 408 before the connection closes. A
  /// connection that has no request begun (idle between requests) just closes.
  void TimedOut() {
    deadline_ = 0;
    if (!parser_->got_some() || core_.Stop.stop_requested()) return Close();
    keepAlive_ = false;
    WriteResult(api::Result::StatusOnly(408));
  }

  /// A request the parser gave up on: an oversized head is answered 431 and broken framing 400,
  /// so the client learns why, then the connection closes; a request that ran out of time is
  /// answered 408 (TimedOut); anything else (the peer went) just closes.
  void RefuseMalformed(beast::error_code ec) {
    if (ec == beast::error::timeout) return TimedOut();
    int status = 0;
    if (ec == http::error::header_limit) {
      status = 431;
    } else if (ec == http::error::bad_line_ending || ec == http::error::bad_method ||
               ec == http::error::bad_target || ec == http::error::bad_version ||
               ec == http::error::bad_field || ec == http::error::bad_value ||
               ec == http::error::bad_content_length || ec == http::error::bad_transfer_encoding ||
               ec == http::error::bad_chunk || ec == http::error::bad_chunk_extension ||
               ec == http::error::bad_obs_fold || ec == http::error::multiple_content_length) {
      status = 400;
    }
    if (status == 0 || core_.Stop.stop_requested()) return Close();
    request_ = api::Request{};
    keepAlive_ = false;
    WriteResult(api::Result::StatusOnly(status));
  }

  /// The body is too large: it is not read, the request still runs through the pipeline (the
  /// guard may refuse it first), and the connection closes after the answer.
  void Refuse() {
    request_.BodyRefusedStatus = 413;
    keepAlive_ = false;
    Dispatch();
  }

  void Dispatch() {
    phase_ = SessionPhase::Handling;
    stream_.expires_never();
    // What comes next is a head, read from small reads up as any head is, and the buffer a body's
    // reads grew goes while the request is handled.
    readSize_ = MinReadBytes;
    if (buffer_.size() == 0) buffer_.shrink_to_fit();
    // Each request has an abort signal of its own, stopped when its client goes away (Watch) or
    // the server stops.
    abort_ = std::stop_source();
    stopLink_.emplace(core_.Stop.get_token(), AbortRequest{abort_});
    request_.Abort = abort_.get_token();
    // A request read after the client ended its side waits for nothing (see OnWatch).
    if (peerEnded_) abort_.request_stop();
    answered_ = false;
    net::post(core_.Workers, [self = shared_from_this()] {
      RequestPipeline::Outcome outcome;
      self->working_ = true;
      try {
        outcome = self->core_.Pipeline->Handle(self->request_, self->isUpgrade_);
      } catch (const std::exception& error) {
        self->core_.Log.Error(error, "Request {Method} {Path} failed", self->request_.Method,
                              self->request_.Path);
        outcome.Answer = api::Result::StatusOnly(500);
      }
      self->working_ = false;
      net::post(self->executor_, [self, outcome = std::move(outcome)]() mutable {
        self->OnOutcome(std::move(outcome));
      });
    });
    // A websocket handshake takes the stream as it is, so nothing may read from it meanwhile.
    if (!isUpgrade_) Watch();
  }

  /// Reads on while the handler works, so that a client that goes away (end of stream, reset)
  /// stops the request's abort signal. Bytes of a next request are kept for it, up to a head's
  /// worth (then the watch ends); a body the server is not going to read is discarded, up to
  /// MaxDrainedBytes.
  void Watch() {
    if (phase_ != SessionPhase::Handling || peerEnded_) return;
    if (!keepAlive_) {
      // Nothing after this request is read as a request.
      buffer_.consume(buffer_.size());
      watching_ = true;
      stream_.async_read_some(
          buffer_.prepare(std::max(buffer_.capacity(), MinReadBytes)),
          beast::bind_front_handler(&HttpSession::OnWatch, shared_from_this(), false));
      return;
    }
    const std::size_t limit = core_.Options.MaxHeaderBytes;
    if (buffer_.size() >= limit) return;
    watching_ = true;
    stream_.async_read_some(
        buffer_.prepare(NextReadSize(limit - buffer_.size())),
        beast::bind_front_handler(&HttpSession::OnWatch, shared_from_this(), true));
  }

  void OnWatch(bool keep, beast::error_code ec, std::size_t bytes) {
    watching_ = false;
    if (phase_ != SessionPhase::Handling) return;
    bool again = !ec && !answered_;
    if (!ec && keep) buffer_.commit(bytes);
    if (!ec && !keep && Drained(bytes)) {
      // The client sends more than a body the server would read, and nobody reads it: the
      // request is given up as for a client gone, its answer (if it still has one) is written,
      // and the connection closes after it without reading more.
      abort_.request_stop();
      again = false;
    }
    if (ec == net::error::eof) {
      // The client has ended its side: a half-close (it still reads) looks just like leaving.
      // The requests it sent before are still answered in order, but what waits ends early.
      peerEnded_ = true;
      abort_.request_stop();
    } else if (ec && ec != net::error::operation_aborted) {
      keepAlive_ = false;
      abort_.request_stop();
    }
    if (deferred_) {
      auto result = std::move(*deferred_);
      deferred_.reset();
      return WriteResult(std::move(result));
    }
    if (again) Watch();
  }

  /// Writes the handler's answer once the watching read has ended: the write sets the stream's
  /// time limit, and the next request's read must not meet a read still pending.
  void Deliver(api::Result result) {
    answered_ = true;
    if (watching_) {
      deferred_ = std::move(result);
      stream_.cancel();
      return;
    }
    WriteResult(std::move(result));
  }

  void OnOutcome(RequestPipeline::Outcome outcome) {
    if (outcome.WebSocketRoute != nullptr && parser_->is_done()) {
      if (!core_.RoomForWebSocket(outcome.WebSocketRoute->Admin)) {
        keepAlive_ = false;
        return WriteResult(api::Result::StatusOnly(503));
      }
      return Upgrade(*outcome.WebSocketRoute);
    }
    if (!outcome.Answer) outcome.Answer = api::Result::StatusOnly(500);
    if (auto pending = std::move(outcome.Answer->Pending)) {
      // The handler answers later from a thread of its own; the connection waits for it.
      pending->Then([self = shared_from_this()](api::Result result) {
        net::post(self->executor_, [self, result = std::move(result)]() mutable {
          api::ApplyConditionalRequest(self->request_, result);
          self->Deliver(std::move(result));
        });
      });
      return;
    }
    Deliver(std::move(*outcome.Answer));
  }

  void Upgrade(const api::Route& route) {
    phase_ = SessionPhase::Closed;
    BeastWebSocket::Options options;
    options.PingInterval = core_.Options.WebSocketPingInterval;
    options.SendTimeout = core_.Options.WebSocketSendTimeout;
    options.HandshakeTimeout = core_.Options.WebSocketHandshakeTimeout;
    // A small kernel send buffer, so a seat that stops reading fills its bounded queue (and is
    // dropped) within seconds instead of parking megabytes in the kernel for minutes.
    beast::error_code ignored;
    stream_.socket().set_option(net::socket_base::send_buffer_size(WebSocketSendBufferBytes),
                                ignored);
    // The socket counts as live until it is destroyed, so a stop waits for it.
    core_.Enter();
    ServerCore& core = core_;
    auto socket = std::make_shared<BeastWebSocket>(
        std::move(stream_), options, Logger("Aislewing.Host.WebSocket"), [&core] { core.Leave(); });
    core_.Track(socket, clientKey_);
    // The socket outlives this session and its per-request signal: its handler stops with the
    // server.
    request_.Abort = core_.Stop.get_token();
    // The handshake reads the head alone: an upgrade request carries no body.
    auto upgrade = parser_->release();
    socket->Accept(http::request<http::string_body>(std::move(upgrade.base())),
                   [&core, &route, request = request_](std::shared_ptr<BeastWebSocket> accepted) {
                     // The endpoint builds its first message and hands the socket over on a worker
                     // thread.
                     net::post(core.Workers, [&core, &route, request, accepted] {
                       try {
                         route.WebSocket(accepted, request);
                       } catch (const std::exception& error) {
                         core.Log.Error(error, "Websocket {Path} failed", request.Path);
                         accepted->Abort();
                       }
                     });
                   });
  }

  void WriteResult(api::Result result) {
    wrote_ = Now();
    phase_ = SessionPhase::Answering;
    // After the client's last request the connection closes with this answer.
    if (peerEnded_ && buffer_.size() == 0) keepAlive_ = false;
    const bool head = request_.Method == "HEAD";
    const bool bodyless = result.Status == 304 || result.Status == 204 || result.Status < 200;
    if (result.File && !head && !bodyless) {
      const int fd = ::open(result.File->Path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return WriteResult(api::Result::StatusOnly(404));
      auto message = std::make_shared<http::response<FileRangeBody>>();
      Fill(*message, result);
      message->body().File = std::make_shared<FileHandle>(fd);
      message->body().Offset = result.File->Offset;
      message->body().Length = result.File->Length;
      message->content_length(result.File->Length);
      return Write(std::move(message));
    }
    if (head || bodyless) {
      auto message = std::make_shared<http::response<http::empty_body>>();
      Fill(*message, result);
      if (!bodyless) message->content_length(result.ContentLength());
      return Write(std::move(message));
    }
    auto message = std::make_shared<http::response<http::string_body>>();
    Fill(*message, result);
    message->body() = std::move(result.Body);
    message->prepare_payload();
    Write(std::move(message));
  }

  template <typename Body>
  void Fill(http::response<Body>& message, const api::Result& result) {
    message.version(11);
    message.result(static_cast<unsigned>(result.Status));
    for (const auto& [name, value] : result.Headers.Fields()) message.insert(name, value);
    message.keep_alive(keepAlive_);
  }

  template <typename Body>
  void Write(std::shared_ptr<http::response<Body>> message) {
    auto serializer = std::make_shared<http::response_serializer<Body>>(*message);
    WriteSome(std::move(message), std::move(serializer));
  }

  /// Writes piece by piece, each piece under the write time-out, so a long download is bounded
  /// by progress rather than by its total time.
  template <typename Body>
  void WriteSome(std::shared_ptr<http::response<Body>> message,
                 std::shared_ptr<http::response_serializer<Body>> serializer) {
    stream_.expires_after(core_.Options.WriteTimeout);
    http::async_write_some(
        stream_, *serializer,
        [self = shared_from_this(), message, serializer](beast::error_code ec, std::size_t bytes) {
          if (ec) return self->Close();
          // An answer the client reads keeps moving; one it does not stops here.
          if (bytes > 0) self->wrote_ = self->Now();
          if (!serializer->is_done()) return self->WriteSome(message, serializer);
          if (!self->keepAlive_) return self->Close();
          self->kept_ = true;
          self->DoRead();
        });
  }

  // Ends the answer with a lingering close: closing at once with request bytes still unread
  // would reset the connection, and the peer could lose the answer it was sent (a 413 for a body
  // still being uploaded). So stop sending, then drain what the peer still sends for a short
  // while, and no more than MaxDrainedBytes, before closing.
  // A second call (the server stopping during the drain), a read still pending, or a client that
  // already sent too much to drain, closes at once.
  void Close() {
    beast::error_code ignored;
    abort_.request_stop();
    // A body still waiting for room never gets it; nothing of it was read. (Room taken goes back
    // with the body's memory, when the session goes.)
    if (bodyRoom_.Waiting()) bodyRoom_.Release();
    const auto phase = phase_.exchange(SessionPhase::Lingering);
    if (phase != SessionPhase::Handling && phase != SessionPhase::Answering) {
      phase_ = SessionPhase::Closed;
    }
    if (phase_ == SessionPhase::Closed || watching_ || drained_ > MaxDrainedBytes ||
        core_.Stop.stop_requested()) {
      phase_ = SessionPhase::Closed;
      stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
      stream_.close();
      return;
    }
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.expires_after(std::chrono::seconds(2));
    Drain();
  }

  /// Chosen to be shed: closes at once, without lingering. A connection with an answer not all
  /// sent (being written, or still in the system's buffer) is reset, so that the system drops
  /// the unsent rest too rather than keeping it for a client that reads nothing.
  void Cut() {
    beast::error_code ignored;
    abort_.request_stop();
    // A body waiting for room gives its place in the queue up now: its wait holds the session.
    if (bodyRoom_.Waiting()) bodyRoom_.Release();
    const bool answering = phase_.exchange(SessionPhase::Closed) == SessionPhase::Answering;
    int unsent = 0;
    if (answering ||
        (::ioctl(stream_.socket().native_handle(), SIOCOUTQ, &unsent) == 0 && unsent > 0)) {
      stream_.socket().set_option(net::socket_base::linger(true, 0), ignored);
    } else {
      stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    }
    stream_.close();
  }

  void Drain() {
    buffer_.consume(buffer_.size());
    stream_.async_read_some(buffer_.prepare(std::max(buffer_.capacity(), MinReadBytes)),
                            [self = shared_from_this()](beast::error_code ec, std::size_t bytes) {
                              if (ec || self->Drained(bytes)) {
                                self->phase_ = SessionPhase::Closed;
                                return self->stream_.close();
                              }
                              self->Drain();
                            });
  }

  beast::tcp_stream stream_;
  /// The connection's strand, kept apart from the stream, which a websocket takes over.
  const beast::tcp_stream::executor_type executor_;
  ServerCore& core_;
  const std::optional<api::IpAddress> remote_;
  const std::string clientKey_;
  /// The room in the server's body budget of the body being read, kept until its memory goes.
  BodyBudget::Holder bodyRoom_;
  std::uint64_t bodyWait_ = 0;  ///< which wait for room is the current one
  ChunkFramingBound framing_;
  beast::flat_buffer buffer_;
  std::size_t readSize_ = MinReadBytes;  ///< what the next read asks for at least
  std::size_t drained_ = 0;              ///< bytes read and thrown away
  std::optional<RequestParser> parser_;
  api::Request request_;
  std::atomic<SessionPhase> phase_ = SessionPhase::Accepted;
  bool keepAlive_ = true;
  bool isUpgrade_ = false;
  bool watching_ = false;   ///< in Handling: a read watching for the client leaving is pending
  bool answered_ = false;   ///< in Handling: the handler's answer has come
  bool peerEnded_ = false;  ///< the client's end of stream has been read
  bool expired_ = false;    ///< the time of the head or body read has run out
  std::optional<api::Result> deferred_;  ///< an answer waiting for the watching read to end
  std::stop_source abort_;               ///< the current request's abort signal
  std::optional<std::stop_callback<AbortRequest>> stopLink_;  ///< server stop → abort_
  /// An answer has gone out whole and the connection was kept for another request.
  std::atomic<bool> kept_ = false;
  /// The request's handler runs on a worker thread.
  std::atomic<bool> working_ = false;
  /// Times on the server's clock (Ticks): when the head or body read gives up (0 for none),
  /// when the wait for the current head began, when the client's last bytes came, when the
  /// answer's write last went further (or began).
  std::atomic<Ticks> deadline_ = 0;
  std::atomic<Ticks> headBegan_ = 0;
  std::atomic<Ticks> heard_ = 0;
  std::atomic<Ticks> wrote_ = 0;
};

void ServerCore::Track(const std::shared_ptr<HttpSession>& session) {
  std::lock_guard lock(TrackMutex);
  // Pruned whenever the list has doubled, so that a burst of connections costs no scan per accept.
  if (Sessions.size() >= 2 * SessionsKept) {
    std::erase_if(Sessions, [](const auto& weak) { return weak.expired(); });
    SessionsKept = std::max<std::size_t>(Sessions.size(), 64);
  }
  Sessions.push_back(session);
}

std::vector<std::shared_ptr<HttpSession>> ServerCore::LiveSessions() {
  std::vector<std::shared_ptr<HttpSession>> live;
  std::lock_guard lock(TrackMutex);
  std::erase_if(Sessions, [&live](const auto& weak) {
    auto session = weak.lock();
    if (!session) return true;
    live.push_back(std::move(session));
    return false;
  });
  SessionsKept = std::max<std::size_t>(Sessions.size(), 64);
  return live;
}

void ServerCore::Accept(tcp::acceptor& acceptor, net::steady_timer& pause,
                        std::chrono::milliseconds backoff) {
  if (Full()) return AcceptLater(acceptor, pause, backoff, {});
  acceptor.async_accept(net::make_strand(Io), [this, &acceptor, &pause, backoff](
                                                  beast::error_code ec, tcp::socket socket) {
    if (ec == net::error::operation_aborted || Stop.stop_requested()) return;
    // A failure after a success backs off from the start again.
    auto failures = backoff;
    if (!ec) {
      Serve(std::move(socket));
      ec = AcceptWaiting(acceptor);
      if (!ec) return Accept(acceptor, pause, std::chrono::milliseconds(0));
      failures = std::chrono::milliseconds(0);
    }
    AcceptLater(acceptor, pause, failures, ec);
  });
}

void ServerCore::AcceptLater(tcp::acceptor& acceptor, net::steady_timer& pause,
                             std::chrono::milliseconds failures, beast::error_code ec) {
  if (ec) {
    AcceptFailed.Warn("Accepting a connection failed: {Error}", ec.message());
  } else {
    ConnectionsFull.Warn(
        "Accepting waits: {Count} connections are open, the most this process's descriptor "
        "limit leaves room for beside its files",
        *MaxAccepted);
  }
  if (!ec || ec == net::error::no_descriptors || ec.value() == ENFILE) {
    ShedConnections(std::clamp(Queued(acceptor), MinShed, MaxShed));
  }
  const auto wait =
      std::clamp(failures * 2, std::chrono::milliseconds(10), std::chrono::milliseconds(1000));
  pause.expires_after(wait);
  pause.async_wait([this, &acceptor, &pause, wait](beast::error_code waitError) {
    if (waitError || Stop.stop_requested()) return;
    Accept(acceptor, pause, wait);
  });
}

bool ServerCore::Full() {
  if (!MaxAccepted) return false;
  std::lock_guard lock(LiveMutex);
  return Live >= *MaxAccepted;
}

void ServerCore::Serve(tcp::socket&& socket) {
  auto session = std::make_shared<HttpSession>(std::move(socket), *this);
  Track(session);
  session->Start();
}

beast::error_code ServerCore::AcceptWaiting(tcp::acceptor& acceptor) {
  for (std::size_t taken = 0; taken < MaxAcceptBatch && !Full(); ++taken) {
    tcp::socket socket(net::make_strand(Io));
    beast::error_code ec;
    acceptor.accept(socket, ec);
    if (ec == net::error::would_block || ec == net::error::try_again) break;
    if (ec) return ec;
    Serve(std::move(socket));
  }
  return {};
}

std::size_t ServerCore::Queued(tcp::acceptor& acceptor) {
  // A listening socket's TCP_INFO counts the connections its accept queue holds.
  tcp_info info{};
  socklen_t size = sizeof info;
  if (::getsockopt(acceptor.native_handle(), IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return 0;
  return info.tcpi_unacked;
}

void ServerCore::ShedConnections(std::size_t count) {
  std::vector<std::shared_ptr<HttpSession>> sessions;
  std::vector<ShedChoice::Connection> connections;
  for (auto& session : LiveSessions()) {
    if (const auto activity = session->Activity()) {
      connections.push_back(*activity);
      sessions.push_back(std::move(session));
    }
  }
  // Websockets only count toward their address (never chosen), so they come after the sessions
  // as one count per address, whose keys outlive the choice.
  std::unordered_map<std::string, std::size_t> sockets;
  {
    std::lock_guard lock(TrackMutex);
    for (const auto& tracked : Sockets) {
      if (!tracked.Socket.expired()) ++sockets[tracked.ClientKey];
    }
  }
  for (const auto& [clientKey, held] : sockets) {
    connections.insert(connections.end(), held,
                       ShedChoice::Connection{clientKey, ShedChoice::Task::WebSocket});
  }
  for (const std::size_t i : ShedChoice::Choose(connections, Time.Monotonic(), count)) {
    sessions[i]->Shed(connections[i].What);
  }
}

bool ServerCore::RoomForWebSocket(bool admin) {
  if (!MaxLive || admin) return true;
  int live = 0;
  {
    std::lock_guard lock(LiveMutex);
    live = Live;
  }
  if (live < *MaxLive) return true;
  WebSocketsFull.Warn(
      "A websocket was refused: {Count} connections are open, the most this "
      "process's descriptor limit leaves room for",
      live);
  return false;
}

void ServerCore::RunWatchdog(std::stop_token stop) {
  while (Time.SleepFor(SweepInterval, stop)) {
    const auto now = Time.Monotonic();
    for (const auto& session : LiveSessions()) {
      if (session->Due(now)) session->Expire();
    }
    // Memory freed by many closed connections stays with the allocator, scattered between what
    // is still in use, until it is trimmed.
    {
      std::lock_guard lock(LiveMutex);
      if (PeakLive - Live < TrimAfterClosing) continue;
      PeakLive = Live;
    }
    ::malloc_trim(0);
  }
}

}  // namespace detail

HttpServer::HttpServer(std::shared_ptr<const RequestPipeline> pipeline, HttpServerOptions options,
                       Logger log)
    : core_(std::make_unique<detail::ServerCore>(std::move(pipeline), std::move(options),
                                                 std::move(log))) {}

HttpServer::~HttpServer() {
  Stop();
}

std::vector<ListenEndpoint> HttpServer::ParseUrls(std::string_view urls, std::uint16_t port) {
  std::vector<ListenEndpoint> endpoints;
  if (Text::IsNullOrWhiteSpace(urls)) {
    endpoints.push_back({api::IpAddress::V4(0, 0, 0, 0), port});
    return endpoints;
  }
  while (!urls.empty()) {
    const auto semicolon = urls.find(';');
    const std::string_view entry = Text::Trim(urls.substr(0, semicolon));
    urls = semicolon == std::string_view::npos ? std::string_view() : urls.substr(semicolon + 1);
    if (entry.empty()) continue;
    const auto parsed = boost::urls::parse_uri(entry);
    if (!parsed || !Text::EqualsOrdinalIgnoreCase(parsed->scheme(), "http") ||
        !parsed->has_authority()) {
      throw std::invalid_argument("The bridge serves plain http only; can't listen on '" +
                                  std::string(entry) + "'.");
    }
    std::uint16_t entryPort = 80;
    if (parsed->has_port()) {
      const auto number = parsed->port_number();
      if (number == 0 && parsed->port() != "0") {
        throw std::invalid_argument("Bad port in '" + std::string(entry) + "'.");
      }
      entryPort = number;
    }
    std::string host(parsed->encoded_host());
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
      host = host.substr(1, host.size() - 2);
    }
    if (Text::EqualsOrdinalIgnoreCase(host, "localhost")) {
      endpoints.push_back({api::IpAddress::V4(127, 0, 0, 1), entryPort});
      endpoints.push_back({*api::IpAddress::Parse("::1"), entryPort});
    } else if (const auto address = api::IpAddress::Parse(host)) {
      endpoints.push_back({*address, entryPort});
    } else {
      // "*", "+" and host names listen on every interface.
      endpoints.push_back({*api::IpAddress::Parse("::"), entryPort});
    }
  }
  if (endpoints.empty()) endpoints.push_back({api::IpAddress::V4(0, 0, 0, 0), port});
  return endpoints;
}

namespace {

// Opens, binds and listens on every endpoint of the options; throws on the first failure.
void Bind(detail::ServerCore& core) {
  for (const auto& endpoint : HttpServer::ParseUrls(core.Options.Urls, core.Options.Port)) {
    auto acceptor = std::make_unique<tcp::acceptor>(core.Io);
    const tcp::endpoint where(ToAsio(endpoint.Address), endpoint.Port);
    acceptor->open(where.protocol());
    acceptor->set_option(net::socket_base::reuse_address(true));
    if (endpoint.Address.IsV6) {
      // An IPv6 wildcard also takes IPv4 peers, which then appear in their ::ffff: form.
      boost::system::error_code ignored;
      acceptor->set_option(net::ip::v6_only(false), ignored);
    }
    try {
      acceptor->bind(where);
    } catch (const boost::system::system_error& error) {
      throw std::system_error(error.code(), "Failed to bind to address http://" +
                                                endpoint.Address.ToString() + ":" +
                                                std::to_string(endpoint.Port));
    }
    acceptor->listen(net::socket_base::max_listen_connections);
    // Accepts that find the queue empty return at once (AcceptWaiting).
    acceptor->non_blocking(true);
    core.Bound.push_back(
        {FromAsio(acceptor->local_endpoint().address()), acceptor->local_endpoint().port()});
    core.Acceptors.push_back(std::move(acceptor));
    core.AcceptPauses.push_back(std::make_unique<net::steady_timer>(core.Io));
  }
}

/// Descriptors kept for what is not a websocket: plain requests (the health probe, the bridge
/// window's page and API), files being served, the log and traces.
constexpr rlim_t ReservedDescriptors = 64;
/// Descriptors kept free for the bridge's own files, beyond those open when the server starts,
/// which no connection takes.
constexpr rlim_t FileDescriptors = 32;

/// The process's descriptor limit; none when unlimited.
std::optional<rlim_t> SoftDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return std::nullopt;
  }
  return std::min<rlim_t>(limit.rlim_cur, 1 << 30);
}

std::optional<int> MaxLiveConnections(std::optional<rlim_t> limit) {
  if (!limit) return std::nullopt;
  const rlim_t room = *limit > 2 * ReservedDescriptors ? *limit - ReservedDescriptors : *limit / 2;
  return static_cast<int>(room);
}

/// How many descriptors the process has open.
rlim_t OpenDescriptors() {
  std::error_code ec;
  rlim_t open = 0;
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    ++open;
  }
  return open;
}

std::optional<int> MaxAcceptedConnections(std::optional<rlim_t> limit) {
  if (!limit || *limit <= 2 * ReservedDescriptors) return std::nullopt;
  const rlim_t kept = OpenDescriptors() + FileDescriptors;
  return static_cast<int>(*limit > kept + ReservedDescriptors ? *limit - kept
                                                              : *limit - ReservedDescriptors / 2);
}

}  // namespace

void HttpServer::Start() {
  auto& core = *core_;
  if (core.Started) return;
  // A bind that fails leaves the server as it was before Start: nothing runs, so there is
  // nothing for Stop (or the destructor) to wait for.
  try {
    Bind(core);
  } catch (...) {
    core.Acceptors.clear();
    core.AcceptPauses.clear();
    core.Bound.clear();
    throw;
  }
  core.Started = true;
  const auto limit = SoftDescriptorLimit();
  core.MaxLive = MaxLiveConnections(limit);
  core.MaxAccepted = MaxAcceptedConnections(limit);
  core.Work.emplace(core.Io.get_executor());
  for (std::size_t i = 0; i < core.Acceptors.size(); ++i) {
    core.Accept(*core.Acceptors[i], *core.AcceptPauses[i], std::chrono::milliseconds(0));
  }
  const std::size_t threads = std::max<std::size_t>(1, core.Options.IoThreads);
  for (std::size_t i = 0; i < threads; ++i) {
    core.Threads.emplace_back([&core] { core.Io.run(); });
  }
  core.Watchdog = std::jthread([&core](std::stop_token stop) { core.RunWatchdog(stop); });
}

std::vector<ListenEndpoint> HttpServer::BoundEndpoints() const {
  return core_->Bound;
}

std::stop_token HttpServer::Stopping() const {
  return core_->Stop.get_token();
}

void HttpServer::Stop(std::chrono::milliseconds budget) {
  auto& core = *core_;
  if (!core.Started || core.Stopped) return;
  core.Stopped = true;
  core.Stop.request_stop();
  core.Watchdog.request_stop();
  if (core.Watchdog.joinable()) core.Watchdog.join();
  // No new connections from here on: the acceptors close on their own threads before anything
  // else is torn down.
  std::promise<void> closed;
  net::post(core.Io, [&core, &closed] {
    for (auto& acceptor : core.Acceptors) {
      boost::system::error_code ignored;
      acceptor->close(ignored);
    }
    closed.set_value();
  });
  closed.get_future().wait_for(budget);
  {
    std::lock_guard lock(core.TrackMutex);
    for (const auto& weak : core.Sessions) {
      if (auto session = weak.lock()) session->Cancel();
    }
    for (const auto& tracked : core.Sockets) {
      if (auto socket = tracked.Socket.lock()) socket->Abort();
    }
  }
  {
    std::unique_lock lock(core.LiveMutex);
    if (!core.LiveChanged.wait_for(lock, budget, [&core] { return core.Live == 0; })) {
      core.Log.Warn("{Count} connections were still open when the server stopped", core.Live);
    }
  }
  core.Work.reset();
  core.Io.stop();
  for (auto& thread : core.Threads) thread.join();
  core.Threads.clear();
  for (auto& acceptor : core.Acceptors) {
    boost::system::error_code ignored;
    acceptor->close(ignored);
  }
  core.Workers.stop();
  core.Workers.join();
}

}  // namespace aislewing::host

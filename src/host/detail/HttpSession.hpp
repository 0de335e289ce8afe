#pragma once

// One HTTP connection from its accept to its close or its hand-over to a websocket.

#include <atomic>
#include <boost/beast/core/tcp_stream.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "api/Request.hpp"
#include "api/Result.hpp"
#include "api/RouteTable.hpp"
#include "common/ThisPc.hpp"
#include "host/detail/AnswerWriter.hpp"
#include "host/detail/BodyReader.hpp"
#include "host/detail/HandlerTurn.hpp"
#include "host/detail/Progress.hpp"
#include "host/detail/ReadBuffer.hpp"
#include "host/detail/RequestHead.hpp"
#include "host/detail/ServerCore.hpp"
#include "host/detail/SessionEnd.hpp"
#include "host/detail/SessionPhase.hpp"
#include "host/detail/ShedChoice.hpp"
#include "host/detail/SocketProbe.hpp"

namespace aislewing::host::detail {

namespace http = beast::http;

/// One HTTP connection: reads a head and has the pipeline admit it (a refusal is answered before
/// any of the body is read, and so is a client that waits to be asked for a body its answer does
/// not need), then a body within the limit admitted (thrown away as it comes when the answer does
/// not need it; else held as it comes, each read once the server's body budget has room for
/// it), hands the request to the pipeline on a worker thread while watching for the client going
/// away, writes the answer, and reads the next request or closes.
///
/// Threading: everything runs on the connection's strand but the members of the first group
/// below, which may be called from any thread: Start, Cancel, Shed, Expire and CheckDeparted
/// dispatch onto the strand (running at once when called on it), LookAtAnswer posts onto it, the
/// others read atomics or constants; only the strand asks the system anything of the socket. The
/// body budget calls back from whichever thread ended a wait for room, and that call posts onto
/// the strand. The handler's start and end are settled between the worker thread and the strand
/// by its turn (handler_, a HandlerTurn). Once the session has ended (Lingering or Closed) no
/// completion does anything more, but the lingering drain's own.
///
/// Its parts: the phases and what a shed sees of them (SessionPhase), what was read (ReadBuffer)
/// and how the parser takes it (RequestParsing), the body's reading (BodyReader), the handler's
/// turn (HandlerTurn), the answer's writing (AnswerWriter), the hand-over to a websocket
/// (UpgradeToWebSocket) and what the system says of the socket (SocketProbe). The session holds
/// the order of it all: which phase follows which, the times, and what each completion does.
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
        // As FromThisPc tells it, from the key made just above rather than one made again.
        own_(IsThisPc(clientKey_)),
        followedPort_(FollowedPort(stream_.socket(), core_.Options, clientKey_)),
        askedOnArrival_(SocketProbe(stream_.socket().native_handle()).Received().value_or(0) > 0),
        handshakeResent_(followedPort_ == 0 && askedOnArrival_
                             ? 0
                             : SocketProbe(stream_.socket().native_handle()).Resent().value_or(0)),
        // A client that has sent its request already is not waited for again.
        firstHeadGrace_(
            FirstHeadGrace(askedOnArrival_ ? 0 : handshakeResent_, core_.Options.HeaderTimeout)),
        body_(own_ ? core_.OwnBodies : core_.LanBodies, clientKey_,
              {core_.Options.MinBodyBytesPerSecond, core_.Options.BodyGrace,
               core_.Options.BodyCredit, core_.Options.MaxHeaderBytes, own_}),
        transfer_(core.Options.MinBodyBytesPerSecond),
        answerProgress_(core.Options.MinBodyBytesPerSecond),
        began_(Now()),
        accepted_(began_.load()) {
    core_.Live.Enter();
    transfer_.Begin(began_, firstHeadGrace_);
    until_ = transfer_.Until();
  }
  ~HttpSession() {
    // A socket still open frees its descriptor only now: closed here, before the door is woken,
    // as an accept woken while it is still open would find no descriptor free at the limit.
    if (!socketGone_) {
      beast::error_code ignored;
      stream_.socket().close(ignored);
    }
    core_.Live.Leave(socketGone_);
    if (!socketGone_) core_.RoomMayHaveCome();
  }

  // From any thread.

  void Start();
  /// Closes the connection (with a lingering close when an answer may be on its way).
  void Cancel();
  /// Chosen to be shed: closes the connection at once if it may still go when the strand gets
  /// to it (what it does can change meanwhile: it stays when it now goes by itself soon, its
  /// handler begun, or, chosen `idleOnly`, when it no longer idles); `then(stayed)` hears, on the
  /// strand, whether it is still open (it was not closed, nor had it ended by itself).
  void Shed(std::function<void(bool)> then = {}, bool idleOnly = false);
  /// A shed chose it and its close (Shed) has not come yet: no other shed counts it meanwhile.
  bool ShedPending() const { return shedPending_; }
  /// A shed chose it, its Shed to come on the strand later: pending from now.
  void ChosenToShed() { shedPending_ = true; }
  /// An answer is being written, or was handed over whole with bytes its client had not
  /// acknowledged when the strand last looked.
  bool AnswerInFlight() const { return inFlight_ || phase_ == SessionPhase::Answering; }
  /// Has the strand look at how much of the answer in flight its client has acknowledged, when
  /// one is (see Activity); for a shed's `round` of looks, telling the server once it has
  /// (ServerCore::Looked). Whether it asked.
  bool LookAtAnswer(bool round = false);
  /// Whether the time of the read pending has run out at `now`.
  bool Due(Clock::Duration now) const;
  /// Ends the read pending when its time has run out (it may have heard from the client since).
  void Expire();
  /// Whether its body waits for room in the body budget, read no further for now.
  bool WaitsForRoom() const { return body_.Waiting(); }
  /// Closes the connection if its body waits for room and its client has ended its side (or
  /// reset it) with the body's end not among the bytes in hand: nothing more would ever come, and
  /// its socket would stay. A body whose end is in hand waits on and is answered, and is not
  /// judged again: what is in hand can no longer change.
  void CheckDeparted();
  /// What the connection is doing, as the choice of connections to shed sees it; none once it
  /// has ended or was handed over to a websocket. What it reads was set by the strand: an
  /// answer's progress is what its client had acknowledged when the strand last looked (after
  /// each piece written, when it is handed over whole, once a second from the watchdog, before
  /// the local network's shed chooses, and before a shed's close), so no other thread ever asks
  /// the system of a socket that the strand may have closed meanwhile.
  std::optional<ShedChoice::Connection> Activity() const;
  /// The client is this PC itself (see ServerCore FromThisPc).
  bool IsOwn() const { return own_; }
  /// The client's address as limits are shared out (api::ClientKey); empty without one.
  const std::string& ClientKey() const { return clientKey_; }
  /// The connection's strand.
  const beast::tcp_stream::executor_type& Executor() const { return executor_; }

 private:
  static std::optional<api::IpAddress> RemoteOf(const tcp::socket& socket);
  /// The client's port when the log follows its address (HttpServerOptions::LogEndsOf), else 0.
  static std::uint16_t FollowedPort(const tcp::socket& socket, const HttpServerOptions& options,
                                    const std::string& clientKey);

  Ticks Now() const { return core_.Time.Monotonic().count(); }
  /// Looks at how much of the answer written its client has acknowledged: what it took since the
  /// last look moves the answer on, and once it has all of it, the connection idles from now
  /// (lingering, or waiting for its next request). Asks the system nothing when no answer is in
  /// flight, or once the socket is closed.
  void Look();
  /// Whether bytes its client sent wait unread while the session does `task`: then what looks
  /// idle is the session's own delay (the strand, or a core, busy elsewhere).
  bool ClientBytesWaiting(ShedChoice::Task task);
  /// The whole answer is in the system's hands: its progress is watched from here (Look).
  void AnswerHanded() { inFlight_ = true; }
  /// A transfer of the client's (a head, a body) began at `now`, its rate counted after `grace`.
  void TransferBegins(Ticks now, Clock::Duration grace);
  /// The client's `bytes` of the head or the body came at `now`.
  void TransferMoved(std::size_t bytes, Ticks now);
  Ticks From(Ticks now, Clock::Duration span) const { return now + span.count(); }
  /// The session has ended: Lingering or Closed. The completions of the head's and the body's
  /// reads, of a write and of a handler's answer ask this first; the watching read (OnWatch), the
  /// lingering drain (Drain), the watchdog (OnExpired) and a wait for room ask for the phase they
  /// belong to instead, which an ended session is never in.
  bool Ended() const { return IsEnd(phase_.load()); }
  /// The socket is closed, or handed over to a websocket: it holds no descriptor of the
  /// session's any more, though the session lives on until its last handler has run. The log
  /// says why, when it follows the client's address.
  void SocketGone();
  /// The connection is to end for `why`, unless an earlier cause settled its end already.
  void Ends(SessionEnd why);
  /// What a write that failed with `ec` ends.
  static SessionEnd WriteFailed(beast::error_code ec);
  /// Enters `phase`, one that is not the end, and checks what holds on entering it.
  void Become(SessionPhase phase);
  void CheckInvariants() const;

  /// What a read that ended with `ec` means for the request being read: a time-out, a request
  /// cut short by the client's end of stream, or the end of a connection with none begun.
  beast::error_code EndOfInput(beast::error_code ec);

  // The head: read from small reads up, within MaxHeaderBytes and HeaderTimeout in all.

  /// Makes ready for the next request and reads its head.
  void DoRead();
  /// Parses what the buffer holds and reads on, one read at a time, until the parser has the
  /// head; every read that brings bytes is heard.
  void ReadHead();
  void OnHeadRead(std::size_t asked, beast::error_code ec, std::size_t bytes);
  void OnHeader(beast::error_code ec);
  /// The admitted head has a body: it is refused as too large, thrown away as it comes, read, or
  /// asked for once there is room for its first read; or, when its client waits to be asked for
  /// a body its answer does not need, the answer comes at once.
  void AdmitBody(const RequestPipeline::Admission& admission);

  // The body: read once its bytes have come, each read within the room the body budget gave it
  // and charged to the body's rate (see HttpServerOptions::MinBodyBytesPerSecond). Its room, its
  // time, its framing and its wait for room are its reader's (BodyReader); the session does the
  // reads and the parse, and what the reader says comes next.

  /// The client holds the body back until it is asked for it (RFC 9110 §10.1.1); asked only once
  /// the head is admitted, its answer needs the body and there is room for its first read, so
  /// any other head gets its final status instead.
  void WriteContinue();
  /// Begins reading the body (after its "100 Continue", if asked for one).
  void ReadBody();
  /// Parses what the buffer holds, once the body has room for it, then waits for more bytes.
  void ParseBody();
  /// The client's body bytes have come (or the wait ended): they are read at once, once the body
  /// has room for what the read may bring.
  void OnBodyReadable(beast::error_code ec);
  void OnBodyRead(std::size_t asked, beast::error_code ec, std::size_t bytes);
  /// The body's reader has heard `bytes` from the client at `now` (or its time began): the
  /// watchdog follows its time.
  void BodyHeard(Ticks now, std::size_t bytes = 0);
  void OnBody(beast::error_code ec);
  /// The most a body's next read may ask for.
  std::size_t BodyReadRoom() const;
  /// Whether the body has room for `incoming` more bytes (a read, or what the buffer holds) and
  /// for the text they grow (BodyReader::RoomFor). False when it has not: either the room is
  /// asked for and `then` comes once it does (OnRoom), or the body was given up and its request
  /// answered 503 already (GiveUpBody).
  bool RoomFor(std::size_t incoming, BodyReader::Resume then);
  /// A wait for room ended, on the strand.
  void OnRoom(BodyReader::WaitToken wait, bool taken);
  /// The body budget gave this body up to make room: it can't be read to its end, and is
  /// answered 503 instead.
  void GiveUpBody();
  /// A body waiting for room (its head before its "100 Continue", or the body being read) goes,
  /// with its wait and all its room (the connection is closing).
  void DropBodyWaitingForRoom();
  /// Whether the end of the body that waits for room is among the bytes in hand (read and not
  /// parsed, or queued by the system): the client, having ended its side, can send no more.
  bool BodyEndInHand();

  /// The time to read a head or a body ran out (the watchdog ended the read).
  void OnExpired();

  /// A request began and its time ran out: it is answered 408 before the connection closes. A
  /// connection that has no request begun (idle between requests) just closes.
  void TimedOut();

  /// A request the parser gave up on: an oversized head is answered 431 and broken framing 400,
  /// so the client learns why, then the connection closes; a request that ran out of time is
  /// answered 408 (TimedOut); anything else (the peer went) just closes.
  void RefuseMalformed(beast::error_code ec);

  /// The body is too large: it is not read, and the request goes on to the pipeline marked so
  /// (413), which answers it (the guard may refuse it first, a route may answer it itself); the
  /// connection closes after the answer.
  void HandOnTooLarge();

  // The answer: the handler's on a worker thread, then the write.

  void Dispatch();

  /// Reads on while the handler works, so that a client that goes away (end of stream, reset)
  /// stops the request's abort signal. Bytes of a next request are kept for it, up to a head's
  /// worth (then the watch ends); a body the server is not going to read is discarded, up to
  /// MaxDrainedBytes.
  void Watch();

  void OnWatch(bool keep, beast::error_code ec, std::size_t bytes);

  /// Writes the handler's answer once the watching read has ended: the write sets the stream's
  /// time limit, and the next request's read must not meet a read still pending.
  void Deliver(api::Result result);

  void OnOutcome(RequestPipeline::Outcome outcome);

  /// Hands the connection over to a websocket of `route` once it has a seat slot (`exempt`: this
  /// PC's bridge window, which takes none; see UpgradeToWebSocket); a websocket with none is
  /// refused 503.
  void Upgrade(const api::Route& route, bool exempt);

  /// Answers the request with `result` (404 when the file it names can't be opened).
  void WriteResult(api::Result result);
  /// Writes the answer's next piece (see AnswerWriter).
  void WriteAnswer();
  /// A piece of the answer was written: the next one follows, and once the whole answer is out
  /// the next request is read, or the connection closes.
  void OnAnswerWritten(beast::error_code ec, std::size_t bytes);

  // The end.

  /// Ends the answer with a lingering close: closing at once with request bytes still unread
  /// would reset the connection, and the peer could lose the answer it was sent (a 413 for a body
  /// still being uploaded). So stop sending, then drain what the peer still sends for a short
  /// while, and no more than MaxDrainedBytes, before closing. A second call (the server stopping
  /// during the drain), a read still pending, or a client that already sent too much to drain,
  /// closes at once; a call once closed does nothing. `why` is the cause of its end (Ends).
  void Close(SessionEnd why);

  /// Chosen to be shed: closes at once, without lingering. A connection with an answer its client
  /// has not all acknowledged (being written, or still in the system's buffer) is reset, so that
  /// the system drops the rest too rather than keeping it for a client that reads nothing; a shed
  /// comes to such an answer first only once it has stopped moving (see ShedChoice). `why` is
  /// the cause of its end (Ends).
  void Cut(SessionEnd why);

  void Drain();

  beast::tcp_stream stream_;
  /// The connection's strand, kept apart from the stream, which a websocket takes over.
  const beast::tcp_stream::executor_type executor_;
  ServerCore& core_;
  const std::optional<api::IpAddress> remote_;
  const std::string clientKey_;
  /// The client is this PC itself (FromThisPc): its bodies take the PC's own room, its bridge
  /// window takes no seat slot, and its connections go last when connections are shed.
  const bool own_;
  /// The client's port when the log names this connection's end (FollowedPort), else 0.
  const std::uint16_t followedPort_;
  /// The client's first bytes were already waiting to be read when the connection was accepted:
  /// until the server has read them, closing the connection would waste a request already sent.
  const bool askedOnArrival_;
  /// How often its handshake's SYN-ACK was sent again before its accept: its client thought
  /// itself connected that much sooner. Asked of the system once, and only where the log follows
  /// the connection or its client has sent nothing yet (else 0).
  const std::uint32_t handshakeResent_;
  /// How long it may stay silent before it idles (FirstHeadGrace).
  const Clock::Duration firstHeadGrace_;
  /// The reading of the body: its room in the server's body budget (kept until its memory
  /// goes), its wait for room, its time and its framing.
  BodyReader body_;
  /// What was read and not parsed yet, and how much the next read asks for.
  ReadBuffer buffer_;
  std::optional<RequestParser> parser_;
  api::Request request_;
  std::atomic<SessionPhase> phase_ = SessionPhase::Accepted;
  bool keepAlive_ = true;
  bool isUpgrade_ = false;
  bool watching_ = false;   ///< in Handling: a read watching for the client leaving is pending
  bool answered_ = false;   ///< in Handling: the handler's answer has come
  bool peerEnded_ = false;  ///< the client's end of stream has been read
  bool expired_ = false;    ///< the time of the head or body read has run out
  char peeked_ = 0;         ///< where a body's wait for bytes peeks at the first
  /// An answer waiting for the watching read to end; on the heap, as it is seldom there and a
  /// connection should cost little while its request is read.
  std::unique_ptr<api::Result> deferred_;
  std::stop_source abort_;  ///< the current request's abort signal
  std::optional<std::stop_callback<AbortRequest>> stopLink_;  ///< server stop → abort_
  AnswerWriter answer_;  ///< in Answering: the answer being written
  /// An answer has gone out whole and the connection was kept for another request.
  std::atomic<bool> kept_ = false;
  /// Bytes of the request head being read have come.
  std::atomic<bool> headBegun_ = false;
  /// SocketGone has been called: the strand's alone, read by the destructor.
  bool socketGone_ = false;
  HandlerTurn handler_;
  /// What a shed weighs of the client's transfer (the head or the body being read) and of the
  /// answer: the strand's alone, their Until published in until_ and answerUntil_.
  Progress transfer_;
  AnswerProgress answerProgress_;
  /// Bytes written to the socket since the connection began: the strand's alone.
  std::uint64_t written_ = 0;
  /// Times on the server's clock (Ticks): when the head or body read gives up (0 for none),
  /// when the current task began (ShedChoice::Connection::Began), and until when the client's
  /// transfer and the answer progress.
  std::atomic<Ticks> deadline_ = 0;
  std::atomic<Ticks> began_ = 0;
  std::atomic<Ticks> until_ = 0;
  std::atomic<Ticks> answerUntil_ = 0;
  /// When the connection was accepted.
  const Ticks accepted_;
  /// Why the connection ends, once a cause has settled it, what it was doing then (as a shed
  /// sees it; kept only when the log follows it), and the status of its last answer (0 before
  /// any): the strand's alone.
  SessionEnd end_ = SessionEnd::Open;
  std::optional<ShedChoice::Task> endTask_;
  int lastStatus_ = 0;
  /// An answer written whole had bytes its client had not acknowledged when the strand last
  /// looked: it stands as an answer being written until a look finds all of it acknowledged.
  std::atomic<bool> inFlight_ = false;
  /// From a shed's choice until its close comes on the strand.
  std::atomic<bool> shedPending_ = false;
};

}  // namespace aislewing::host::detail

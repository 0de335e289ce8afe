#include "host/detail/HttpSession.hpp"

#include <algorithm>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <cassert>
#include <chrono>
#include <limits>
#include <string_view>

#include "api/ConditionalRequest.hpp"
#include "api/PendingAnswer.hpp"
#include "host/detail/RequestParsing.hpp"
#include "host/detail/WebSocketUpgrade.hpp"

namespace aislewing::host::detail {

namespace websocket = beast::websocket;

// ---- From any thread

void HttpSession::Start() {
  net::dispatch(executor_, [self = shared_from_this()] {
    if (!self->Ended()) self->DoRead();
  });
}

void HttpSession::Cancel() {
  net::dispatch(executor_,
                [self = shared_from_this()] { self->Close(SessionEnd::ServerStopping); });
}

void HttpSession::Shed(std::function<void(bool)> then, bool idleOnly) {
  shedPending_ = true;
  net::dispatch(executor_, [self = shared_from_this(), then = std::move(then), idleOnly] {
    self->shedPending_ = false;
    // What its client took of the answer since the last look counts before the close is judged.
    self->Look();
    const auto activity = self->Activity();
    // A handler that a worker thread has begun meanwhile runs to its end, and its answer is
    // written; one still waiting for a thread never runs. Chosen for idling, it stays when its
    // client's bytes wait unread: the session is behind, not its client.
    const bool cut =
        activity && ShedChoice::MayGo(*activity, self->core_.Time.Monotonic(), idleOnly) &&
        !(idleOnly && self->ClientBytesWaiting(activity->What)) && self->handler_.Drop();
    if (cut) self->Cut(idleOnly ? SessionEnd::ShedIdling : SessionEnd::ShedPastShare);
    // One that ended meanwhile gave its descriptor back by itself.
    if (then) then(activity && !cut);
  });
}

bool HttpSession::ClientBytesWaiting(ShedChoice::Task task) {
  using Task = ShedChoice::Task;
  // Bytes that come behind an answer its client does not take, or that a lingering connection
  // drains, or a body held back for room, are no sign of the session falling behind.
  if (task == Task::Answer || task == Task::Lingering || task == Task::BodyHeldBack) return false;
  auto& socket = stream_.socket();
  return socket.is_open() && SocketProbe(socket.native_handle()).Received().value_or(0) > 0;
}

bool HttpSession::LookAtAnswer(bool round) {
  if (!AnswerInFlight()) return false;
  // Posted, never run within the caller even on the strand's own thread: a shed asks it of
  // every connection in flight that it listed, and is timed by its processor time, which the
  // looks are not to count in.
  net::post(executor_, [self = shared_from_this(), round] {
    self->Look();
    if (round) self->core_.Looked();
  });
  return true;
}

bool HttpSession::Due(Clock::Duration now) const {
  const auto deadline = deadline_.load();
  return deadline != 0 && deadline <= now.count();
}

void HttpSession::Expire() {
  net::dispatch(executor_, [self = shared_from_this()] { self->OnExpired(); });
}

void HttpSession::CheckDeparted() {
  net::dispatch(executor_, [self = shared_from_this()] {
    if (self->Ended() || !self->body_.Waiting()) return;
    const auto peer = SocketProbe(self->stream_.socket().native_handle()).PeerState();
    if (peer == SocketProbe::Peer::There) return;
    // The client has ended its side: what it sent before is all there will be. A body whose end
    // is among the bytes in hand waits for its room and is answered (a client may end its side
    // once it has sent its whole request); one whose end is not can never end. Nothing more can
    // come, so what is in hand is judged once, not read through again every sweep.
    if (peer == SocketProbe::Peer::EndedItsSide && self->BodyEndInHand()) return;
    self->Cut(SessionEnd::Departed);
  });
}

std::optional<ShedChoice::Connection> HttpSession::Activity() const {
  const auto phase = phase_.load();
  // Ended, or handed over to a websocket: nothing to choose.
  if (phase == SessionPhase::Closed) return std::nullopt;
  const SessionFacts facts{kept_,           askedOnArrival_, headBegun_,
                           body_.Waiting(), handler_.Runs(), inFlight_};
  const auto task = ShedTaskOf(phase, facts);
  if (!task) return std::nullopt;
  // An answer progresses by what its client acknowledges alone, never by its client's next
  // request coming meanwhile.
  const Ticks until = *task == ShedChoice::Task::Answer ? answerUntil_.load() : until_.load();
  return ShedChoice::Connection{clientKey_, *task, Clock::Duration(began_.load()),
                                Clock::Duration(until), own_};
}

void HttpSession::Look() {
  const auto phase = phase_.load();
  if (phase == SessionPhase::Closed || (!inFlight_ && phase != SessionPhase::Answering)) return;
  // On the strand, which alone closes the socket (its stream's timer too): a closed one has no
  // descriptor any more, and is asked nothing.
  auto& socket = stream_.socket();
  if (!socket.is_open()) return;
  const auto unacknowledged = SocketProbe(socket.native_handle()).Unacknowledged();
  if (!unacknowledged) return;
  const auto now = Now();
  // Counted on what the system took whole: never more than the client has acknowledged.
  answerProgress_.Look(written_, *unacknowledged, now);
  answerUntil_ = answerProgress_.Until();
  if (phase == SessionPhase::Answering || *unacknowledged > 0) return;
  // The client has all of it: the connection idles from now, lingering or kept for its next
  // request (unless that has begun meanwhile, which is its own transfer).
  inFlight_ = false;
  if (phase == SessionPhase::Lingering || (phase == SessionPhase::Head && kept_ && !headBegun_)) {
    transfer_.Stop(now);
    until_ = transfer_.Until();
  }
  core_.RoomMayHaveCome();
}

void HttpSession::TransferBegins(Ticks now, Clock::Duration grace) {
  began_ = now;
  transfer_.Begin(now, grace);
  until_ = transfer_.Until();
}

void HttpSession::TransferMoved(std::size_t bytes, Ticks now) {
  transfer_.Moved(bytes, now);
  until_ = transfer_.Until();
}

// ---- Where the session stands

std::optional<api::IpAddress> HttpSession::RemoteOf(const tcp::socket& socket) {
  beast::error_code ec;
  const auto remote = socket.remote_endpoint(ec);
  if (ec) return std::nullopt;
  return FromAsio(remote.address());
}

std::uint16_t HttpSession::FollowedPort(const tcp::socket& socket, const HttpServerOptions& options,
                                        const std::string& clientKey) {
  // Nothing is asked of a connection whose address the log does not follow (nearly all of them).
  if (options.LogEndsOf.empty() || clientKey.empty() ||
      std::find(options.LogEndsOf.begin(), options.LogEndsOf.end(), clientKey) ==
          options.LogEndsOf.end()) {
    return 0;
  }
  beast::error_code ec;
  const auto remote = socket.remote_endpoint(ec);
  return ec ? 0 : remote.port();
}

void HttpSession::Become(SessionPhase phase) {
  phase_ = phase;
  CheckInvariants();
}

void HttpSession::CheckInvariants() const {
#ifndef NDEBUG
  const auto phase = phase_.load();
  assert(!IsEnd(phase));
  assert(handler_.Idle() && !watching_ && !deferred_ && answer_.Empty());
  assert(!MayAnswer(phase) || deadline_.load() == 0);
  assert(phase != SessionPhase::Head || !body_.Waiting());
#endif
}

beast::error_code HttpSession::EndOfInput(beast::error_code ec) {
  if (expired_) return beast::error::timeout;
  if (ec != net::error::eof) return ec;
  // The client ended its side: a request it began is cut short; none at all is the end of the
  // connection.
  return EndOfStream(*parser_);
}

// ---- The head

void HttpSession::DoRead() {
  if (core_.StopRequested()) return Close(SessionEnd::ServerStopping);
  // What the last request held goes, and so does a buffer an upload grew, while the
  // connection waits; so does the room its body had.
  request_ = api::Request{};
  parser_.reset();
  body_.Reset();
  buffer_.Restart(MinReadBytes);
  expired_ = false;
  ParseNextRequest(parser_, core_.Options.MaxHeaderBytes);
  // The whole head has one time limit, however its bytes come.
  stream_.expires_never();
  const auto now = Now();
  deadline_ = From(now, core_.Options.HeaderTimeout);
  // A kept connection waiting for its next request idles from now, unless that request's bytes
  // keep the minimum rate; a new connection's first head has its grace from its accept.
  headBegun_ = buffer_.Size() > 0;
  if (kept_) {
    began_ = now;
    transfer_.Stop(now);
    TransferMoved(buffer_.Size(), now);
  }
  Become(SessionPhase::Head);
  // The last answer, handed over whole, may have reached its client already.
  Look();
  ReadHead();
}

void HttpSession::ReadHead() {
  const auto ec = buffer_.Parse(*parser_, false);
  if (ec || parser_->is_header_done()) {
    deadline_ = 0;
    return OnHeader(ec);
  }
  // The client's end of stream was read while its last request was handled: a read now would
  // wait for good (the socket has nothing more to say), so the read ends here as it would have.
  if (peerEnded_) return OnHeadRead(0, net::error::eof, 0);
  // A head is never read past its limit.
  const std::size_t limit = core_.Options.MaxHeaderBytes;
  const std::size_t asked =
      buffer_.NextReadSize(buffer_.Size() < limit ? limit - buffer_.Size() : 1);
  stream_.async_read_some(
      buffer_.Prepare(asked),
      beast::bind_front_handler(&HttpSession::OnHeadRead, shared_from_this(), asked));
}

void HttpSession::OnHeadRead(std::size_t asked, beast::error_code ec, std::size_t bytes) {
  // Ended (cut) while the read's bytes were on their way here: the request is not served.
  if (Ended()) return;
  buffer_.Commit(bytes);
  if (!ec) {
    // Bytes that came count, even after the time was found up.
    expired_ = false;
    buffer_.Adapt(asked, bytes);
    const auto now = Now();
    // A new connection's request begins with its first bytes, and has its grace from then.
    if (!headBegun_ && !kept_) TransferBegins(now, ShedChoice::HeadGrace);
    headBegun_ = true;
    TransferMoved(bytes, now);
    return ReadHead();
  }
  deadline_ = 0;
  OnHeader(EndOfInput(ec));
}

void HttpSession::OnHeader(beast::error_code ec) {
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
  auto admission = core_.Pipeline->Admit(request_);
  if (admission.Refusal) {
    // Refused on the head: none of the body is read, so the connection can't go on; nor
    // after a head whose framing is in doubt.
    if (!parser_->is_done() || admission.Close) keepAlive_ = false;
    return WriteResult(std::move(*admission.Refusal));
  }
  if (parser_->is_done()) return Dispatch();
  AdmitBody(admission);
}

void HttpSession::AdmitBody(const RequestPipeline::Admission& admission) {
  // A body follows. A caller the route takes none from is refused before any of it, even when
  // its chunks have not told their size yet. No body larger than the whole body budget is read.
  const auto declared = parser_->content_length();
  const bool expects = parser_->get().version() >= 11 && ExpectsContinue(request_);
  const bool drop = admission.AnswerWithoutBody && !expects;
  // A kept body and a read of it fit in the body budget, its reserve left.
  const std::size_t limit =
      std::min(admission.MaxBodyBytes, drop ? MaxDrainedBytes : body_.MostKept());
  if (declared ? *declared > limit : limit == 0) return HandOnTooLarge();
  body_.Admit({declared ? std::optional<std::uint64_t>(*declared) : std::nullopt, limit,
               parser_->chunked(), drop});
  // When the answer does not depend on the body, it is read to its end and thrown away as it
  // comes, so that it holds no memory and the connection goes on as the client expects.
  ParseAdmittedBody(*parser_, limit, drop);
  if (drop) return ReadBody();
  if (expects && admission.AnswerWithoutBody) {
    // The client holds its body back until it is asked for it. When the answer does not depend
    // on the body, it comes at once instead (RFC 9110 §10.1.1), and the connection closes after
    // it: whether the client sends its body all the same is then its own choice, so nothing
    // after this head could be told apart from a next request.
    keepAlive_ = false;
    return Dispatch();
  }
  if (!expects) return ReadBody();
  // The client is asked for its body once there is room for the body's first read; meanwhile
  // the head is held back.
  Become(SessionPhase::BeforeContinue);
  if (RoomFor(buffer_.NextReadSize(BodyReadRoom()), BodyReader::Resume::Ask)) WriteContinue();
}

// ---- The body

void HttpSession::WriteContinue() {
  static constexpr std::string_view Continue = "HTTP/1.1 100 Continue\r\n\r\n";
  // The wait for the body begins: its grace counts from here, also while the client is asked.
  Become(SessionPhase::Continuing);
  const auto now = Now();
  body_.Begin(now);
  TransferBegins(now, core_.Options.BodyGrace);
  BodyHeard(now);
  stream_.expires_after(core_.Options.WriteTimeout);
  net::async_write(stream_, net::buffer(Continue.data(), Continue.size()),
                   [self = shared_from_this()](beast::error_code ec, std::size_t bytes) {
                     self->written_ += bytes;
                     if (self->Ended()) return;
                     if (ec || self->phase_ != SessionPhase::Continuing) {
                       return self->Close(WriteFailed(ec));
                     }
                     if (self->expired_) return self->TimedOut();
                     self->ReadBody();
                   });
}

void HttpSession::ReadBody() {
  stream_.expires_never();
  // After a "100 Continue" the grace already runs.
  const bool asked = phase_ == SessionPhase::Continuing;
  Become(SessionPhase::Body);
  const auto now = Now();
  const bool admitted = body_.Start(buffer_.Held(), asked, now);
  if (!asked) {
    TransferBegins(now, core_.Options.BodyGrace);
    BodyHeard(now, buffer_.Size());
  }
  parser_->eager(true);
  if (!admitted) return OnBody(http::error::bad_chunk);
  ParseBody();
}

void HttpSession::ParseBody() {
  // What came with the head, or was read and is not parsed yet, goes into the text.
  if (buffer_.Size() > 0 && !RoomFor(buffer_.Size(), BodyReader::Resume::Parse)) return;
  const auto ec = buffer_.Parse(*parser_, true);
  if (ec || parser_->is_done()) return OnBody(ec);
  if (peerEnded_) return OnBody(EndOfInput(net::error::eof));
  // A body is read once its bytes have come, into a buffer made for them then: a connection
  // whose client is silent holds no read buffer, only what the parser still needs.
  buffer_.ShrinkIfEmpty();
  // Waiting is a peek at one byte: a read, which the system answers at once when bytes wait
  // already (a wait for readiness would hear only of bytes that come later).
  stream_.socket().async_receive(
      net::buffer(&peeked_, 1), tcp::socket::message_peek,
      [self = shared_from_this()](beast::error_code waited, std::size_t) {
        self->OnBodyReadable(waited);
      });
}

void HttpSession::OnBodyReadable(beast::error_code ec) {
  if (Ended()) return;
  std::size_t asked = 0;
  std::size_t bytes = 0;
  // The time ran out while the bytes were on their way here: the read ends as if cut.
  if (!ec && expired_) ec = net::error::operation_aborted;
  if (!ec) {
    asked = buffer_.NextReadSize(BodyReadRoom());
    if (!RoomFor(asked, BodyReader::Resume::Parse)) return;
    auto& socket = stream_.socket();
    if (!socket.non_blocking()) socket.non_blocking(true, ec);
    if (!ec) bytes = socket.read_some(buffer_.Prepare(asked), ec);
    if (ec == net::error::would_block) return ParseBody();
  }
  OnBodyRead(asked, ec, bytes);
}

void HttpSession::OnBodyRead(std::size_t asked, beast::error_code ec, std::size_t bytes) {
  buffer_.Commit(bytes);
  if (ec) return OnBody(EndOfInput(ec));
  expired_ = false;
  buffer_.Adapt(asked, bytes);
  const auto now = Now();
  const bool admitted = body_.Arrived(buffer_.Newest(bytes), now);
  BodyHeard(now, bytes);
  if (!admitted) return OnBody(http::error::bad_chunk);
  ParseBody();
}

void HttpSession::BodyHeard(Ticks now, std::size_t bytes) {
  if (bytes > 0) TransferMoved(bytes, now);
  deadline_ = body_.Deadline();
}

std::size_t HttpSession::BodyReadRoom() const {
  return body_.ReadRoom(parser_->get().body().Text.size());
}

bool HttpSession::RoomFor(std::size_t incoming, BodyReader::Resume then) {
  auto& text = parser_->get().body().Text;
  if (body_.HasRoomFor(text, incoming)) return true;
  const auto room = body_.RoomFor(
      text, incoming, then, Now(),
      [self = shared_from_this()](BodyReader::WaitToken wait, bool taken) {
        net::post(self->executor_, [self, wait, taken] { self->OnRoom(wait, taken); });
      });
  if (room == BodyReader::Room::Enough) return true;
  if (room == BodyReader::Room::GivenUp) {
    GiveUpBody();
  } else {
    // Nothing more of the body is read until its room comes, and no time runs out meanwhile.
    deadline_ = 0;
  }
  return false;
}

void HttpSession::OnRoom(BodyReader::WaitToken wait, bool taken) {
  const auto phase = phase_.load();
  if (phase != SessionPhase::Body && phase != SessionPhase::BeforeContinue) return;
  const auto woken = body_.RoomCame(wait, taken, Now());
  if (woken == BodyReader::Woken::Stale) return;
  if (woken == BodyReader::Woken::GivenUp) return GiveUpBody();
  deadline_ = body_.Deadline();
  if (body_.Resumed() == BodyReader::Resume::Ask) return WriteContinue();
  ParseBody();
}

bool HttpSession::BodyEndInHand() {
  if (body_.EndFoundInHand()) return true;
  // Nothing more can come, so what is in hand is judged once, not read through again every sweep.
  const SocketProbe probe(stream_.socket().native_handle());
  const auto queued = probe.Received();
  if (!queued) return false;
  const auto left = parser_->content_length_remaining();
  return body_.JudgeEndInHand({buffer_.Held(), *queued,
                               left ? std::optional<std::uint64_t>(*left) : std::nullopt,
                               [probe](std::size_t bytes) { return probe.Peek(bytes); }});
}

void HttpSession::OnBody(beast::error_code ec) {
  deadline_ = 0;
  if (ec == http::error::body_limit) return HandOnTooLarge();
  if (ec) return RefuseMalformed(ec);
  request_.Body = std::move(parser_->get().body().Text);
  // The body is whole: what it holds is its text, and the room its reads took goes back.
  body_.Keep(request_.Body.capacity());
  Dispatch();
}

void HttpSession::GiveUpBody() {
  Ends(SessionEnd::BodyGivenUp);
  core_.BodiesGivenUp.Warn(
      "A request body was refused unread: the room for bodies was held by bodies that did not "
      "move");
  parser_->get().body().Text = std::string();
  keepAlive_ = false;
  deadline_ = 0;
  WriteResult(api::Result::StatusOnly(503));
}

void HttpSession::DropBodyWaitingForRoom() {
  if (body_.LetGo() && parser_) parser_->get().body().Text = std::string();
}

void HttpSession::OnExpired() {
  const auto phase = phase_.load();
  if (!ReadIsTimed(phase) || !Due(core_.Time.Monotonic())) return;
  // Bytes that came in time count though they are not read yet: waiting in the system, or read
  // already (the read pending then ends with them, and the time is theirs).
  beast::error_code ec;
  if (stream_.socket().available(ec) > 0) return;
  expired_ = true;
  // "100 Continue", so short, is let finish.
  if (phase != SessionPhase::Continuing) stream_.socket().cancel(ec);
}

void HttpSession::TimedOut() {
  deadline_ = 0;
  if (core_.StopRequested()) return Close(SessionEnd::ServerStopping);
  // A body's time runs from its head's end: asked for, or being read.
  Ends(phase_ == SessionPhase::Head ? SessionEnd::HeadTimedOut : SessionEnd::BodyTooSlow);
  if (!parser_->got_some()) return Close(SessionEnd::HeadTimedOut);
  keepAlive_ = false;
  WriteResult(api::Result::StatusOnly(408));
}

void HttpSession::RefuseMalformed(beast::error_code ec) {
  if (ec == beast::error::timeout) return TimedOut();
  const int status = RefusalStatus(ec);
  if (core_.StopRequested()) return Close(SessionEnd::ServerStopping);
  // Anything but a request the parser refuses is the client going (its end of stream, a reset).
  if (status == 0) return Close(SessionEnd::ClientEnded);
  request_ = api::Request{};
  keepAlive_ = false;
  WriteResult(api::Result::StatusOnly(status));
}

void HttpSession::HandOnTooLarge() {
  request_.BodyRefusedStatus = 413;
  keepAlive_ = false;
  Dispatch();
}

// ---- The handling and the answer

void HttpSession::Dispatch() {
  // The request's wait for its answer begins.
  began_ = Now();
  Become(SessionPhase::Handling);
  stream_.expires_never();
  // What comes next is a head, read from small reads up as any head is, and the buffer a body's
  // reads grew goes while the request is handled.
  buffer_.Restart();
  // Each request has an abort signal of its own, stopped when its client goes away (Watch) or
  // the server stops.
  abort_ = std::stop_source();
  stopLink_.emplace(core_.Stopping(), AbortRequest{abort_});
  request_.Abort = abort_.get_token();
  // A request read after the client ended its side waits for nothing (see OnWatch).
  if (peerEnded_) abort_.request_stop();
  answered_ = false;
  handler_.Queue();
  net::post(core_.Workers(own_), [self = shared_from_this()] {
    // A request shed while it waited for this thread is not handled (its connection is gone).
    if (!self->handler_.Begin()) return;
    RequestPipeline::Outcome outcome;
    try {
      outcome = self->core_.Pipeline->Handle(self->request_, self->isUpgrade_);
    } catch (const std::exception& error) {
      // Counted under one name rather than the request's path: a path is the client's to choose,
      // and paths without end would crowd the bridge's other failures out of the minute's table.
      const auto& request = self->request_;
      self->core_.Pipeline->FailureLog().Log("the request pipeline", self->core_.Log, error,
                                             "Request {Method} {Path} from {Address} failed",
                                             request.Method, request.Path, self->clientKey_);
      outcome.Answer = api::Result::StatusOnly(500);
    }
    self->handler_.Finish();
    net::post(self->executor_, [self, outcome = std::move(outcome)]() mutable {
      self->OnOutcome(std::move(outcome));
    });
  });
  // A websocket handshake takes the stream as it is, so nothing may read from it meanwhile.
  if (!isUpgrade_) Watch();
}

void HttpSession::Watch() {
  if (phase_ != SessionPhase::Handling || peerEnded_) return;
  // Nothing after a request that closes the connection is read as a request.
  const bool keep = keepAlive_;
  const std::size_t limit = core_.Options.MaxHeaderBytes;
  if (keep && buffer_.Size() >= limit) return;
  watching_ = true;
  stream_.async_read_some(
      keep ? buffer_.Prepare(buffer_.NextReadSize(limit - buffer_.Size())) : buffer_.Discard(),
      beast::bind_front_handler(&HttpSession::OnWatch, shared_from_this(), keep));
}

void HttpSession::OnWatch(bool keep, beast::error_code ec, std::size_t bytes) {
  watching_ = false;
  if (phase_ != SessionPhase::Handling) return;
  bool again = !ec && !answered_;
  if (!ec && keep) buffer_.Commit(bytes);
  if (!ec && !keep && buffer_.Drained(bytes)) {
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

void HttpSession::Deliver(api::Result result) {
  if (Ended()) return;
  answered_ = true;
  if (watching_) {
    deferred_ = std::make_unique<api::Result>(std::move(result));
    stream_.cancel();
    return;
  }
  WriteResult(std::move(result));
}

void HttpSession::OnOutcome(RequestPipeline::Outcome outcome) {
  // The handler's work is taken up here; a pending answer is waited for with no thread held.
  handler_.TakeUp();
  if (Ended()) return;
  if (outcome.WebSocketRoute != nullptr && parser_->is_done()) {
    return Upgrade(*outcome.WebSocketRoute, outcome.WebSocketRoute->Admin && own_);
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

void HttpSession::Upgrade(const api::Route& route, bool exempt) {
  if (!UpgradeToWebSocket(stream_, *parser_, request_, route, exempt, core_, clientKey_)) {
    keepAlive_ = false;
    return WriteResult(api::Result::StatusOnly(503));
  }
  Ends(SessionEnd::WebSocket);
  phase_ = SessionPhase::Closed;
  SocketGone();
}

void HttpSession::WriteResult(api::Result result) {
  // The answer progresses by what its client acknowledges, once its grace is over.
  const auto now = Now();
  began_ = now;
  answerProgress_.Begin(now);
  answerUntil_ = answerProgress_.Until();
  lastStatus_ = result.Status;
  Become(SessionPhase::Answering);
  // After the client's last request the connection closes with this answer.
  if (peerEnded_ && buffer_.Size() == 0) keepAlive_ = false;
  if (!answer_.Make(std::move(result), request_.Method == "HEAD", keepAlive_)) {
    return WriteResult(api::Result::StatusOnly(404));
  }
  WriteAnswer();
}

void HttpSession::WriteAnswer() {
  answer_.WriteSome(stream_, core_.Options.WriteTimeout,
                    beast::bind_front_handler(&HttpSession::OnAnswerWritten, shared_from_this()));
}

void HttpSession::OnAnswerWritten(beast::error_code ec, std::size_t bytes) {
  // Cut while the write's completion was on its way: nothing more, not even a pipelined request
  // already in the buffer.
  if (Ended()) return answer_.Clear();
  written_ += bytes;
  // An answer the client reads keeps being acknowledged; one it does not stops here.
  Look();
  if (!ec && !answer_.Done()) return WriteAnswer();
  answer_.Clear();
  if (ec) return Close(WriteFailed(ec));
  if (!keepAlive_) return Close(SessionEnd::Answered);
  AnswerHanded();
  kept_ = true;
  DoRead();
}

// ---- The end

void HttpSession::Close(SessionEnd why) {
  beast::error_code ignored;
  const auto phase = phase_.load();
  if (phase == SessionPhase::Closed) return;
  Ends(why);
  abort_.request_stop();
  // A body still waiting for room never gets it. (Room held by a body that does not wait goes
  // back with the body's memory, when the session goes.)
  DropBodyWaitingForRoom();
  if (!MayAnswer(phase) || watching_ || buffer_.DrainedPastLimit() || core_.StopRequested()) {
    phase_ = SessionPhase::Closed;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
    return SocketGone();
  }
  // A lingering connection is the first to go when descriptors are short, longest lingering
  // first: it is timed from here. Until its client has acknowledged the whole answer it goes as
  // an answer being written, which progresses as the client takes it.
  transfer_.Stop(Now());
  until_ = transfer_.Until();
  AnswerHanded();
  phase_ = SessionPhase::Lingering;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream_.expires_after(core_.Options.LingerTimeout);
  Look();
  Drain();
}

void HttpSession::Cut(SessionEnd why) {
  beast::error_code ignored;
  Ends(why);
  abort_.request_stop();
  // A body waiting for room gives its place in the queue up now: its wait holds the session.
  DropBodyWaitingForRoom();
  const bool answering = phase_.exchange(SessionPhase::Closed) == SessionPhase::Answering;
  if (answering || SocketProbe(stream_.socket().native_handle()).Unacknowledged().value_or(0) > 0) {
    stream_.socket().set_option(net::socket_base::linger(true, 0), ignored);
  } else {
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
  }
  stream_.close();
  SocketGone();
}

void HttpSession::SocketGone() {
  if (socketGone_) return;
  socketGone_ = true;
  core_.Live.LetGo();
  core_.RoomMayHaveCome();
  if (followedPort_ == 0) return;
  const auto age =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::Duration(Now() - accepted_));
  // A handshake whose SYN-ACK went again ended a second or more after its client's: the client
  // may have sent its request meanwhile, and its system sends it again on its own schedule.
  const std::string late = handshakeResent_ == 0
                               ? std::string()
                               : " (its handshake late: its SYN-ACK sent again x" +
                                     std::to_string(handshakeResent_) + ")";
  core_.Log.Info(
      "Connection {Address} port {Port} ended {Milliseconds} ms after its accept{Late}, while "
      "{Task}: {Reason}{Status}",
      clientKey_, followedPort_, age.count(), late, endTask_, end_,
      lastStatus_ == 0 ? std::string() : "; its last answer " + std::to_string(lastStatus_));
}

void HttpSession::Ends(SessionEnd why) {
  if (end_ != SessionEnd::Open) return;
  end_ = why;
  // What it was doing as its end came, while its phase still says so.
  if (followedPort_ != 0) {
    if (const auto activity = Activity()) endTask_ = activity->What;
  }
}

SessionEnd HttpSession::WriteFailed(beast::error_code ec) {
  return ec == beast::error::timeout ? SessionEnd::WriteTimedOut : SessionEnd::ClientEnded;
}

void HttpSession::Drain() {
  stream_.async_read_some(buffer_.Discard(),
                          [self = shared_from_this()](beast::error_code ec, std::size_t bytes) {
                            if (self->phase_ != SessionPhase::Lingering) return;
                            if (ec || self->buffer_.Drained(bytes)) {
                              self->phase_ = SessionPhase::Closed;
                              self->stream_.close();
                              return self->SocketGone();
                            }
                            self->Drain();
                          });
}

}  // namespace aislewing::host::detail

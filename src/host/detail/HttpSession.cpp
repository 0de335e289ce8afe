#include "host/detail/HttpSession.hpp"

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <chrono>
#include <limits>
#include <string_view>

#include "api/ConditionalRequest.hpp"
#include "api/PendingAnswer.hpp"
#include "host/detail/BeastWebSocket.hpp"
#include "host/detail/FileRangeBody.hpp"

namespace aislewing::host::detail {

namespace websocket = beast::websocket;

namespace {

/// The kernel send buffer of a websocket connection.
constexpr int WebSocketSendBufferBytes = 256 * 1024;

}  // namespace

// ---- From any thread

void HttpSession::Start() {
  net::dispatch(executor_, [self = shared_from_this()] {
    if (!self->Ended()) self->DoRead();
  });
}

void HttpSession::Cancel() {
  net::dispatch(executor_, [self = shared_from_this()] { self->Close(); });
}

void HttpSession::Shed(ShedChoice::Task chosen) {
  net::dispatch(executor_, [self = shared_from_this(), chosen] {
    const auto activity = self->Activity();
    if (!activity || activity->What != chosen) return;
    if (chosen == ShedChoice::Task::AwaitsAnswer) {
      // A handler that a worker thread has begun meanwhile runs to its end, and its connection
      // stays; one still waiting for a thread never runs.
      auto expected = Handler::Queued;
      if (!self->handler_.compare_exchange_strong(expected, Handler::Dropped) &&
          expected != Handler::Idle) {
        return;
      }
    }
    self->Cut();
  });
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
    const int fd = self->stream_.socket().native_handle();
    pollfd watched{fd, POLLRDHUP, 0};
    if (::poll(&watched, 1, 0) != 1 || (watched.revents & (POLLRDHUP | POLLHUP | POLLERR)) == 0) {
      return;
    }
    // The client has ended its side: what it sent before is all there will be. A body whose end
    // is among the bytes in hand waits for its room and is answered (a client may end its side
    // once it has sent its whole request); one whose end is not can never end. Nothing more can
    // come, so what is in hand is judged once, not read through again every sweep.
    if ((watched.revents & (POLLHUP | POLLERR)) == 0 && self->BodyEndInHand()) return;
    self->Cut();
  });
}

std::optional<ShedChoice::Connection> HttpSession::Activity() const {
  using Task = ShedChoice::Task;
  ShedChoice::Connection activity{clientKey_, Task::FirstHead, Clock::Duration(headBegan_.load()),
                                  Clock::Duration(heard_.load()), own_};
  switch (phase_.load()) {
    case SessionPhase::Accepted:
      if (askedOnArrival_) activity.What = Task::Unread;
      break;
    case SessionPhase::Head:
      // The grace of a head just begun is a new connection's only: a kept connection waiting
      // for its next request is idle, however recently it asked.
      if (kept_) {
        activity.What = Task::NextHead;
      } else if (askedOnArrival_ && !heardAny_) {
        activity.What = Task::Unread;
      }
      break;
    case SessionPhase::BeforeContinue:
    case SessionPhase::Continuing:
    case SessionPhase::Body:
      // A body waiting for room in the body budget is read no further for now: its client may
      // still be sending, but nothing of it moves here.
      activity.What = body_.Waiting() ? Task::BodyHeldBack : Task::Body;
      break;
    case SessionPhase::Handling: {
      // A handler that has run is as one that runs: its answer is on its way.
      const auto handler = handler_.load();
      activity.What = handler == Handler::Running || handler == Handler::Done ? Task::HandlerRuns
                                                                              : Task::AwaitsAnswer;
      break;
    }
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

// ---- Reads

std::optional<api::IpAddress> HttpSession::RemoteOf(const tcp::socket& socket) {
  beast::error_code ec;
  const auto remote = socket.remote_endpoint(ec);
  if (ec) return std::nullopt;
  return FromAsio(remote.address());
}

bool HttpSession::BytesWaiting(tcp::socket& socket) {
  int queued = 0;
  return ::ioctl(socket.native_handle(), SIOCINQ, &queued) == 0 && queued > 0;
}

bool HttpSession::Ended() const {
  const auto phase = phase_.load();
  return phase == SessionPhase::Lingering || phase == SessionPhase::Closed;
}

std::size_t HttpSession::NextReadSize(std::size_t room) const {
  const std::size_t held = buffer_.size();
  const std::size_t spare = buffer_.capacity() - held;
  std::size_t ask = std::max(readSize_, buffer_.capacity());
  if (held > 0) ask = spare > 0 ? spare : std::max(readSize_, held);
  return std::clamp<std::size_t>(ask, 1, std::max<std::size_t>(room, 1));
}

void HttpSession::AdaptReadSize(std::size_t asked, std::size_t got) {
  if (got == asked) readSize_ = std::min(readSize_ * 2, MaxReadBytes);
}

bool HttpSession::DrainedPastLimit(std::size_t bytes) {
  drained_ += bytes;
  return drained_ > MaxDrainedBytes;
}

beast::error_code HttpSession::EndOfInput(beast::error_code ec) {
  if (expired_) return beast::error::timeout;
  if (ec != net::error::eof) return ec;
  // The client ended its side: a request it began is cut short; none at all is the end of the
  // connection.
  if (!parser_->got_some()) return http::error::end_of_stream;
  ec = {};
  parser_->put_eof(ec);
  return ec;
}

beast::error_code HttpSession::Parse(bool whole) {
  const auto finished = [&] { return whole ? parser_->is_done() : parser_->is_header_done(); };
  beast::error_code ec;
  while (!finished() && buffer_.size() > 0) {
    const std::size_t used = parser_->put(buffer_.data(), ec);
    buffer_.consume(used);
    if (ec == http::error::need_more) return {};
    if (ec || used == 0) break;
  }
  return ec;
}

// ---- The head

void HttpSession::DoRead() {
  if (core_.StopRequested()) return Close();
  // What the last request held goes, and so does a buffer an upload grew, while the
  // connection waits; so does the room its body had.
  request_ = api::Request{};
  parser_.reset();
  body_.Reset();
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
  ReadHead();
}

void HttpSession::ReadHead() {
  const auto ec = Parse(false);
  if (ec || parser_->is_header_done()) {
    deadline_ = 0;
    return OnHeader(ec);
  }
  // The client's end of stream was read while its last request was handled: a read now would
  // wait for good (the socket has nothing more to say), so the read ends here as it would have.
  if (peerEnded_) return OnHeadRead(0, net::error::eof, 0);
  // A head is never read past its limit.
  const std::size_t limit = core_.Options.MaxHeaderBytes;
  const std::size_t asked = NextReadSize(buffer_.size() < limit ? limit - buffer_.size() : 1);
  stream_.async_read_some(
      buffer_.prepare(asked),
      beast::bind_front_handler(&HttpSession::OnHeadRead, shared_from_this(), asked));
}

void HttpSession::OnHeadRead(std::size_t asked, beast::error_code ec, std::size_t bytes) {
  // Ended (cut) while the read's bytes were on their way here: the request is not served.
  if (Ended()) return;
  buffer_.commit(bytes);
  if (!ec) {
    // Bytes that came count, even after the time was found up.
    expired_ = false;
    AdaptReadSize(asked, bytes);
    heard_ = Now();
    heardAny_ = true;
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
  parser_->body_limit(limit);
  body_.Admit({declared ? std::optional<std::uint64_t>(*declared) : std::nullopt, limit,
               parser_->chunked(), drop});
  // The request has the head's fields; the parser needs them no more while it reads the body
  // (it keeps its framing apart), so a connection whose body trickles holds them once.
  parser_->get().clear();
  if (drop) {
    // The answer does not depend on the body: it is read to its end and thrown away as it
    // comes, so that it holds no memory and the connection goes on as the client expects.
    parser_->get().body().Drop = true;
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
  if (!expects) return ReadBody();
  // The client is asked for its body once there is room for the body's first read; meanwhile
  // the head is held back.
  phase_ = SessionPhase::BeforeContinue;
  if (RoomFor(NextReadSize(BodyReadRoom()), BodyReader::Resume::Ask)) WriteContinue();
}

// ---- The body

void HttpSession::WriteContinue() {
  static constexpr std::string_view Continue = "HTTP/1.1 100 Continue\r\n\r\n";
  AwaitBody(SessionPhase::Continuing);
  stream_.expires_after(core_.Options.WriteTimeout);
  net::async_write(stream_, net::buffer(Continue.data(), Continue.size()),
                   [self = shared_from_this()](beast::error_code ec, std::size_t) {
                     if (self->Ended()) return;
                     if (ec || self->phase_ != SessionPhase::Continuing) return self->Close();
                     if (self->expired_) return self->TimedOut();
                     self->ReadBody();
                   });
}

void HttpSession::AwaitBody(SessionPhase phase) {
  phase_ = phase;
  const auto now = Now();
  body_.Begin(now);
  BodyHeard(now);
}

void HttpSession::ReadBody() {
  stream_.expires_never();
  // After a "100 Continue" the grace already runs.
  const bool asked = phase_ == SessionPhase::Continuing;
  phase_ = SessionPhase::Body;
  const auto now = Now();
  const auto pending = buffer_.data();
  const bool admitted =
      body_.Start({static_cast<const char*>(pending.data()), pending.size()}, asked, now);
  if (!asked) BodyHeard(now);
  parser_->eager(true);
  if (!admitted) return OnBody(http::error::bad_chunk);
  ParseBody();
}

void HttpSession::ParseBody() {
  // What came with the head, or was read and is not parsed yet, goes into the text.
  if (buffer_.size() > 0 && !RoomFor(buffer_.size(), BodyReader::Resume::Parse)) return;
  const auto ec = Parse(true);
  if (ec || parser_->is_done()) return OnBody(ec);
  if (peerEnded_) return OnBody(EndOfInput(net::error::eof));
  // A body is read once its bytes have come, into a buffer made for them then: a connection
  // whose client is silent holds no read buffer, only what the parser still needs.
  if (buffer_.size() == 0) buffer_.shrink_to_fit();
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
    asked = NextReadSize(BodyReadRoom());
    if (!RoomFor(asked, BodyReader::Resume::Parse)) return;
    auto& socket = stream_.socket();
    if (!socket.non_blocking()) socket.non_blocking(true, ec);
    if (!ec) bytes = socket.read_some(buffer_.prepare(asked), ec);
    if (ec == net::error::would_block) return ParseBody();
  }
  OnBodyRead(asked, ec, bytes);
}

void HttpSession::OnBodyRead(std::size_t asked, beast::error_code ec, std::size_t bytes) {
  buffer_.commit(bytes);
  if (ec) return OnBody(EndOfInput(ec));
  expired_ = false;
  AdaptReadSize(asked, bytes);
  const auto pending = buffer_.data();
  const std::string_view arrived(static_cast<const char*>(pending.data()) + pending.size() - bytes,
                                 bytes);
  const auto now = Now();
  const bool admitted = body_.Arrived(arrived, now);
  BodyHeard(now);
  if (!admitted) return OnBody(http::error::bad_chunk);
  ParseBody();
}

void HttpSession::BodyHeard(Ticks now) {
  heard_ = now;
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
  const int fd = stream_.socket().native_handle();
  int queued = 0;
  if (::ioctl(fd, SIOCINQ, &queued) != 0) return false;
  const auto unparsed = buffer_.data();
  const auto left = parser_->content_length_remaining();
  BodyReader::InHand hand{{static_cast<const char*>(unparsed.data()), unparsed.size()},
                          static_cast<std::size_t>(std::max(queued, 0)),
                          left ? std::optional<std::uint64_t>(*left) : std::nullopt,
                          [fd](std::size_t bytes) {
                            std::string peeked(bytes, '\0');
                            const auto got =
                                ::recv(fd, peeked.data(), peeked.size(), MSG_PEEK | MSG_DONTWAIT);
                            peeked.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
                            return peeked;
                          }};
  return body_.JudgeEndInHand(hand);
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

void HttpSession::TimedOut() {
  deadline_ = 0;
  if (!parser_->got_some() || core_.StopRequested()) return Close();
  keepAlive_ = false;
  WriteResult(api::Result::StatusOnly(408));
}

void HttpSession::RefuseMalformed(beast::error_code ec) {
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
  if (status == 0 || core_.StopRequested()) return Close();
  request_ = api::Request{};
  keepAlive_ = false;
  WriteResult(api::Result::StatusOnly(status));
}

void HttpSession::HandOnTooLarge() {
  request_.BodyRefusedStatus = 413;
  keepAlive_ = false;
  Dispatch();
}

// ---- The answer

void HttpSession::Dispatch() {
  phase_ = SessionPhase::Handling;
  stream_.expires_never();
  // What comes next is a head, read from small reads up as any head is, and the buffer a body's
  // reads grew goes while the request is handled.
  readSize_ = MinReadBytes;
  if (buffer_.size() == 0) buffer_.shrink_to_fit();
  // Each request has an abort signal of its own, stopped when its client goes away (Watch) or
  // the server stops.
  abort_ = std::stop_source();
  stopLink_.emplace(core_.Stopping(), AbortRequest{abort_});
  request_.Abort = abort_.get_token();
  // A request read after the client ended its side waits for nothing (see OnWatch).
  if (peerEnded_) abort_.request_stop();
  answered_ = false;
  handler_ = Handler::Queued;
  net::post(core_.Workers(own_), [self = shared_from_this()] {
    // A request shed while it waited for this thread is not handled (its connection is gone).
    auto expected = Handler::Queued;
    if (!self->handler_.compare_exchange_strong(expected, Handler::Running)) return;
    RequestPipeline::Outcome outcome;
    try {
      outcome = self->core_.Pipeline->Handle(self->request_, self->isUpgrade_);
    } catch (const std::exception& error) {
      self->core_.Log.Error(error, "Request {Method} {Path} failed", self->request_.Method,
                            self->request_.Path);
      outcome.Answer = api::Result::StatusOnly(500);
    }
    self->handler_ = Handler::Done;
    net::post(self->executor_, [self, outcome = std::move(outcome)]() mutable {
      self->OnOutcome(std::move(outcome));
    });
  });
  // A websocket handshake takes the stream as it is, so nothing may read from it meanwhile.
  if (!isUpgrade_) Watch();
}

void HttpSession::Watch() {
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

void HttpSession::OnWatch(bool keep, beast::error_code ec, std::size_t bytes) {
  watching_ = false;
  if (phase_ != SessionPhase::Handling) return;
  bool again = !ec && !answered_;
  if (!ec && keep) buffer_.commit(bytes);
  if (!ec && !keep && DrainedPastLimit(bytes)) {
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
  handler_ = Handler::Idle;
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
  BeastWebSocket::Options options;
  options.PingInterval = core_.Options.WebSocketPingInterval;
  options.SendTimeout = core_.Options.WebSocketSendTimeout;
  options.HandshakeTimeout = core_.Options.WebSocketHandshakeTimeout;
  // A small kernel send buffer, so a seat that stops reading fills its bounded queue (and is
  // dropped) within seconds instead of parking megabytes in the kernel for minutes.
  beast::error_code ignored;
  stream_.socket().set_option(net::socket_base::send_buffer_size(WebSocketSendBufferBytes),
                              ignored);
  // The socket is made only once it has a slot, so that a refusal is still answered here.
  std::shared_ptr<BeastWebSocket> socket;
  ServerCore& core = core_;
  const auto seat = core_.TakeSeat(clientKey_, exempt, [&](SeatId id) {
    // The socket counts as live until it is destroyed, so a stop waits for it; its slot goes
    // with it.
    core.Live.Enter();
    socket = std::make_shared<BeastWebSocket>(std::move(stream_), options,
                                              Logger("Aislewing.Host.WebSocket"),
                                              [&core, key = clientKey_, id] {
                                                core.ReleaseSeat(key, id);
                                                core.Live.Leave();
                                              });
    return std::weak_ptr(socket);
  });
  if (!seat) {
    keepAlive_ = false;
    return WriteResult(api::Result::StatusOnly(503));
  }
  phase_ = SessionPhase::Closed;
  // The socket outlives this session and its per-request signal: its handler stops with the
  // server.
  request_.Abort = core_.Stopping();
  // The handshake reads the head alone: an upgrade request carries no body.
  auto upgrade = parser_->release();
  socket->Accept(
      http::request<http::string_body>(std::move(upgrade.base())),
      [&core, &route, own = own_, request = request_](std::shared_ptr<BeastWebSocket> accepted) {
        // The endpoint builds its first message and hands the socket over on a worker
        // thread.
        net::post(core.Workers(own), [&core, &route, request, accepted] {
          try {
            route.WebSocket(accepted, request);
          } catch (const std::exception& error) {
            core.Log.Error(error, "Websocket {Path} failed", request.Path);
            accepted->Abort();
          }
        });
      });
}

void HttpSession::WriteResult(api::Result result) {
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
void HttpSession::Fill(http::response<Body>& message, const api::Result& result) {
  message.version(11);
  message.result(static_cast<unsigned>(result.Status));
  for (const auto& [name, value] : result.Headers.Fields()) message.insert(name, value);
  message.keep_alive(keepAlive_);
}

template <typename Body>
void HttpSession::Write(std::shared_ptr<http::response<Body>> message) {
  auto serializer = std::make_shared<http::response_serializer<Body>>(*message);
  WriteSome(std::move(message), std::move(serializer));
}

template <typename Body>
void HttpSession::WriteSome(std::shared_ptr<http::response<Body>> message,
                            std::shared_ptr<http::response_serializer<Body>> serializer) {
  stream_.expires_after(core_.Options.WriteTimeout);
  http::async_write_some(
      stream_, *serializer,
      [self = shared_from_this(), message, serializer](beast::error_code ec, std::size_t bytes) {
        // Cut while the write's completion was on its way: nothing more, not even a pipelined
        // request already in the buffer.
        if (self->Ended()) return;
        if (ec) return self->Close();
        // An answer the client reads keeps moving; one it does not stops here.
        if (bytes > 0) self->wrote_ = self->Now();
        if (!serializer->is_done()) return self->WriteSome(message, serializer);
        if (!self->keepAlive_) return self->Close();
        self->kept_ = true;
        self->DoRead();
      });
}

// ---- The end

void HttpSession::Close() {
  beast::error_code ignored;
  const auto phase = phase_.load();
  if (phase == SessionPhase::Closed) return;
  abort_.request_stop();
  // A body still waiting for room never gets it. (Room held by a body that does not wait goes
  // back with the body's memory, when the session goes.)
  DropBodyWaitingForRoom();
  if (phase == SessionPhase::Lingering || watching_ || drained_ > MaxDrainedBytes ||
      core_.StopRequested() ||
      (phase != SessionPhase::Handling && phase != SessionPhase::Answering)) {
    phase_ = SessionPhase::Closed;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
    return;
  }
  // A lingering connection is the first to go when descriptors are short, longest lingering
  // first: it is timed from here.
  heard_ = Now();
  phase_ = SessionPhase::Lingering;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream_.expires_after(std::chrono::seconds(2));
  Drain();
}

void HttpSession::Cut() {
  beast::error_code ignored;
  abort_.request_stop();
  // A body waiting for room gives its place in the queue up now: its wait holds the session.
  DropBodyWaitingForRoom();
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

void HttpSession::Drain() {
  buffer_.consume(buffer_.size());
  stream_.async_read_some(buffer_.prepare(std::max(buffer_.capacity(), MinReadBytes)),
                          [self = shared_from_this()](beast::error_code ec, std::size_t bytes) {
                            if (self->phase_ != SessionPhase::Lingering) return;
                            if (ec || self->DrainedPastLimit(bytes)) {
                              self->phase_ = SessionPhase::Closed;
                              return self->stream_.close();
                            }
                            self->Drain();
                          });
}

}  // namespace aislewing::host::detail

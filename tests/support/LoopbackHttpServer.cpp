#include "support/LoopbackHttpServer.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <utility>

namespace aislewing::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

LoopbackAnswer LoopbackAnswer::Text(int status, std::string body, std::string contentType) {
  LoopbackAnswer answer;
  answer.Status = status;
  answer.Headers.Add("Content-Type", std::move(contentType));
  answer.Body = std::move(body);
  return answer;
}

LoopbackAnswer LoopbackAnswer::Json(int status, std::string json) {
  return Text(status, std::move(json), "application/json; charset=utf-8");
}

std::ostream& operator<<(std::ostream& os, const LoopbackRequest& request) {
  return os << "LoopbackRequest { Method = " << request.Method << ", Target = " << request.Target
            << ", Path = " << request.Path << ", Headers = " << request.Headers
            << ", Body = " << request.Body << " }";
}

namespace {

// The answer's bytes as they go on the wire.
std::string Render(const LoopbackAnswer& answer) {
  if (answer.Fault == LoopbackFault::GarbageStatusLine) return "THIS IS NOT HTTP\r\n\r\n";
  http::response<http::string_body> response;
  response.version(11);
  response.result(static_cast<unsigned>(answer.Status));
  // insert keeps fields that share a name, where set would leave only the last.
  for (const auto& [name, value] : answer.Headers.Fields()) response.insert(name, value);
  response.body() = answer.Body;
  response.keep_alive(false);
  if (answer.Chunked) {
    response.chunked(true);
  } else {
    // States the full body length even if the fault sends only half, which is how a client can
    // tell that the answer was cut.
    response.content_length(answer.Body.size());
  }
  std::ostringstream out;
  out << response;
  return out.str();
}

}  // namespace

class LoopbackHttpServer::Impl {
 public:
  Impl() : acceptor_(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    // The accept must be pending before the thread starts, as run returns at once when the
    // io_context has no work.
    DoAccept();
    thread_ = std::thread([this] { ioc_.run(); });
  }

  ~Impl() {
    // Makes run return without waiting for stalled sessions, which could otherwise hold up the
    // join for good.
    ioc_.stop();
    thread_.join();
    // Pending sessions and stalls are destroyed with the io_context, which closes their sockets.
  }

  std::uint16_t Port() const { return acceptor_.local_endpoint().port(); }

  void Route(std::string path, Handler handler) {
    std::lock_guard lock(mutex_);
    routes_[std::move(path)] = std::move(handler);
  }

  std::vector<LoopbackRequest> Requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  std::size_t Stalled() const {
    std::lock_guard lock(mutex_);
    return stalled_;
  }

  bool WaitForStalled(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // The predicate is checked before waiting too, so stalls that began before the call count. It
    // looks at the stalls going on now, not at all there have been.
    return stallChanged_.wait_for(lock, timeout, [&] { return stalled_ >= count; });
  }

  void ReleaseStalled() {
    // Returns before the stalls have ended, since the cancelling happens later on the I/O thread.
    // A stall that begins after that waits for another release. Gates of finished sessions have
    // expired and are skipped.
    asio::post(ioc_, [this] {
      for (auto& gate : gates_) {
        if (auto timer = gate.lock()) timer->cancel();
      }
      gates_.clear();
    });
  }

  // Records the request and finds its answer. Called on the I/O thread.
  LoopbackAnswer Serve(LoopbackRequest request) {
    // Copied out so that it runs without the lock; a handler can then call Requests or Handle
    // without a deadlock. It runs on the I/O thread, so a slow one holds up the other connections.
    Handler handler;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
      auto found = routes_.find(request.Path);
      if (found != routes_.end()) handler = found->second;
    }
    if (!handler) return LoopbackAnswer::Text(404, "");
    // An exception that left this thread would end the process; as a 500 its text reaches the
    // client.
    try {
      return handler(request);
    } catch (const std::exception& e) {
      return LoopbackAnswer::Text(500, e.what());
    }
  }

  // A stall begins (the gate waits until cancelled) or ends. Called on the I/O thread.
  void StallBegins(const std::shared_ptr<asio::steady_timer>& gate) {
    gates_.push_back(gate);
    std::lock_guard lock(mutex_);
    ++stalled_;
    stallChanged_.notify_all();
  }
  void StallEnds() {
    std::lock_guard lock(mutex_);
    --stalled_;
    stallChanged_.notify_all();
  }

 private:
  class Session;

  void DoAccept();

  asio::io_context ioc_;  // first member: destroyed last, after everything that uses it
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::vector<std::weak_ptr<asio::steady_timer>> gates_;  // I/O thread only

  mutable std::mutex mutex_;
  mutable std::condition_variable stallChanged_;
  std::map<std::string, Handler, std::less<>> routes_;
  std::vector<LoopbackRequest> requests_;
  std::size_t stalled_ = 0;
};

// One connection: reads one request, writes its answer (faults and all), closes.
class LoopbackHttpServer::Impl::Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, Impl& server) : socket_(std::move(socket)), server_(server) {}

  // Not part of the constructor, because shared_from_this needs a shared_ptr that already owns the
  // session. The captured `self` keeps the session alive until the read completes.
  void Start() {
    http::async_read(
        socket_, buffer_, request_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnRead(ec); });
  }

 private:
  using Next = std::function<void()>;

  void OnRead(beast::error_code ec) {
    // A request that is broken or cut off is neither recorded nor answered; the session goes with
    // its last reference, and the socket closes.
    if (ec) return;
    LoopbackRequest received;
    received.Method = std::string(request_.method_string());
    received.Target = std::string(request_.target());
    received.Path = received.Target.substr(0, received.Target.find('?'));
    for (const auto& field : request_) {
      received.Headers.Add(std::string(field.name_string()), std::string(field.value()));
    }
    received.Body = request_.body();

    const LoopbackAnswer answer = server_.Serve(std::move(received));
    // A member, because async_write only refers to the bytes and they must outlive this call.
    wire_ = Render(answer);
    const auto headEnd = wire_.find("\r\n\r\n");
    const std::size_t bodyStart = headEnd == std::string::npos ? wire_.size() : headEnd + 4;
    // With a head of 100 bytes and a body of 10, bodyStart is 100 and middle 105. An empty body
    // puts middle at the end, so the first part is then the whole answer.
    const std::size_t middle = bodyStart + (wire_.size() - bodyStart) / 2;
    auto self = shared_from_this();
    auto finish = [self] { self->Close(); };

    switch (answer.Fault) {
      case LoopbackFault::None:
      case LoopbackFault::GarbageStatusLine:
        return Send(0, wire_.size(), finish);
      case LoopbackFault::StallBeforeHead:
        return Stall([self, finish] { self->Send(0, self->wire_.size(), finish); });
      case LoopbackFault::StallMidBody:
        return Send(0, middle, [self, middle, finish] {
          self->Stall(
              [self, middle, finish] { self->Send(middle, self->wire_.size() - middle, finish); });
        });
      case LoopbackFault::CloseMidBody:
        return Send(0, middle, finish);
    }
  }

  void Send(std::size_t offset, std::size_t length, Next next) {
    asio::async_write(
        socket_, asio::buffer(wire_.data() + offset, length),
        [self = shared_from_this(), next = std::move(next)](beast::error_code ec, std::size_t) {
          // After a failed write `next` is dropped, and the session with it.
          if (ec) return;
          next();
        });
  }

  // Waits for ReleaseStalled, or for the client to hang up.
  void Stall(Next next) {
    // A timer that never expires by itself, so only a cancel ends the wait.
    gate_ = std::make_shared<asio::steady_timer>(socket_.get_executor(),
                                                 asio::steady_timer::time_point::max());
    // The release runs on this same thread, so it cannot come between this call and the wait below
    // and be lost.
    server_.StallBegins(gate_);
    gate_->async_wait([self = shared_from_this(), next = std::move(next)](beast::error_code) {
      self->server_.StallEnds();
      next();
    });
    // One read stays open to notice the client leaving: it then completes with an error and opens
    // the gate, and the count goes down. A byte that arrives instead ends the watch, and the stall
    // goes on.
    socket_.async_read_some(asio::buffer(probe_),
                            [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              if (ec && self->gate_) self->gate_->cancel();
                            });
  }

  void Close() {
    beast::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    socket_.close(ignored);
  }

  tcp::socket socket_;
  Impl& server_;
  beast::flat_buffer buffer_;
  http::request<http::string_body> request_;
  std::string wire_;
  std::shared_ptr<asio::steady_timer> gate_;
  char probe_[1] = {};
};

// Each accept starts the next one, also after an error, so one failed connection does not stop the
// server.
void LoopbackHttpServer::Impl::DoAccept() {
  acceptor_.async_accept([this](beast::error_code ec, tcp::socket socket) {
    if (!ec) std::make_shared<Session>(std::move(socket), *this)->Start();
    if (acceptor_.is_open()) DoAccept();
  });
}

LoopbackHttpServer::LoopbackHttpServer() : impl_(std::make_unique<Impl>()) {}

LoopbackHttpServer::~LoopbackHttpServer() = default;

std::uint16_t LoopbackHttpServer::Port() const {
  return impl_->Port();
}

std::string LoopbackHttpServer::Url(std::string_view target) const {
  return "http://127.0.0.1:" + std::to_string(Port()) + std::string(target);
}

// The stored answer is copied for each request, so it can serve the path any number of times.
// Registering the same path again replaces it.
void LoopbackHttpServer::Answer(std::string path, LoopbackAnswer answer) {
  impl_->Route(std::move(path),
               [answer = std::move(answer)](const LoopbackRequest&) { return answer; });
}

void LoopbackHttpServer::Handle(std::string path, Handler handler) {
  impl_->Route(std::move(path), std::move(handler));
}

std::vector<LoopbackRequest> LoopbackHttpServer::Requests() const {
  return impl_->Requests();
}

std::size_t LoopbackHttpServer::Stalled() const {
  return impl_->Stalled();
}

bool LoopbackHttpServer::WaitForStalled(std::size_t count,
                                        std::chrono::milliseconds timeout) const {
  return impl_->WaitForStalled(count, timeout);
}

void LoopbackHttpServer::ReleaseStalled() {
  impl_->ReleaseStalled();
}

}  // namespace aislewing::test

#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "common/HttpClient.hpp"

namespace aislewing::test {

/// How an answer misbehaves on the wire.
enum class LoopbackFault {
  None,
  /// Sends nothing until ReleaseStalled (or the server goes away).
  StallBeforeHead,
  /// Sends the head and the first half of the body, then waits for ReleaseStalled before the rest.
  StallMidBody,
  /// Announces the whole body, sends its first half and closes the connection.
  CloseMidBody,
  /// Sends a line that is not an HTTP status line and closes the connection.
  GarbageStatusLine,
};

/// What the server answers to one request.
struct LoopbackAnswer {
  int Status = 200;
  HttpHeaders Headers;
  std::string Body;
  /// Sends the body in chunked transfer coding, so the client learns its size only as it reads.
  bool Chunked = false;
  LoopbackFault Fault = LoopbackFault::None;

  static LoopbackAnswer Text(int status, std::string body,
                             std::string contentType = "text/plain; charset=utf-8");
  static LoopbackAnswer Json(int status, std::string json);
};

/// A request as the server received it.
struct LoopbackRequest {
  std::string Method;
  /// The request target as sent: path and query.
  std::string Target;
  /// The target up to "?".
  std::string Path;
  HttpHeaders Headers;
  std::string Body;

  friend bool operator==(const LoopbackRequest&, const LoopbackRequest&) = default;
  friend std::ostream& operator<<(std::ostream& os, const LoopbackRequest& request);
};

/// A small HTTP/1.1 server on 127.0.0.1 and a port of the system's choice, standing in for an
/// outside service. A test registers answers by path; requests to other paths get 404. Every
/// answer closes its connection. Faulty answers (LoopbackFault) serve the client's error paths;
/// stalled answers wait for ReleaseStalled, so a test never sleeps: the client's own time-out or
/// stop request ends its wait.
///
/// Threading: the server runs one I/O thread of its own, on which handlers are called. Every
/// public member may be called from any thread; one mutex guards the routes, the recorded
/// requests and the stall count.
class LoopbackHttpServer {
 public:
  using Handler = std::function<LoopbackAnswer(const LoopbackRequest&)>;

  /// Binds and starts serving; throws when the socket cannot be bound.
  LoopbackHttpServer();
  /// Stops serving; stalled answers are dropped with their connections.
  ~LoopbackHttpServer();
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  std::uint16_t Port() const;
  /// "http://127.0.0.1:<port>" followed by `target`, which starts with "/".
  std::string Url(std::string_view target) const;

  /// Answers every request for `path` (without query) with `answer`.
  void Answer(std::string path, LoopbackAnswer answer);
  /// Answers every request for `path` with what `handler` returns.
  void Handle(std::string path, Handler handler);

  /// Every request received so far, in order of arrival.
  std::vector<LoopbackRequest> Requests() const;
  /// Answers now waiting in a stall.
  std::size_t Stalled() const;
  /// Waits (in real time, at most `timeout` as a guard against a hung test) until at least
  /// `count` answers are waiting in a stall; false when the guard ran out.
  bool WaitForStalled(std::size_t count,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  /// Lets every stalled answer go on.
  void ReleaseStalled();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace aislewing::test

#pragma once

// The answer to one request made into a message and written piece by piece.

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <cassert>
#include <chrono>
#include <memory>
#include <type_traits>
#include <utility>
#include <variant>

#include "api/Result.hpp"
#include "host/detail/FileRangeBody.hpp"

namespace aislewing::host::detail {

/// The answer to one request on its way to the client: the handler's result made into a message
/// (a range of a file, read as the socket takes it; a head alone; or a text) and written piece by
/// piece, each piece under the write time-out, so that a long download is bounded by its progress
/// rather than by its total time.
///
/// States: Empty, or from Make until Clear one message, written part way and then Done. The
/// message is the writer's, not a write's: its owner keeps the writer until the write it began has
/// completed, and clears it once the answer is over, sent or given up, so that what the message
/// holds goes with it.
///
/// Threading: the connection's strand.
class AnswerWriter {
 public:
  /// Makes the message of `result` for a request that was (`headRequest`) or was not a HEAD,
  /// telling the client whether the connection stays open. False, and still Empty, when the file
  /// it names can't be opened.
  bool Make(api::Result result, bool headRequest, bool keepAlive);

  /// Writes the next piece of the message to `stream`, within `timeout`; `handler(ec, bytes)`
  /// once it is written.
  template <typename Handler>
  void WriteSome(boost::beast::tcp_stream& stream, std::chrono::nanoseconds timeout,
                 Handler&& handler) {
    assert(!Empty() && !Done());
    stream.expires_after(timeout);
    std::visit(
        [&](auto& message) {
          if constexpr (!std::is_same_v<std::decay_t<decltype(message)>, std::monostate>) {
            boost::beast::http::async_write_some(stream, message->Serializer,
                                                 std::forward<Handler>(handler));
          }
        },
        message_);
  }

  bool Empty() const { return std::holds_alternative<std::monostate>(message_); }
  /// The whole message has been written.
  bool Done() const;
  /// The answer is over: its message goes.
  void Clear() { message_ = std::monostate{}; }

 private:
  /// A message and what it has written of itself so far.
  template <typename Body>
  struct Piecewise {
    explicit Piecewise(boost::beast::http::response<Body>&& message)
        : Message(std::move(message)) {}
    boost::beast::http::response<Body> Message;
    boost::beast::http::response_serializer<Body> Serializer{Message};
  };

  template <typename Body>
  void Set(boost::beast::http::response<Body>&& message);

  std::variant<std::monostate, std::unique_ptr<Piecewise<FileRangeBody>>,
               std::unique_ptr<Piecewise<boost::beast::http::empty_body>>,
               std::unique_ptr<Piecewise<boost::beast::http::string_body>>>
      message_;
};

}  // namespace aislewing::host::detail

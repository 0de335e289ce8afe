/*
 * Turns a handler's result into one of three kinds of response and tells when it is fully written.
 * Make picks a file range, an empty body or a text, and Set stores the message with its
 * serializer. WriteSome advances that serializer and Done asks it.
 */
#include "host/detail/AnswerWriter.hpp"

#include <fcntl.h>

namespace aislewing::host::detail {

namespace http = boost::beast::http;

namespace {

/// A message of `result`'s status and fields, telling whether the connection stays open.
template <typename Body>
http::response<Body> Begun(const api::Result& result, bool keepAlive) {
  http::response<Body> message;
  message.version(11);
  message.result(static_cast<unsigned>(result.Status));
  for (const auto& [name, value] : result.Headers.Fields()) message.insert(name, value);
  message.keep_alive(keepAlive);
  return message;
}

}  // namespace

template <typename Body>
void AnswerWriter::Set(http::response<Body>&& message) {
  // On the heap because the serializer refers to the message beside it, whose address must not
  // change.
  message_ = std::make_unique<Piecewise<Body>>(std::move(message));
}

bool AnswerWriter::Make(api::Result result, bool headRequest, bool keepAlive) {
  const bool bodyless = result.Status == 304 || result.Status == 204 || result.Status < 200;
  if (result.File && !headRequest && !bodyless) {
    // Opened before anything is stored, so a failure leaves the writer as it was.
    const int fd = ::open(result.File->Path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    auto message = Begun<FileRangeBody>(result, keepAlive);
    message.body().File = std::make_shared<FileHandle>(fd);
    message.body().Offset = result.File->Offset;
    message.body().Length = result.File->Length;
    message.content_length(result.File->Length);
    Set(std::move(message));
    return true;
  }
  if (headRequest || bodyless) {
    auto message = Begun<http::empty_body>(result, keepAlive);
    // A HEAD answered with 200 still states its body's length; a 204 or 304 gets none here.
    if (!bodyless) message.content_length(result.ContentLength());
    Set(std::move(message));
    return true;
  }
  auto message = Begun<http::string_body>(result, keepAlive);
  message.body() = std::move(result.Body);
  // Takes Content-Length from the body, so the text must already be in place.
  message.prepare_payload();
  Set(std::move(message));
  return true;
}

bool AnswerWriter::Done() const {
  return std::visit(
      [](const auto& message) {
        if constexpr (std::is_same_v<std::decay_t<decltype(message)>, std::monostate>) {
          return false;
        } else {
          return message->Serializer.is_done();
        }
      },
      message_);
}

}  // namespace aislewing::host::detail

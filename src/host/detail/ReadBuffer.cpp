/*
 * Sizes a connection's reads and feeds its parser. NextReadSize picks a length, Prepare and Commit
 * store what arrives, and Parse consumes what the parser accepts. Adapt raises readSize_ after a
 * filled read, and Restart resets it for the next head.
 */
#include "host/detail/ReadBuffer.hpp"

#include <algorithm>
#include <boost/beast/http/error.hpp>
#include <cassert>

#include "host/detail/BodyReader.hpp"

namespace aislewing::host::detail {

std::string_view ReadBuffer::Held() const {
  const auto held = buffer_.data();
  return {static_cast<const char*>(held.data()), held.size()};
}

std::string_view ReadBuffer::Newest(std::size_t bytes) const {
  const auto held = Held();
  // The min keeps the offset from wrapping below zero when more is asked than is held.
  return held.substr(held.size() - std::min(bytes, held.size()));
}

std::size_t ReadBuffer::NextReadSize(std::size_t room) const {
  const std::size_t held = buffer_.size();
  const std::size_t spare = buffer_.capacity() - held;
  std::size_t ask = std::max(readSize_, buffer_.capacity());
  // Filling spare room first avoids growing: 1000 held of 4096 asks for 3096; 1024 held of 1024
  // asks for at least 1024 more.
  if (held > 0) ask = spare > 0 ? spare : std::max(readSize_, held);
  return std::clamp<std::size_t>(ask, 1, std::max<std::size_t>(room, 1));
}

void ReadBuffer::Adapt(std::size_t asked, std::size_t got) {
  if (got == asked) readSize_ = std::min(readSize_ * 2, MaxReadBytes);
  CheckInvariants();
}

void ReadBuffer::Restart(std::size_t keptBytes) {
  readSize_ = MinReadBytes;
  ShrinkIfEmpty(keptBytes);
  CheckInvariants();
}

void ReadBuffer::ShrinkIfEmpty(std::size_t keptBytes) {
  if (buffer_.size() == 0 && buffer_.capacity() > keptBytes) buffer_.shrink_to_fit();
}

beast::error_code ReadBuffer::Parse(RequestParser& parser, bool whole) {
  const auto finished = [&] { return whole ? parser.is_done() : parser.is_header_done(); };
  beast::error_code ec;
  while (!finished() && buffer_.size() > 0) {
    const std::size_t used = parser.put(buffer_.data(), ec);
    buffer_.consume(used);
    // Not a failure: the unconsumed bytes stay held until another read completes them.
    if (ec == beast::http::error::need_more) return {};
    // Without progress the loop would spin forever.
    if (ec || used == 0) break;
  }
  return ec;
}

boost::asio::mutable_buffer ReadBuffer::Discard() {
  buffer_.consume(buffer_.size());
  // Never committed, so these bytes don't reach Size or Parse.
  return buffer_.prepare(std::max(buffer_.capacity(), MinReadBytes));
}

bool ReadBuffer::Drained(std::size_t bytes) {
  drained_ += bytes;
  return DrainedPastLimit();
}

void ReadBuffer::CheckInvariants() const {
  assert(readSize_ >= MinReadBytes && readSize_ <= MaxReadBytes);
}

}  // namespace aislewing::host::detail

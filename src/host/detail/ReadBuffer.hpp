#pragma once

// What a connection has read and not parsed yet, and how much its next read asks for.

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <cstddef>
#include <string_view>

#include "api/RouteTable.hpp"
#include "host/detail/RequestHead.hpp"

namespace aislewing::host::detail {

namespace beast = boost::beast;

/// A connection costs little until it sends: its first read asks for this much.
constexpr std::size_t MinReadBytes = 1024;
/// What one connection may send that is read and thrown away (a body its answer did not need,
/// what comes after the answer): as much as a body the server reads.
constexpr std::size_t MaxDrainedBytes = api::RouteTable::DefaultMaxBodyBytes;

/// What a connection has read and its parser has not taken yet, and how much its next read asks
/// for. It costs little until the client sends: it holds what arrives and doubles when full, and
/// a read that fills what it asked for makes the next one ask twice as much (up to MaxReadBytes),
/// so that an upload is read in large pieces and a trickle in small ones; once empty, what a
/// burst grew goes back to the system while the connection waits. Bytes read only to be thrown
/// away are counted over the connection's whole life, against MaxDrainedBytes.
///
/// Invariant (checked in debug builds): MinReadBytes <= what a read asks for at most (before the
/// room it is given cuts it) <= MaxReadBytes.
///
/// Threading: the connection's strand.
class ReadBuffer {
 public:
  std::size_t Size() const { return buffer_.size(); }
  /// What it holds.
  std::string_view Held() const;
  /// The newest `bytes` it holds: what the last read brought.
  std::string_view Newest(std::size_t bytes) const;

  /// How much the next read asks for, at most `room` (and at least one byte).
  std::size_t NextReadSize(std::size_t room) const;
  /// Space for a read of `bytes` after what it holds.
  boost::asio::mutable_buffer Prepare(std::size_t bytes) { return buffer_.prepare(bytes); }
  /// A read brought `bytes`: it holds them.
  void Commit(std::size_t bytes) { buffer_.commit(bytes); }
  /// A read asked for `asked` bytes and got `got`: when it was filled, the next asks for more.
  void Adapt(std::size_t asked, std::size_t got);
  /// A head comes next: its reads start small again, and when it holds nothing, what a body's
  /// reads grew past `keptBytes` goes back to the system.
  void Restart(std::size_t keptBytes = 0);
  /// When it holds nothing and its memory is past `keptBytes`, gives all of it back.
  void ShrinkIfEmpty(std::size_t keptBytes = 0);
  /// Has `parser` take what it holds, up to the end of the head (`whole` false) or of the
  /// request; none when the parser wants more or is done, else what it refused.
  beast::error_code Parse(RequestParser& parser, bool whole);

  /// Throws away what it holds, and gives space for a read whose bytes go the same way.
  boost::asio::mutable_buffer Discard();
  /// Counts `bytes` read and thrown away; true once they are past what one connection may send
  /// so.
  bool Drained(std::size_t bytes);
  bool DrainedPastLimit() const { return drained_ > MaxDrainedBytes; }

 private:
  void CheckInvariants() const;

  beast::flat_buffer buffer_;
  std::size_t readSize_ = MinReadBytes;  ///< what the next read asks for at least
  std::size_t drained_ = 0;              ///< bytes read and thrown away
};

}  // namespace aislewing::host::detail

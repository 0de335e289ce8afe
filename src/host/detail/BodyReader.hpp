#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "host/detail/BodyBudget.hpp"
#include "host/detail/ChunkFramingBound.hpp"

namespace aislewing::host::detail {

/// The most one read asks for, reached by a client that keeps filling its reads (an upload).
constexpr std::size_t MaxReadBytes = 64 * 1024;
/// The longest chunk-size line (with its extensions) and the longest trailer field: a size line
/// is a few hex digits and an extension or two, a trailer field a short header field.
constexpr std::size_t MaxChunkLineBytes = 4096;

/// The reading of one request body, from its admitted head to its end, as the session sees it
/// apart from the socket and the parser: the room it holds in the server's body budget (asked for
/// before each read, grown, kept once the body is whole, given back), its wait for room and what
/// comes once the room does, its time (a grace, then the minimum rate, counted from its last
/// bytes, stood still while the server makes it wait), its chunks' framing, and whether a client
/// that has ended its side can still complete it. Its caller gives it the bytes, the time and the
/// text the body is read into, and asks it what to do next.
///
/// Threading: one thread at a time (the session's strand); the callback of a wait for room is
/// called on whichever thread ended the wait, and only hands the wait's token on.
class BodyReader {
 public:
  /// A time on the server's clock, in its ticks (Clock::Duration).
  using Ticks = std::chrono::nanoseconds::rep;
  /// Which wait for room a callback belongs to.
  using WaitToken = std::uint64_t;
  /// Wakes the session once a wait for room ends (`taken`: its room came; else the body was
  /// given up); called on any thread, with the wait's token.
  using Wake = std::function<void(WaitToken, bool taken)>;

  struct Settings {
    /// The rate a body keeps up on average once its grace is over.
    std::size_t MinBytesPerSecond = 240;
    /// The time a body has before its first bytes count.
    std::chrono::nanoseconds Grace = std::chrono::seconds(5);
    /// The most time a body's bytes buy ahead of now.
    std::chrono::nanoseconds Credit = std::chrono::seconds(30);
    /// The longest trailer section of a chunked body.
    std::size_t MaxTrailerBytes = 32 * 1024;
    /// The client is this PC: a large text has its whole length reserved at once.
    bool Own = false;
  };

  /// What a body may be, as its admitted head says.
  struct Shape {
    std::optional<std::uint64_t> Declared;  ///< its declared length; none when chunked
    std::size_t Limit = 0;                  ///< the most it may hold
    bool Chunked = false;
    bool Drop = false;  ///< thrown away as it comes: it takes no room
  };

  /// What comes once a wait for room ends with the room.
  enum class Resume : std::uint8_t {
    None,   ///< nothing waits
    Ask,    ///< the client is asked for its body ("100 Continue")
    Parse,  ///< what the buffer holds is parsed, and the body read on
  };

  /// What a wait's end means for the session.
  enum class Woken : std::uint8_t {
    Stale,    ///< the wait is not the current one (its body went): nothing to do
    Resumed,  ///< the room came: Resumed() says what comes next
    GivenUp,  ///< the budget gave the body up: it is answered 503
  };

  /// What an ask for room came to.
  enum class Room : std::uint8_t {
    Enough,   ///< there is room: the text was grown for the bytes
    Waits,    ///< the body waits for it; the session is woken when it comes
    GivenUp,  ///< the budget gave the body up: it holds no room, and is answered 503
  };

  /// The bytes in hand when the client has ended its side: read and not parsed (a body being read
  /// has had them already, as they arrived), and queued by the system (`Peek` gives up to that
  /// many of them, without taking them).
  struct InHand {
    std::string_view Read;
    std::size_t Queued = 0;
    /// What is left of a declared length, as the parser counts it.
    std::optional<std::uint64_t> Left;
    std::function<std::string(std::size_t)> Peek;
  };

  /// `address` is the client's address as limits are shared out (api::ClientKey).
  BodyReader(BodyBudget& budget, std::string address, Settings settings)
      : room_(budget, std::move(address)),
        settings_(settings),
        framing_(MaxChunkLineBytes, settings.MaxTrailerBytes) {}

  /// What the budget lets one body hold at most with a read of it, its reserve left.
  std::size_t MostKept() const { return room_.Budget().MaxBody() - Piece(); }

  /// The body of an admitted head is to be read (now, or once its client is asked for it).
  void Admit(const Shape& shape);
  /// Its time begins: its grace counts from `now` (its client asked for it, or its reading begins).
  void Begin(Ticks now);
  /// Its reading begins with `inHand`, what came with its head: as much of it as the body may be
  /// counts as heard at `now` (unless its client was asked for it: then its time already runs),
  /// and chunks' framing is bounded from here. False when the framing is past its bounds.
  bool Start(std::string_view inHand, bool asked, Ticks now);
  /// The client sent `arrived` of the body at `now`: they buy it time at its rate. False when a
  /// chunked body's framing is past its bounds.
  bool Arrived(std::string_view arrived, Ticks now);

  /// The most its next read may ask for, `textBytes` being what its text holds.
  std::size_t ReadRoom(std::size_t textBytes) const;
  /// Whether `text`, the kept body, has room for `incoming` more bytes (a read, or what the
  /// buffer holds) and for the text they grow; grows it when it has, by doubling up to the body's
  /// length or limit, so that the room counts what it holds. Asks for none.
  bool HasRoomFor(std::string& text, std::size_t incoming);
  /// As HasRoomFor, but room it has not is asked for: `then` comes once it has, and `wake` is
  /// called when the wait ends.
  Room RoomFor(std::string& text, std::size_t incoming, Resume then, Ticks now, const Wake& wake);
  /// A wait for room ended (`token` from its Wake) at `now`: the time it waited was the server's,
  /// not the client's.
  Woken RoomCame(WaitToken token, bool taken, Ticks now);
  /// What comes once the last wait was served.
  Resume Resumed() const { return resumed_; }

  /// The body is whole, its text holding `textBytes`: they alone keep their room.
  void Keep(std::size_t textBytes);
  /// A body waiting for room goes, with its wait and all its room: true when one waited (its
  /// text is the caller's to drop).
  bool LetGo();
  /// Ready for the next request: the room goes back, and nothing is judged or timed any more.
  void Reset();

  /// Whether the body waits for room, read no further for now. Any thread: the budget may have
  /// ended the wait already, its wake on its way.
  bool Waiting() const { return room_.Waiting(); }
  /// When its time runs out (0 when none runs: not begun, or waiting for room).
  Ticks Deadline() const { return state_ == State::Waiting ? 0 : due_; }

  /// Whether the end of the body waiting for room was found among the bytes in hand once its
  /// client had ended its side: what is in hand can no longer change, so it is not judged again.
  bool EndFoundInHand() const { return endInHand_; }
  /// Whether the end of the body waiting for room is among `hand` (a size line the parser refuses
  /// ends it as surely: it is answered 400); remembered when it is.
  bool JudgeEndInHand(const InHand& hand);

 private:
  // A body's life, and what holds in each state (CheckInvariants):
  // - Idle: no body. No room held, no wait, no time runs (due_ 0), nothing judged.
  // - Admitted: its head admitted, its client not asked for it yet: no time runs (due_ 0).
  // - Reading: its time runs from Begin; a dropped body holds no room.
  // - Waiting: an ask for room (token wait_) did not fit; resume_ says what comes once it does
  //   (Ask from Admitted, where no time runs; Parse from Reading); the time stands from
  //   heldSince_. Only here may the holder wait (it may have stopped waiting already, its wake
  //   on its way).
  // - Kept: read whole; it holds its text's room.
  // - GivenUp: the budget gave it up; it holds no room.
  // resume_ is None but while Waiting; endInHand_ only once a body is admitted.
  enum class State : std::uint8_t { Idle, Admitted, Reading, Waiting, Kept, GivenUp };

  /// The most a kept body's read asks for: a small part of its budget.
  std::size_t Piece() const;
  /// What a kept body may grow to: its declared length, or its limit.
  std::size_t MostBytes() const;
  /// What `text` grows to for `incoming` more bytes, within the body's length or limit.
  std::size_t Grown(const std::string& text, std::size_t incoming) const;
  /// Makes `text` hold `capacity` bytes, its room taken.
  void Grow(std::string& text, std::size_t capacity) const;
  /// Charges `bytes` heard at `now` to the body's rate.
  void Heard(std::size_t bytes, Ticks now);
  /// Whether the body's end is among `hand`.
  bool EndAmong(const InHand& hand) const;
  void CheckInvariants() const;

  BodyBudget::Holder room_;
  const Settings settings_;
  ChunkFramingBound framing_;
  Shape shape_;
  State state_ = State::Idle;
  /// The state a wait returns to once served.
  State before_ = State::Idle;
  Resume resume_ = Resume::None;
  Resume resumed_ = Resume::None;
  WaitToken wait_ = 0;  ///< the current wait's; any other wait is over
  Ticks due_ = 0;
  Ticks heldSince_ = 0;
  bool endInHand_ = false;
};

}  // namespace aislewing::host::detail

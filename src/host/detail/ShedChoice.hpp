#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <span>
#include <string_view>
#include <vector>

#include "common/Clock.hpp"

namespace aislewing::host::detail {

/// Which plain connections the server closes when it has no descriptor to spare for another, so
/// that the next accepts can take a request such as "/api/health" from a client that holds few.
/// Websockets are never listed: the seat slots share them by their own rule (SeatSlots).
///
/// The rule, counted on the plain connections the choice is given (docs/sharing.md says why):
/// - Share: an equal share is what the local network's addresses hold, divided among those
///   holding any; this PC's connections are outside it.
/// - Invariant: no address holding no more than an equal share of what is left loses one while
///   another holds more. When the addresses past it have nothing that may go just now, nothing
///   goes and the server looks again shortly.
/// - Membership: when some addresses are past their share as a choice begins, only they lose
///   connections in it, the one holding most first, however many are asked for.
/// - Order: the address holding most first; among addresses alike in what they hold, what does
///   least goes first across them: still (longest still first), then a new connection that has
///   sent nothing within its grace, then what moves, then a first head begun within its grace.
///   Among several addresses alike (none past its share as the choice began), what moves goes
///   only in a choice that found nothing else to close. A connection of the local network lingering after
///   its answer, all of it acknowledged, goes first of all. This PC's connections go last, and
///   only in a choice that begins with the local network holding none.
/// - Passed over: a new connection unread within its grace and a request whose handler runs (or
///   has run) go by themselves soon; they count toward their address and are never chosen.
/// - Liveness: a choice that closes fewer than asked could close no more without breaking the
///   invariant, the membership, this PC's turn or the wait of what moves.
class ShedChoice {
 public:
  /// What a connection is doing.
  enum class Task : std::uint8_t {
    Unread,        ///< a new connection whose first bytes waited when it was accepted, unread
    Connected,     ///< a new connection whose client has sent nothing yet: still
    FirstHead,     ///< a new connection waits for the rest of its first request head
    NextHead,      ///< a kept connection waits for its next head: idle, or the head partly come
    Body,          ///< reading a request body (or asking the client for it)
    BodyHeldBack,  ///< a body the server reads no further for now: still, whatever was sent
    Answer,        ///< an answer being written, or written with bytes its client has not acknowledged
    AwaitsAnswer,  ///< the request waits for a worker thread, or for its answer holding none
    HandlerRuns,   ///< the request's handler runs on a worker thread, or has run: passed over
    Lingering,     ///< lingering after its last answer, all of it acknowledged: goes first
  };

  struct Connection {
    /// The client's address as limits are shared out (api::ClientKey).
    std::string_view Address;
    Task What = Task::FirstHead;
    /// When the task began, on the server's monotonic clock: the grace of a new connection, or
    /// of its first head, counts from here.
    Clock::Duration Began{};
    /// When it last moved: bytes came from the client, or the answer went further (written, or
    /// acknowledged by the client; the task's beginning when neither has happened since).
    Clock::Duration Moved{};
    /// The client is this PC itself.
    bool Own = false;

    friend bool operator==(const Connection&, const Connection&) = default;
    friend std::ostream& operator<<(std::ostream& os, const Connection& connection);
  };

  /// A new connection accepted, or a first head begun, less than this ago has not had its chance
  /// yet.
  static constexpr std::chrono::milliseconds HeadGrace{100};
  /// A body or an answer that has not moved for this long is still.
  static constexpr std::chrono::seconds StillAfter{1};

  /// Up to `count` of `connections` to close at `now`, as indices into it in the order they go;
  /// fewer when fewer may go now. O(n log k + a log a) for n connections from a addresses, k
  /// of them chosen.
  static std::vector<std::size_t> Choose(std::span<const Connection> connections,
                                         Clock::Duration now, std::size_t count);
  /// Whether `connection` may be closed at `now` at all: not when it goes by itself soon. A
  /// connection chosen a moment ago is asked again so, as what it does can change before the
  /// close reaches it.
  static bool MayGo(const Connection& connection, Clock::Duration now);
};

std::ostream& operator<<(std::ostream& os, ShedChoice::Task task);

}  // namespace aislewing::host::detail

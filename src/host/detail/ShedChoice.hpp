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
/// The rule, counted on the plain connections listed (docs/sharing.md says why):
/// - Idle or not: a connection idles when it lingers after an answer all acknowledged, waits for
///   its next request on a kept connection, is new and silent past its grace, or has a head, a
///   body or an answer below the minimum rate (Progress). A transfer that progresses, a request
///   begun within its grace, a request that waits for its answer and a body the server holds
///   back for room do not idle: what waits is the server's delay, not its client's.
/// - What idles goes before any transfer, whoever holds it: closing it costs its client a new
///   connection at most, cutting a transfer costs what it moved. The local network's lingering
///   connections first (the longest lingering first), then what addresses past their share hold
///   (the holder of most first), then the rest, the longest idle first.
/// - Share: what the local network's addresses hold, divided among those holding any, counted on
///   what is left as connections go; this PC's connections are outside it. While a connection
///   waits to be accepted it counts as one held by an address of its own (it may be a
///   newcomer's), so an address holding one is never past the share.
/// - Only once nothing of the local network idles: from addresses past their share alone, what
///   progresses least, then requests that wait, then requests begun within their grace; the
///   holder of most first. An address within its share never loses anything but what idles.
/// - This PC's connections go last, and only in a choice that begins with the local network
///   holding none: what idles first.
/// - Never: a new connection whose request waited unread at its accept, within its grace, and a
///   request whose handler runs or has run: they go by themselves soon.
/// - Count: no more than asked, nor than the bound still needs as the connections were listed.
/// - Liveness: a choice that closes fewer than that could close no more without breaking the rule.
class ShedChoice {
 public:
  /// What a connection is doing.
  enum class Task : std::uint8_t {
    Unread,        ///< a new connection whose request waited when it was accepted, unread
    Connected,     ///< a new connection whose client has sent nothing yet: fresh until Until
    Head,          ///< a new connection's first request head has begun to come
    NextHead,      ///< a kept connection waits for its next request (or its head comes)
    Body,          ///< reading a request body (or asking the client for it)
    BodyHeldBack,  ///< a body the server reads no further for now: the server's delay, it waits
    Answer,  ///< an answer being written, or written with bytes its client has not acknowledged
    AwaitsAnswer,  ///< the request waits for a worker thread, or for its answer holding none
    HandlerRuns,   ///< the request's handler runs on a worker thread, or has run
    Lingering,     ///< lingering after its last answer, all of it acknowledged
  };

  struct Connection {
    /// The client's address as limits are shared out (api::ClientKey).
    std::string_view Address;
    Task What = Task::Head;
    /// When the task began, on the server's monotonic clock: a new connection's accept, a
    /// request head's first bytes, a request's wait for its answer.
    Clock::Duration Began{};
    /// Until when its transfer progresses (Progress::Until): once that is past, it has idled
    /// since then. For a connection with nothing in transfer (a kept connection waiting,
    /// lingering, a new one silent), when it began to idle.
    Clock::Duration Until{};
    /// The client is this PC itself.
    bool Own = false;

    friend bool operator==(const Connection&, const Connection&) = default;
    friend std::ostream& operator<<(std::ostream& os, const Connection& connection);
  };

  /// A connection chosen: its index in the list, whether it was chosen for idling (so that it
  /// stays if it no longer idles when its close comes), and whether its address held more than
  /// its share when it was chosen.
  struct Chosen {
    std::size_t Index = 0;
    bool IdleOnly = false;
    bool PastShare = false;

    friend bool operator==(const Chosen&, const Chosen&) = default;
    friend std::ostream& operator<<(std::ostream& os, const Chosen& chosen);
  };

  /// The bound of connections as the shed counts it while it lists them.
  struct Bound {
    /// The descriptors the bound gives the connections (plain ones and websockets).
    std::size_t Room = 0;
    /// Those held but not listed: websockets, and this PC's connections where they are not
    /// listed. (Connections already chosen and not closed yet are neither listed nor counted
    /// here: the server takes them off what is held, as they are on their way out.)
    std::size_t Unlisted = 0;
    /// Connections waiting to be accepted.
    std::size_t Waiting = 0;

    /// How many the bound still needs closed: what is held and waits, past its room.
    std::size_t Needed(std::size_t listed) const {
      const std::size_t wanted = listed + Unlisted + Waiting;
      return wanted > Room ? wanted - Room : 0;
    }
  };

  /// A new connection accepted, or a request head begun, less than this ago has not had its
  /// chance yet.
  static constexpr std::chrono::milliseconds HeadGrace{100};

  /// Up to `asked` of `connections` to close at `now`, and no more than `bound` still needs, in
  /// the order they go; fewer when fewer may go now. O(n log k + k log n) for n connections, k of
  /// them chosen.
  static std::vector<Chosen> Choose(std::span<const Connection> connections, Clock::Duration now,
                                    std::size_t asked, const Bound& bound);
  /// Whether `connection` may be closed at `now`: not when it goes by itself soon, and, when
  /// `idleOnly`, only while it idles. A connection chosen a moment ago is asked again so, as what
  /// it does can change before the close reaches it.
  static bool MayGo(const Connection& connection, Clock::Duration now, bool idleOnly);
};

std::ostream& operator<<(std::ostream& os, ShedChoice::Task task);

}  // namespace aislewing::host::detail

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

/// Which connections the server closes when it has no descriptor to spare for another, so that
/// the next accepts can take a request such as "/api/health" from a client that holds few.
///
/// Every open connection counts toward its client's address, whatever it does. The address
/// holding the most, among those with a connection that may go, loses one first; so an address
/// holding no more than an equal share keeps every connection while another holds more and has
/// one to give (or one that goes by itself soon, below). This PC's own connections (the bridge
/// window on it, a package install) go last, only once no other address has one to give: where the
/// local network's addresses outnumber the descriptors, an equal share is less than one connection
/// and no address can be kept, but the operator's install and bridge window still are. Within an
/// address, what does least goes first: a connection that is still (an answer whose write has not
/// moved, a connection idle between requests, a head past its grace, a body that has gone quiet or
/// that the server reads no further for now), longest still first; then one that moves (a body or
/// an answer that moved within StillAfter, a request waiting for a worker thread or for its
/// answer), longest still first; a new connection's first head begun within HeadGrace last, as
/// the rest of its request is usually on its way. Alike otherwise, the earlier in the list goes
/// first.
///
/// A new connection whose first bytes were already waiting when the server accepted it is never
/// closed before the server has read them (within HeadGrace): closing it would waste a request
/// already sent and free its descriptor only for the next connection the server accepts,
/// which the next choice would close unread in turn; under a flood of clients that reconnect at
/// once, every connection, a newcomer's too, would go so before it was read. Past its grace, one
/// still unread is still. A request whose handler runs on a worker thread (or has run, its
/// answer on its way) is never closed: the thread does the work whatever happens to the
/// connection, so closing it would free a descriptor only by wasting that work, and the worker
/// threads are few. Both go by themselves soon (read, or past their grace, within HeadGrace; the
/// answer written), so when one of them would be next the choice ends: what would go after it
/// waits for the next choice rather than go in its stead. Else an address whose many requests
/// were being handled at that moment would have an address holding one, or this PC, lose its
/// connection for it.
///
/// A request that waits (for a thread, or for its answer without one) may go, and its abort
/// signal stops what it waits for, or one address could hold every descriptor with requests that
/// the server has queued or paused. A connection lingering after its last answer goes by itself
/// within seconds. A websocket (a seat, the bridge window) is never closed: the last descriptors
/// never go to websockets, so plain connections are always there to shed, and a seat that is cut
/// comes straight back, freeing nothing for long.
class ShedChoice {
 public:
  /// What a connection is doing.
  enum class Task : std::uint8_t {
    Unread,        ///< a new connection whose first bytes waited when it was accepted, unread
    FirstHead,     ///< a new connection waits for the rest of its first request head
    NextHead,      ///< a kept connection waits for its next head: idle, or the head partly come
    Body,          ///< reading a request body (or asking the client for it)
    BodyHeldBack,  ///< a body the server reads no further for now: still, whatever was sent
    Answer,        ///< writing an answer
    AwaitsAnswer,  ///< the request waits for a worker thread, or for its answer holding none
    HandlerRuns,   ///< the request's handler runs on a worker thread, or has run: kept
    Closing,       ///< lingering after its last answer: kept
    WebSocket,     ///< a websocket: kept
  };

  struct Connection {
    /// The client's address as limits are shared out (api::ClientKey).
    std::string_view Address;
    Task What = Task::FirstHead;
    /// When the task began, on the server's monotonic clock: the grace of a new connection, or
    /// of its first head, counts from here.
    Clock::Duration Began{};
    /// When it last moved: bytes came from the client, or the answer's write went further (the
    /// task's beginning when neither has happened since).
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
  /// fewer when a connection that goes by itself soon would be next.
  static std::vector<std::size_t> Choose(std::span<const Connection> connections,
                                         Clock::Duration now, std::size_t count);
};

std::ostream& operator<<(std::ostream& os, ShedChoice::Task task);

}  // namespace aislewing::host::detail

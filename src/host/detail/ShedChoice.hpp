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
/// Every open connection counts toward its client's address, whatever it does. A connection
/// lingering after its last answer goes first of all: its answer is out, so closing it costs
/// nothing, and it holds a descriptor the longest (a client that keeps its socket after the
/// bridge's close keeps it so for seconds). Then the address holding the most, among those with a
/// connection that may go, loses one; so an address holding no more than an equal share keeps
/// every connection while another holds more and has one to give. This PC's own connections (the
/// bridge window on it, a package install) go last, only once no other address has one to give:
/// where the local network's addresses outnumber the descriptors, an equal share is less than one
/// connection and no address can be kept, but the operator's install and bridge window still are.
/// Within an address, what does least goes first: a connection that is still (an answer whose
/// write has not moved, a connection idle between requests, a head past its grace, a body that
/// has gone quiet or that the server reads no further for now), longest still first; then one
/// that moves (a body or an answer that moved within StillAfter, a request waiting for a worker
/// thread or for its answer), longest still first; a new connection's first head begun within
/// HeadGrace last, as the rest of its request is usually on its way. Alike otherwise, the earlier
/// in the list goes first.
///
/// Two kinds of connection go by themselves soon and are passed over: a new connection whose
/// first bytes were already waiting when the server accepted it, within HeadGrace (closing it
/// would waste a request already sent and free its descriptor only for the next connection the
/// server accepts, which the next choice would close unread in turn), and a request whose
/// handler runs on a worker thread or has run (the thread does the work whatever happens to the
/// connection, and the worker threads are few). Passed over, not waited for: the next connection
/// of its address goes, or the next address's. No single connection's state ends a choice, or an
/// address that keeps one such connection at the top of its list at every moment (reconnecting
/// at once, asking again at once) would stop every shed and keep this PC waiting. Past its grace,
/// one still unread is still.
///
/// A request that waits (for a thread, or for its answer without one) may go, and its abort
/// signal stops what it waits for, or one address could hold every descriptor with requests that
/// the server has queued or paused. A websocket (a seat, the bridge window) is never chosen here:
/// the last descriptors never go to websockets, so plain connections are always there to shed,
/// and a seat that is cut comes straight back, freeing nothing for long (the seat slots give one
/// up apart when this PC needs its descriptor).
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
    HandlerRuns,   ///< the request's handler runs on a worker thread, or has run: passed over
    Closing,       ///< lingering after its last answer: goes first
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
  /// fewer when fewer may go. O(n log k) for n connections, k of them chosen.
  static std::vector<std::size_t> Choose(std::span<const Connection> connections,
                                         Clock::Duration now, std::size_t count);
};

std::ostream& operator<<(std::ostream& os, ShedChoice::Task task);

}  // namespace aislewing::host::detail

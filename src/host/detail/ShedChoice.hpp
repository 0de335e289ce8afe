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
/// Every open connection counts toward its client's address, whatever it does. An equal share is
/// what the local network's addresses hold, divided among those holding any. When some addresses
/// hold more than that as a choice begins, only they lose connections in it, the one holding most
/// first, however many are asked for: an address within its share keeps every connection while
/// another holds more (a flood whose reconnects fill the queue may lose all it can give, and
/// then the others' turn would come). Whoever loses, no address loses one while another holds
/// more than an equal share of what is left: when every address past it has nothing that may go
/// just now (its newest unread within their grace, its handlers running), nothing goes, and the
/// server looks again shortly, by when they have moved on. That is the share rule, not a single
/// connection's veto: an address that keeps one connection out of reach at every moment still
/// loses every other one it holds past its share. An address past its share by websockets alone
/// stops nothing (they never go here, so it would stop every shed for as long as its seats stay).
/// When no address holds more than an equal share as a choice begins (every address holding
/// one, where addresses outnumber the descriptors), the address holding most loses one first.
/// This PC's own connections (the bridge window on it, a package install) go last, and only in a
/// choice that begins with the local network holding nothing but websockets: whatever else it
/// holds goes by itself soon or may go, and its reconnects, queued before this PC's, would take
/// up what this PC gave.
///
/// A connection lingering after its last answer, once the client has acknowledged every byte of
/// it, goes first of all, whoever holds it: closing it costs nothing, and it holds a descriptor
/// the longest (a client that keeps its socket after the bridge's close keeps it so for
/// seconds). Until every byte is acknowledged it is an answer being written, in its address's
/// order by how lately its client took some: a phone reading a large file slowly is not cut.
///
/// Within an address, what does least goes first: a connection that is still (an answer whose
/// client has taken nothing lately, a connection idle between requests, a head past its grace, a
/// body that has gone quiet or that the server reads no further for now), longest still first;
/// then one that moves (a body or an answer that moved within StillAfter, a request waiting for
/// a worker thread or for its answer), longest still first; a new connection's first head begun
/// within HeadGrace last, as the rest of its request is usually on its way. Alike otherwise, the
/// earlier in the list goes first.
///
/// Two kinds of connection go by themselves soon and are passed over: a new connection whose
/// first bytes were already waiting when the server accepted it, within HeadGrace (closing it
/// would waste a request already sent and free its descriptor only for the next connection the
/// server accepts, which the next choice would close unread in turn), and a request whose
/// handler runs on a worker thread or has run (the thread does the work whatever happens to the
/// connection, and the worker threads are few). Past its grace, one still unread is still.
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
    Answer,        ///< writing an answer, or its last bytes not all acknowledged by the client
    AwaitsAnswer,  ///< the request waits for a worker thread, or for its answer holding none
    HandlerRuns,   ///< the request's handler runs on a worker thread, or has run: passed over
    Closing,       ///< lingering after its last answer, all of it acknowledged: goes first
    WebSocket,     ///< a websocket: kept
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
  /// Whether `connection` may be closed at `now` at all: not when it goes by itself soon or is
  /// kept (a websocket). A connection chosen a moment ago is asked again so, as what it does can
  /// change before the close reaches it.
  static bool MayGo(const Connection& connection, Clock::Duration now);
};

std::ostream& operator<<(std::ostream& os, ShedChoice::Task task);

}  // namespace aislewing::host::detail

#pragma once

// The phases of an HTTP connection, and what a shed sees of each.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>

#include "host/detail/ShedChoice.hpp"

namespace aislewing::host::detail {

/// Where a connection stands. In each phase at most one operation on the socket is pending, but
/// in Handling, where a read watching for the client going away may run beside nothing else.
/// Lingering and Closed are its end: from there no completion does anything more, but the
/// lingering drain's own.
///
/// On entering each phase but the end, a session holds (HttpSession::CheckInvariants, in debug
/// builds): no handler is queued, running or waiting to be taken up, no read watches for the
/// client leaving, no answer waits for one, and no answer is being written (the writer is made
/// only once Answering has begun). No read's time runs in Handling and Answering (the watchdog
/// leaves them alone), and no body waits for room in Head (what the last request held has gone).
enum class SessionPhase : std::uint8_t {
  Accepted,        ///< nothing asked of the client yet
  Head,            ///< reading a request head: the first, or the next on a connection kept open
  BeforeContinue,  ///< an admitted head waits to be asked for its body: its first read has no room
  Continuing,      ///< an admitted head asked for its body: writing "100 Continue"
  Body,            ///< reading the body of an admitted head
  Handling,        ///< the pipeline has the request
  Answering,       ///< writing the answer
  Lingering,       ///< the answer is written; draining what the client still sends before closing
  Closed,          ///< closed, or handed over to a websocket
};

/// The session has ended: from here no completion does anything more, but the lingering drain's.
constexpr bool IsEnd(SessionPhase phase) {
  return phase == SessionPhase::Lingering || phase == SessionPhase::Closed;
}

/// A read of the client's (or the "100 Continue" asking for one) runs against a time: the
/// watchdog may end it.
constexpr bool ReadIsTimed(SessionPhase phase) {
  return phase == SessionPhase::Head || phase == SessionPhase::Continuing ||
         phase == SessionPhase::Body;
}

/// An answer may be on its way: a close lets it out first (lingering).
constexpr bool MayAnswer(SessionPhase phase) {
  return phase == SessionPhase::Handling || phase == SessionPhase::Answering;
}

/// What a session does beside its phase, as far as the choice of connections to shed weighs it.
struct SessionFacts {
  /// An answer has gone out whole and the connection was kept for another request.
  bool Kept = false;
  /// The client's first bytes were already waiting when the connection was accepted.
  bool AskedOnArrival = false;
  /// Bytes of a new connection's first request head have come.
  bool HeadBegun = false;
  /// Its body waits for room in the body budget, read no further for now.
  bool BodyWaits = false;
  /// Its handler runs on a worker thread, or has run and its answer is on its way.
  bool HandlerRuns = false;
  /// An answer written whole had bytes its client had not acknowledged when last looked at.
  bool Unacknowledged = false;
};

/// How long a new connection that has sent nothing is given before it idles: HeadGrace, and, when
/// its handshake ended late (`synAcksResent` SYN-ACKs sent again before its accept), as long again
/// as its client's request takes to come: its client took itself to be connected at the first
/// SYN-ACK and sent its request then, which came while the accept queue was full and was lost
/// with the ACK; its client sends it again only as its own time-outs double, about when the
/// SYN-ACKs were sent again (1, 3, 7, 15, 31 s after the first). Closed as silent meanwhile, the
/// connection would take a request already sent with it.
///
/// The grace ends before the first head's time-out (`headTimeout`, which also counts from the
/// accept): a step that would last to the time-out or past it is not given, the longest one
/// short of it is, as the time-out closes the connection before such a request could come (with
/// the 30 s time-out, 15 s after four resends or more). A client can claim the grace at will, by
/// holding its ACK back until the SYN-ACK has been sent again, so this is also the most it gets
/// from it: a connection that sends nothing and is not taken for idling.
constexpr Clock::Duration FirstHeadGrace(std::uint32_t synAcksResent, Clock::Duration headTimeout) {
  for (auto doubled = std::min<std::uint32_t>(synAcksResent, 5); doubled > 0; --doubled) {
    const Clock::Duration grace = ShedChoice::HeadGrace + std::chrono::seconds((1 << doubled) - 1);
    if (grace < headTimeout) return grace;
  }
  return ShedChoice::HeadGrace;
}

/// What a session in `phase` is doing, as the choice of connections to shed sees it; none once
/// it has ended or was handed over to a websocket.
inline std::optional<ShedChoice::Task> ShedTaskOf(SessionPhase phase, const SessionFacts& facts) {
  using Task = ShedChoice::Task;
  // Written is not received: whatever the session does next (waits for the next head on a kept
  // connection, reads a body, lingers), an answer its client has not acknowledged whole stands as
  // an answer being written, progressing by what its client acknowledges alone, as closing at
  // once would throw its tail away. A handler that runs is passed over all the same.
  if (facts.Unacknowledged && phase != SessionPhase::Closed &&
      !(phase == SessionPhase::Handling && facts.HandlerRuns)) {
    return Task::Answer;
  }
  switch (phase) {
    case SessionPhase::Accepted:
      return facts.AskedOnArrival ? Task::Unread : Task::Connected;
    case SessionPhase::Head:
      // A kept connection waiting for its next request has no grace, however recently it asked:
      // it idles unless the next head's bytes come at the minimum rate.
      if (facts.Kept) return Task::NextHead;
      if (facts.HeadBegun) return Task::Head;
      return facts.AskedOnArrival ? Task::Unread : Task::Connected;
    case SessionPhase::BeforeContinue:
    case SessionPhase::Continuing:
    case SessionPhase::Body:
      // A body waiting for room in the body budget is read no further for now: its client may
      // still be sending, but nothing of it moves here.
      return facts.BodyWaits ? Task::BodyHeldBack : Task::Body;
    case SessionPhase::Handling:
      // A handler that has run is as one that runs: its answer is on its way. Once the strand
      // has taken its outcome up, a request whose answer comes later (waiting work: a photo, a
      // guide, a queued command such as a package install) waits holding no thread; it never
      // idles, so only an address past its share can lose it, after what idles and what
      // progresses: its abort signal stops, but a queued command still runs to its end, and its
      // answer is lost.
      return facts.HandlerRuns ? Task::HandlerRuns : Task::AwaitsAnswer;
    case SessionPhase::Answering:
      return Task::Answer;
    case SessionPhase::Lingering:
      return Task::Lingering;
    case SessionPhase::Closed:
      break;
  }
  return std::nullopt;
}

}  // namespace aislewing::host::detail

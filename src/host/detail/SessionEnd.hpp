#pragma once

// Why a connection ended, as the log says it for the addresses it follows
// (HttpServerOptions::LogEndsOf).

#include <cstdint>
#include <ostream>
#include <string_view>

namespace aislewing::host::detail {

/// Why a session's connection ended: the first cause that settled its end, whatever follows (a
/// request whose head ran out of time is answered 408 and lingers after it: it ended for its
/// time, not for its answer).
enum class SessionEnd : std::uint8_t {
  Open,            ///< not ended yet
  Answered,        ///< closed after an answer that ends it (asked for, a refusal, or its client
                   ///< had ended its side)
  ClientEnded,     ///< its client ended or reset the connection, or a write to it failed
  HeadTimedOut,    ///< a request head, or the wait for the next one, ran out of time
  BodyTooSlow,     ///< its body fell below the minimum rate
  BodyGivenUp,     ///< the body budget gave its body up (answered 503)
  WriteTimedOut,   ///< its client took nothing of an answer for the write time
  ShedIdling,      ///< a shed took it for idling
  ShedPastShare,   ///< a shed took it, not idling, from an address past its share
  Departed,        ///< its client left while its body waited for room
  ServerStopping,  ///< the server stopped
  WebSocket,       ///< handed over to a websocket
};

constexpr std::string_view Describe(SessionEnd end) {
  switch (end) {
    case SessionEnd::Open:
      return "not ended";
    case SessionEnd::Answered:
      return "closed after its answer";
    case SessionEnd::ClientEnded:
      return "its client ended it";
    case SessionEnd::HeadTimedOut:
      return "its request head ran out of time";
    case SessionEnd::BodyTooSlow:
      return "its body fell below the minimum rate";
    case SessionEnd::BodyGivenUp:
      return "the body budget gave its body up";
    case SessionEnd::WriteTimedOut:
      return "its client took nothing of the answer for the write time";
    case SessionEnd::ShedIdling:
      return "shed for idling";
    case SessionEnd::ShedPastShare:
      return "shed though not idling, its address past its share";
    case SessionEnd::Departed:
      return "its client left while its body waited for room";
    case SessionEnd::ServerStopping:
      return "the server stopped";
    case SessionEnd::WebSocket:
      return "handed over to a websocket";
  }
  return "unknown";
}

inline std::ostream& operator<<(std::ostream& os, SessionEnd end) {
  return os << Describe(end);
}

}  // namespace aislewing::host::detail

#pragma once

#include <optional>
#include <string>

#include "common/DateTimeOffset.hpp"
#include "common/WireRecord.hpp"

namespace aislewing::ife {

/// What the video site said about one video when it was asked.
struct VideoCheck {
  /// "ok", "unavailable", "not-embeddable" or "unknown".
  std::string Status;
  /// The video's title (only with "ok").
  std::optional<std::string> Title;
  /// A sentence for the bridge window (none with "ok").
  std::optional<std::string> Message;
  /// UTC: when the check began.
  DateTimeOffset CheckedAt;

  /// False only for a video known to be gone or closed for embedding: an "unknown" answer
  /// doesn't keep a video from playing.
  bool Playable() const { return Status != "unavailable" && Status != "not-embeddable"; }
};
AISLEWING_WIRE_RECORD(VideoCheck, Status, Title, Message, CheckedAt)

}  // namespace aislewing::ife

#pragma once

#include <optional>
#include <string>

#include "common/DateTimeOffset.hpp"
#include "common/WireRecord.hpp"

namespace aislewing::ife {

/// The availability check of one safety-video candidate. The four check members are none until
/// the candidate's video has been checked.
struct SafetyCheckEntry {
  /// The candidate's identifier.
  std::string Id;
  /// The video's identifier at its provider.
  std::string VideoId;
  std::string Language;
  /// The package that contributed the candidate.
  std::string Package;
  /// "ok", "unavailable", "not-embeddable" or "unknown".
  std::optional<std::string> Status;
  std::optional<std::string> Title;
  /// The check's explanation for the user.
  std::optional<std::string> Message;
  /// UTC.
  std::optional<DateTimeOffset> CheckedAt;
};
AISLEWING_WIRE_RECORD(SafetyCheckEntry, Id, VideoId, Language, Package, Status, Title, Message,
                      CheckedAt)

}  // namespace aislewing::ife

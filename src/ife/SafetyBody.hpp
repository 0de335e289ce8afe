#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/WireRecord.hpp"
#include "ife/SafetyVariant.hpp"

namespace aislewing::ife {

/// The safety-video programme as seats play it. At a clock reading t (UTC ms) the position in
/// seconds is AnchorPositionS, plus (t - AnchorMs) / 1000 from AnchorMs on while Rate is 1.
struct SafetyBody {
  /// Starts since the bridge started.
  std::int32_t Run = 0;
  /// "idle", "running" or "ended".
  std::string State = "idle";
  /// The clock's change counter.
  std::int32_t Seq = 0;
  /// UTC milliseconds since 1970; may lie in the future.
  double AnchorMs = 0;
  double AnchorPositionS = 0;
  /// 1 while advancing, 0 while standing.
  std::int32_t Rate = 0;
  double LengthS = 0;
  double CrewDemoS = 0;
  /// "sim" or "pa"; none when nothing holds the programme.
  std::optional<std::string> Hold;
  std::vector<SafetyVariant> Variants;
  SafetyVariant Default;
};
AISLEWING_WIRE_RECORD(SafetyBody, Run, State, Seq, AnchorMs, AnchorPositionS, Rate, LengthS,
                      CrewDemoS, Hold, Variants, Default)

}  // namespace aislewing::ife

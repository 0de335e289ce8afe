#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/Json.hpp"
#include "common/WireRecord.hpp"

namespace aislewing::hub {

/// The frame of every message a seat sends; read first, then `Body` is read as the record that
/// `Type` names. Members a seat adds (its own "seq" or "sent") are skipped.
struct InboundEnvelope {
  /// Only 1 is acted on; a missing "v" reads as 0.
  std::int32_t V = 0;
  /// "hello", "ping", "safety-status" or "boot-status", compared exactly.
  std::optional<std::string> Type;
  /// Still undecoded; undefined when the message has no "body" member.
  JsonValue Body;
};
AISLEWING_WIRE_RECORD(InboundEnvelope, V, Type, Body)

}  // namespace aislewing::hub

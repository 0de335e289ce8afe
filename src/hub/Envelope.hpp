#pragma once

#include <cstdint>
#include <string>

#include "common/DateTimeOffset.hpp"
#include "contract/WireBody.hpp"
#include "common/WireRecord.hpp"

namespace aislewing::hub {

/// The frame of every message the bridge sends, to a seat or to the bridge window; built by
/// ClientHub::Encode.
struct Envelope {
  /// Protocol version of the frame; always 1.
  std::int32_t V = 1;
  /// Message type, such as "pos".
  std::string Type;
  /// The hub's message counter, shared by seat and window messages; the first message is 1.
  std::int64_t Seq = 0;
  /// UTC time at which the message was encoded.
  DateTimeOffset Sent;
  contract::WireBody Body;
};
AISLEWING_WIRE_RECORD(Envelope, V, Type, Seq, Sent, Body)

}  // namespace aislewing::hub

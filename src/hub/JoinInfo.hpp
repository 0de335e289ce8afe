#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/WireRecord.hpp"

namespace aislewing::hub {

/// Where seats can join: the addresses the bridge window shows as text and as a QR code.
struct JoinInfo {
  /// The host name's ".local" address first, then one per usable IPv4 address.
  std::vector<std::string> Urls;
  /// The host name as the system gives it.
  std::string Hostname;
  std::int32_t Port = 0;
};
AISLEWING_WIRE_RECORD(JoinInfo, Urls, Hostname, Port)

}  // namespace aislewing::hub

#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace aislewing::host {

/// The system's table of listening TCP sockets.
///
/// Threading: may be called from any thread.
class IPortTable {
 public:
  virtual ~IPortTable() = default;
  /// Some socket (IPv4 or IPv6, any local address) listens on the port.
  virtual bool IsListening(std::uint16_t port) = 0;
  /// The name of the process that listens on the port; none when unknown.
  virtual std::optional<std::string> OwnerName(std::uint16_t port) = 0;
};

}  // namespace aislewing::host

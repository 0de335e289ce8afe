#pragma once

#include <string>
#include <string_view>

#include "api/Request.hpp"

namespace aislewing::host {

/// The guard of the admin surface ("/bridge", "/bridge.html", "/api/admin", "/ws/admin", matched
/// as whole leading segments ignoring case). Such a request passes only when it comes from the
/// local network, its Host is an IP literal, "localhost", this machine's name or that name with
/// ".local", and its Origin, when present, names the same host and port as its Host. The last two
/// keep a web page in the PC's browser from driving the admin API through DNS rebinding or a
/// cross-site request. Every other request passes.
///
/// Threading: immutable; Allows may be called from any thread.
class AdminNetworkGuard {
 public:
  /// `machineName` is this computer's host name, compared ignoring case.
  explicit AdminNetworkGuard(std::string machineName) : machineName_(std::move(machineName)) {}

  /// This computer's host name as the system gives it.
  static std::string LocalMachineName();
  /// Whether a normalised path lies on the admin surface.
  static bool IsAdminPath(std::string_view path);

  /// False when the request must be refused with a bare 403.
  bool Allows(const api::Request& request) const;

 private:
  bool HostAllowed(std::string_view host) const;

  std::string machineName_;
};

}  // namespace aislewing::host

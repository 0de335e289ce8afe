#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "api/Request.hpp"

namespace aislewing::host {

/// The guard of the admin surface: the routes of the admin groups ("/api/admin", "/ws/admin")
/// and the bridge window's pages in the client folder ("bridge.html" and the "bridge" folder).
/// Which requests are admin requests is decided once, on what the router or the file server
/// actually matched, never by comparing the path text a second time: two comparisons of one path
/// can disagree (a code point whose simple upper case is ASCII, as U+017F is "S"). An admin request
/// passes only when it comes from the local network, its Host is an IP literal, "localhost",
/// this machine's name or that name with ".local", and its Origin, when present, names the same
/// host and port as its Host. The last two keep a web page in the PC's browser from driving the
/// admin API through DNS rebinding or a cross-site request.
///
class AdminNetworkGuard {
 public:
  /// `machineName` is this computer's host name, compared ignoring case.
  explicit AdminNetworkGuard(std::string machineName) : machineName_(std::move(machineName)) {}

  /// This computer's host name as the system gives it.
  static std::string LocalMachineName();
  /// Whether a file the client's file server resolved, given relative to the client folder, is
  /// one of the bridge window's pages.
  static bool IsAdminPage(const std::filesystem::path& relativeFile);

  /// Whether a request that matched the admin surface may pass; false when it must be refused
  /// with a bare 403.
  bool Allows(const api::Request& request) const;

 private:
  bool HostAllowed(std::string_view host) const;

  std::string machineName_;
};

}  // namespace aislewing::host

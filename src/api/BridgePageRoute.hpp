#pragma once

#include <string_view>

#include "api/Result.hpp"
#include "api/RouteTable.hpp"

namespace aislewing::api {

/// GET "/bridge": sends a browser on the local network to the bridge window's page.
/// The tray's "open the bridge window" and OpenBridgeWindow open exactly this address; the admin
/// network guard answers 403 to other networks before the route is reached.
struct BridgePageRoute {
  BridgePageRoute() = delete;

  /// The bridge window's page among the web client's static files.
  static constexpr std::string_view Page = "/bridge.html";

  static void Map(RouteTable& routes);
  /// 302 to the page with no body; nothing of the request is read.
  static Result RedirectToBridgePage();
};

}  // namespace aislewing::api

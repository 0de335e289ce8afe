#include "api/BridgePageRoute.hpp"

#include <string>

namespace aislewing::api {

Result BridgePageRoute::RedirectToBridgePage() {
  return Result::Redirect(std::string(Page));
}

void BridgePageRoute::Map(RouteTable& routes) {
  const auto redirect = [](const BoundRequest&) { return RedirectToBridgePage(); };
  // The redirect leads to the bridge window, so it answers the local network only, like the
  // window's own page: the route belongs to the admin surface.
  routes.MapGet("/bridge", {}, redirect).Admin = true;
}

}  // namespace aislewing::api

#include "api/BridgePageRoute.hpp"

#include <string>

namespace aislewing::api {

Result BridgePageRoute::RedirectToBridgePage() { return Result::Redirect(std::string(Page)); }

void BridgePageRoute::Map(RouteTable& routes) {
  const auto redirect = [](const BoundRequest&) { return RedirectToBridgePage(); };
  routes.MapGet("/bridge", {}, redirect);
  routes.MapHead("/bridge", {}, redirect);
}

}  // namespace aislewing::api

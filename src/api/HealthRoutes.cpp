/*
 * Answers a health report and the join details from the core services. The two handlers share
 * ownership of the services, which therefore live as long as either handler.
 */
#include "api/HealthRoutes.hpp"

#include "hub/ProtocolInfo.hpp"

namespace aislewing::api {

hub::HealthResponse HealthRoutes::Health(const CoreServices& services) {
  return hub::HealthResponse{"ok", 1, hub::ProtocolInfo::BridgeVersion(),
                             services.Clients.SeatClientCount(), services.ClientRoot};
}

void HealthRoutes::Map(RouteTable& routes, RouteTable::Group& admin,
                       std::shared_ptr<const CoreServices> services) {
  routes.MapGet("/api/health", {},
                [services](const BoundRequest&) { return Result::Ok(Health(*services)); });
  admin.MapGet("/join", {}, [services](const BoundRequest&) {
    // An empty Join gives a default-made JoinInfo instead of a call that would throw.
    return Result::Ok(services->Join ? services->Join() : hub::JoinInfo{});
  });
}

}  // namespace aislewing::api

/*
 * Ties one address without parameters to the credits service, which is asked at request time, not
 * while mapping.
 */
#include "api/CreditsRoutes.hpp"

#include "api/BoundRequest.hpp"
#include "api/Result.hpp"

namespace aislewing::api {

void CreditsRoutes::Map(RouteTable& routes, const ife::CreditsService& credits) {
  routes.MapGet("/api/credits", {},
                [&credits](const BoundRequest&) { return Result::Ok(credits.Body()); });
}

}  // namespace aislewing::api

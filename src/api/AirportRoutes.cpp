/*
 * Answers an airport's layout by asking the service at each request; nothing is looked up while
 * the route is mapped.
 */
#include "api/AirportRoutes.hpp"

#include "api/BoundRequest.hpp"
#include "api/Parameter.hpp"
#include "api/Result.hpp"

namespace aislewing::api {

void MapAirportRoutes(RouteTable& routes, ife::AirportLayoutService& airports) {
  routes.MapGet("/api/airports/{icao}", {Parameter::RequiredText("icao")},
                [&airports](const BoundRequest& bound) {
                  const auto layout = airports.Layout(bound.Text("icao"));
                  // A missing layout ends as a bare 404, so the dereference is reached only when
                  // there is one.
                  return layout ? Result::Json(*layout) : Result::StatusOnly(404);
                });
}

}  // namespace aislewing::api

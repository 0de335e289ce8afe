/*
 * Maps the commands for one seat device onto the client hub and turns the hub's answers into
 * command results. Each handler holds its own shared pointer to the services record, so the record
 * lives as long as the routes do. The device is looked up by the hub itself, and its refusal
 * becomes the 404.
 */
#include "api/ClientRoutes.hpp"

#include <string>

#include "api/Commands.hpp"
#include "hub/AssignRequest.hpp"

namespace aislewing::api {

namespace {

Result Unknown() {
  return Commands::Refused(std::string(ClientRoutes::UnknownDevice), 404);
}

}  // namespace

void ClientRoutes::Map(RouteTable::Group& admin, std::shared_ptr<const CoreServices> services) {
  admin.MapPost(
      "/clients/{deviceId}/assign",
      {Parameter::RequiredText("deviceId"),
       Parameter::Body<hub::AssignRequest>("req", "AssignRequest")},
      [services](const BoundRequest& bound) {
        const auto& request = bound.Body<hub::AssignRequest>("req");
        switch (services->Clients.Assign(bound.Text("deviceId"), request)) {
          case hub::AssignResult::Done:
            return Commands::Done();
          case hub::AssignResult::SeatTaken:
            // The seat is named in the hub's normalized spelling, which can differ from what the
            // client sent; an absent seat is normalized as empty text.
            return Commands::Refused(
                "Seat " + hub::ClientHub::NormalizeSeat(request.Seat.value_or("")) + " is taken",
                409);
          // Leaves the switch for the return below it, so the handler has an answer on every path.
          case hub::AssignResult::UnknownDevice:
            break;
        }
        return Unknown();
      });
  // The word is both the last part of the address and the command given to the hub, so the two
  // cannot drift apart. The handlers capture a bare pointer, which stays valid after the loop
  // because it points to a string literal.
  for (const char* action : {"reload", "bench"}) {
    admin.MapPost(
        std::string("/clients/{deviceId}/") + action, {Parameter::RequiredText("deviceId")},
        [services, action](const BoundRequest& bound) {
          return services->Clients.Command(bound.Text("deviceId"), action) ? Commands::Done()
                                                                           : Unknown();
        });
  }
  admin.MapPost("/clients/{deviceId}/disconnect", {Parameter::RequiredText("deviceId")},
                [services](const BoundRequest& bound) {
                  return services->Clients.Disconnect(bound.Text("deviceId")) ? Commands::Done()
                                                                              : Unknown();
                });
}

}  // namespace aislewing::api

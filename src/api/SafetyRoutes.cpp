#include "api/SafetyRoutes.hpp"

#include <chrono>

#include "api/BoundRequest.hpp"
#include "api/Commands.hpp"

namespace aislewing::api {

void SafetyRoutes::Map(RouteTable::Group& admin, ife::SafetyVideoService& safety,
                       WaitingWork& waiting) {
  admin.MapPost("/safety/start", {}, [&safety](const BoundRequest&) {
    safety.StartVideo("started from the bridge window");
    return Commands::Done();
  });
  admin.MapPost("/safety/stop", {}, [&safety](const BoundRequest&) {
    safety.EndVideo("ended from the bridge window");
    return Commands::Done();
  });
  // Waits for a check already running, then checks every video again, off the handler threads;
  // a client that goes away cancels it.
  admin.MapPost("/safety/check", {}, [&safety, &waiting](const BoundRequest& bound) {
    return waiting.Run(bound.Request(), "Safety video check", [&safety](std::stop_token abort) {
      safety.Check(std::chrono::seconds(0), abort);
      return Commands::Done();
    });
  });
}

}  // namespace aislewing::api

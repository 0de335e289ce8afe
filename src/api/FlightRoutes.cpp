/*
 * Maps the flight and boot commands of the bridge window onto the flight and boot services. Most
 * handlers call the service and answer at once. The SimBrief import is instead handed to the
 * waiting work, which supplies the stop token that ends it early. Refusals are answered as 400
 * with a message.
 */
#include "api/FlightRoutes.hpp"

#include <string>

#include "api/Commands.hpp"
#include "common/Text.hpp"
#include "hub/PhaseRequest.hpp"

namespace aislewing::api {

std::optional<flight::FlightPhase> FlightRoutes::ParsePhase(std::string_view text) {
  const auto name = Text::Trim(text);
  // Walks the enumeration by number, so it relies on the phases running from 0 without gaps and on
  // Arrived being the last; a phase added after it would not be found. Names must match in exact
  // case once the outer spaces are trimmed.
  for (int value = 0; value <= static_cast<int>(flight::FlightPhase::Arrived); ++value) {
    const auto phase = static_cast<flight::FlightPhase>(value);
    if (flight::FlightPhaseName(phase) == name) return phase;
  }
  return std::nullopt;
}

void FlightRoutes::Map(RouteTable::Group& admin, std::shared_ptr<const CoreServices> services,
                       WaitingWork& waiting) {
  // The import waits on SimBrief's server: off the handler threads, cancelled when its client
  // goes away.
  admin.MapPost("/flight/simbrief", {}, [services, &waiting](const BoundRequest& bound) {
    // The inner function captures the services by value and nothing of the bound request, so it
    // does not depend on the handler's locals when it runs later.
    return waiting.Run(bound.Request(), "SimBrief import", [services](std::stop_token abort) {
      // The import returns its failure text; an empty result means it succeeded.
      const auto failure = services->Flight.ImportSimBrief(abort);
      return failure ? Commands::Refused(*failure) : Commands::Done();
    });
  });
  admin.MapPost("/flight/clear-plan", {}, [services](const BoundRequest&) {
    services->Flight.SetPlan(std::nullopt, std::string(flight::FlightService::NoPlanStatus));
    return Commands::Done();
  });
  admin.MapPost("/flight/phase", {Parameter::Body<hub::PhaseRequest>("req", "PhaseRequest")},
                [services](const BoundRequest& bound) {
                  const auto& request = bound.Body<hub::PhaseRequest>("req");
                  const std::string sent = request.Phase.value_or("");
                  // A missing phase and an unknown name are refused alike; the message repeats the
                  // text as sent, which is empty when it was missing.
                  const auto phase = request.Phase ? ParsePhase(sent) : std::nullopt;
                  if (!phase) return Commands::Refused(std::string(UnknownPhase) + sent);
                  services->Flight.ForcePhase(*phase);
                  // Answers the phase's own name, not the client's spelling with its spaces.
                  return Commands::Done(std::string(flight::FlightPhaseName(*phase)));
                });
  admin.MapPost("/flight/departure", {}, [services](const BoundRequest&) {
    // The service decides whether departure is possible now; false changes the answer to a
    // refusal.
    return services->Flight.DepartNow() ? Commands::Done()
                                        : Commands::Refused(std::string(DepartureRefused));
  });
  admin.MapPost("/flight/boarding", {}, [services](const BoundRequest&) {
    services->Flight.MarkBoarding();
    return Commands::Done();
  });
  admin.MapPost("/boot/skip", {}, [services](const BoundRequest&) {
    services->Boot.Skip();
    return Commands::Done();
  });
}

}  // namespace aislewing::api

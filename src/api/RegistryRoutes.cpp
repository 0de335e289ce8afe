/*
 * Ties HTTP routes to the package and resolution services, with little logic of its own. The
 * options, overrides and airline-choice routes go through the admin group, so their patterns are
 * relative to its prefix, while the network route is added to the table itself under its full
 * path. Handlers read their input from the bound request and turn what the service returns into a
 * Result.
 */
#include "api/RegistryRoutes.hpp"

#include "api/BoundRequest.hpp"
#include "api/Commands.hpp"
#include "api/Parameter.hpp"
#include "common/Text.hpp"
#include "hub/AirlineChoiceRequest.hpp"
#include "ife/RouteNetwork.hpp"
#include "registry/ResolutionOverrides.hpp"

namespace aislewing::api {

// Absent, empty and all-blank keys become none, so the service sees one form of "no key"; " AB "
// becomes "AB".
std::optional<std::string> RegistryRoutes::ChoiceKey(const std::optional<std::string>& key) {
  if (!key || Text::IsNullOrWhiteSpace(*key)) return std::nullopt;
  return std::string(Text::Trim(*key));
}

void RegistryRoutes::Map(RouteTable::Group& admin, ife::PackageService& packages,
                         ife::ResolutionService& resolution) {
  admin.MapGet("/registry/options", {},
               [&packages](const BoundRequest&) { return Result::Ok(packages.Options()); });
  admin.MapGet("/resolution/overrides", {},
               [&resolution](const BoundRequest&) { return Result::Ok(resolution.Overrides()); });
  admin.MapPost("/resolution/airline-choice",
                {Parameter::Body<hub::AirlineChoiceRequest>("req", "AirlineChoiceRequest")},
                [&resolution](const BoundRequest& bound) {
                  const auto& req = bound.Body<hub::AirlineChoiceRequest>("req");
                  // A missing code is passed on as "", leaving the decision to the service; a
                  // returned value is a refusal, an empty one means the choice was taken.
                  auto refusal =
                      resolution.ChooseAirline(req.Code.value_or(""), ChoiceKey(req.Key));
                  if (refusal) return Commands::Refused(std::move(*refusal));
                  return Commands::Done();
                });
  admin.MapPost("/resolution/overrides",
                {Parameter::Body<registry::ResolutionOverrides>("req", "ResolutionOverrides")},
                [&resolution](const BoundRequest& bound) {
                  resolution.SetOverrides(bound.Body<registry::ResolutionOverrides>("req"));
                  return Commands::Done();
                });
}

void RegistryRoutes::MapNetwork(RouteTable& routes, ife::PackageService& packages,
                                ife::ResolutionService& resolution) {
  routes.MapGet("/api/network", {}, [&packages, &resolution](const BoundRequest&) {
    const auto current = resolution.Current();
    const auto catalog = packages.Catalog();
    const auto airports = packages.Airports();
    // Build takes the airports as a bare pointer, so `airports` has to live until it returns. An
    // empty result becomes the 404.
    auto network = ife::RouteNetwork::Build(*current, catalog->Registries, airports.get());
    if (!network) return Result::NotFound();
    return Result::Ok(*network);
  });
}

}  // namespace aislewing::api

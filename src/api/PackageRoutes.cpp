#include "api/PackageRoutes.hpp"

#include "api/BoundRequest.hpp"
#include "api/Commands.hpp"

namespace aislewing::api {

std::string PackageRoutes::ReloadMessage(const ife::RegistrySummary& summary) {
  return std::to_string(summary.Loaded) + " of " + std::to_string(summary.Packages) +
         " packages loaded, " + std::to_string(summary.Errors) + " errors, " +
         std::to_string(summary.Warnings) + " warnings";
}

void PackageRoutes::Map(RouteTable::Group& admin, ife::PackageService& packages) {
  admin.MapGet("/packages", {},
               [&packages](const BoundRequest&) { return Result::Ok(packages.Report()); });
  admin.MapPost("/packages/reload", {}, [&packages](const BoundRequest&) {
    packages.Load();
    return Commands::Done(ReloadMessage(packages.Summary()));
  });
}

}  // namespace aislewing::api

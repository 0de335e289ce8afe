#include "api/PackageRoutes.hpp"

#include "api/BoundRequest.hpp"
#include "api/Commands.hpp"
#include "ife/PackageRemoveRequest.hpp"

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

void PackageRoutes::MapInstaller(RouteTable::Group& admin, ife::PackageInstaller& installer) {
  auto& install = admin.MapPost("/packages/install", {}, [&installer](const BoundRequest& bound) {
    const auto& request = bound.Request();
    if (!IsLoopbackRequest(request)) return Commands::Refused(std::string(LocalOnlyMessage), 403);
    if (request.BodyRefusedStatus) {
      // The server stopped reading past the limit: the installer's own size refusal.
      return Result::Json(ife::PackageInstaller::TooLarge(), 400);
    }
    const auto result = installer.Install(request.Body, bound.Abort());
    return Result::Json(result, result.Ok || !result.Skipped.empty() ? 200 : 400);
  });
  install.MaxBodyBytes = MaxInstallBodyBytes;
  install.BodyLimitCheck = IsLoopbackRequest;
  install.AnswersRefusedBody = true;

  admin.MapPost("/packages/remove",
                {Parameter::Body<ife::PackageRemoveRequest>("req", "PackageRemoveRequest")},
                [&installer](const BoundRequest& bound) {
                  if (!IsLoopbackRequest(bound.Request())) {
                    return Commands::Refused(std::string(LocalOnlyMessage), 403);
                  }
                  const auto& req = bound.Body<ife::PackageRemoveRequest>("req");
                  return Commands::Answer(installer.Remove(req.Path, bound.Abort()));
                });
}

}  // namespace aislewing::api

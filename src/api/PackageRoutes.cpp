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

void PackageRoutes::Map(RouteTable::Group& admin, ife::PackageService& packages,
                        WaitingWork& waiting) {
  admin.MapGet("/packages", {},
               [&packages](const BoundRequest&) { return Result::Ok(packages.Report()); });
  // A reload waits for an install's moves and reload, which hold the service's load lock.
  admin.MapPost("/packages/reload", {}, [&packages, &waiting](const BoundRequest& bound) {
    return waiting.Run(bound.Request(), "Package reload", [&packages](std::stop_token) {
      packages.Load();
      return Commands::Done(ReloadMessage(packages.Summary()));
    });
  });
}

void PackageRoutes::MapInstaller(RouteTable::Group& admin, ife::PackageInstaller& installer,
                                 WaitingWork& waiting) {
  // Installs and removals take turns on the installer's one slot, so each waits off the handler
  // threads; a client that goes away gives up its turn.
  auto& install =
      admin.MapPost("/packages/install", {}, [&installer, &waiting](BoundRequest& bound) {
        const auto& request = bound.Request();
        if (!IsLoopbackRequest(request)) {
          return Commands::Refused(std::string(LocalOnlyMessage), 403);
        }
        if (request.BodyRefusedStatus) {
          // The server refused the body as larger than the installer accepts (on its declared
          // length, or as it came): the installer's own size refusal.
          return Result::Json(ife::PackageInstaller::TooLarge(), 400);
        }
        // The upload goes to the installer whole, moved: a 50 MB package is held once.
        return waiting.Run(request, "Package install",
                           [&installer, upload = bound.TakeBody()](std::stop_token abort) {
                             const auto result = installer.Install(upload, abort);
                             return Result::Json(result,
                                                 result.Ok || !result.Skipped.empty() ? 200 : 400);
                           });
      });
  install.MaxBodyBytes = MaxInstallBodyBytes;
  install.BodyLimitCheck = IsLoopbackRequest;
  install.AnswersRefusedBody = true;

  admin.MapPost("/packages/remove",
                {Parameter::Body<ife::PackageRemoveRequest>("req", "PackageRemoveRequest")},
                [&installer, &waiting](const BoundRequest& bound) {
                  if (!IsLoopbackRequest(bound.Request())) {
                    return Commands::Refused(std::string(LocalOnlyMessage), 403);
                  }
                  const auto& req = bound.Body<ife::PackageRemoveRequest>("req");
                  return waiting.Run(bound.Request(), "Package removal",
                                     [&installer, path = req.Path](std::stop_token abort) {
                                       return Commands::Answer(installer.Remove(path, abort));
                                     });
                });
}

}  // namespace aislewing::api

#include "api/UpdateRoutes.hpp"

#include "api/BoundRequest.hpp"
#include "api/Result.hpp"

namespace aislewing::api {

void UpdateRoutes::Map(RouteTable::Group& admin, std::shared_ptr<IUpdateApi> updates,
                       WaitingWork& waiting) {
  admin.MapGet("/update", {},
               [updates](const BoundRequest&) { return Result::Ok(updates->Body()); });
  admin.MapPost("/update/check", {}, [updates, &waiting](const BoundRequest& bound) {
    // The check waits on the update server for as long as it takes: off the handler threads,
    // and cancelled when its client goes away.
    return waiting.Run(bound.Request(), "Update check", [updates](std::stop_token abort) {
      // What the check finds is stored in the service and shows in the body.
      updates->Check(abort);
      return Result::Ok(updates->Body());
    });
  });
  admin.MapPost("/update/install", {}, [updates](const BoundRequest&) {
    updates->StartInstall();
    return Result::Ok(updates->Body());
  });
  admin.MapPost("/update/dismiss", {}, [updates](const BoundRequest&) {
    updates->Dismiss();
    return Result::Ok(updates->Body());
  });
}

}  // namespace aislewing::api

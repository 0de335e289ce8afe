#include "api/UpdateRoutes.hpp"

#include "api/BoundRequest.hpp"
#include "api/Result.hpp"

namespace aislewing::api {

void UpdateRoutes::Map(RouteTable::Group& admin, std::shared_ptr<IUpdateApi> updates) {
  admin.MapGet("/update", {},
               [updates](const BoundRequest&) { return Result::Ok(updates->Body()); });
  admin.MapPost("/update/check", {}, [updates](const BoundRequest& bound) {
    // What the check finds is stored in the service and shows in the body.
    updates->Check(bound.Abort());
    return Result::Ok(updates->Body());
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

#pragma once

#include "api/PhotoCreditSeam.hpp"
#include "api/RouteTable.hpp"
#include "api/WaitingWork.hpp"
#include "pois/PoiService.hpp"

namespace aislewing::api {

/// GET "/api/pois/corridor" (the corridor body in `lang`, "en" when absent) and GET
/// "/api/pois/{id}" (the place's detail with its description and photo credit, or 404 at once
/// for a place outside the corridor). The detail is a shared run of `waiting` that holds no
/// thread while it waits for its description or its photo. The services must outlive the route
/// table.
void MapPoiRoutes(RouteTable& routes, pois::PoiService& pois, PhotoCreditSeam photos,
                  WaitingWork& waiting);

}  // namespace aislewing::api

#pragma once

#include "api/RouteTable.hpp"
#include "api/WaitingWork.hpp"
#include "pois/PhotoService.hpp"

namespace aislewing::api {

/// GET "/api/photos/{id}": the POI's cached photo ("image/jpeg", the whole file, Last-Modified =
/// its download, cacheable for a day) after a wait of up to 3 s for it to be settled, none when
/// `size` is exactly "small"; 404 with "no-store" otherwise. The wait is a pending answer of
/// `waiting` (on the photo service's clock), holding no thread. Both must outlive the table.
void MapPhotoRoutes(RouteTable& routes, pois::PhotoService& photos, WaitingWork& waiting);

}  // namespace aislewing::api

#pragma once

#include "api/RouteTable.hpp"
#include "pois/PhotoService.hpp"

namespace aislewing::api {

/// GET "/api/photos/{id}": the POI's cached photo ("image/jpeg", the whole file, Last-Modified =
/// its download, cacheable for a day) after a wait of up to 3 s for it to be settled, none when
/// `size` is exactly "small"; 404 with "no-store" otherwise. The service must outlive the table.
void MapPhotoRoutes(RouteTable& routes, pois::PhotoService& photos);

}  // namespace aislewing::api

#include "api/BrandingRoutes.hpp"

#include <optional>
#include <string>
#include <utility>

#include "api/BoundRequest.hpp"
#include "api/Parameter.hpp"
#include "api/PhotoAnswer.hpp"
#include "api/Result.hpp"

namespace aislewing::api {

void MapBrandingRoutes(RouteTable& routes, LogoFileLookup logoFile) {
  routes.MapGet("/api/branding/logos/{slot}", {Parameter::RequiredText("slot")},
                [logoFile = std::move(logoFile)](const BoundRequest& bound) {
                  auto logo = logoFile(bound.Text("slot"));
                  // Only a raster type recorded at the fetch is ever sent as an image.
                  if (!logo.Found || !logo.Path || !logo.ContentType ||
                      !ife::BrandingAssetService::IsRasterType(*logo.ContentType)) {
                    return PhotoAnswer::Missing();
                  }
                  auto answer =
                      PhotoAnswer::FromFile(*logo.Path, "public, max-age=86400", *logo.ContentType);
                  return answer ? std::move(*answer) : PhotoAnswer::Missing();
                });
}

}  // namespace aislewing::api

#include "api/BrandingRoutes.hpp"

#include <optional>
#include <string>
#include <utility>

#include "api/BoundRequest.hpp"
#include "api/Parameter.hpp"
#include "api/PhotoAnswer.hpp"
#include "api/Result.hpp"

namespace aislewing::api {

namespace {

/// A logo miss is 404 "no-store" like every image miss, and like every answer of this route it
/// forbids content sniffing: a browser never reads a logo address as anything but what it says.
Result LogoMissing() {
  Result result = PhotoAnswer::Missing();
  result.Headers.Set("X-Content-Type-Options", "nosniff");
  return result;
}

}  // namespace

void MapBrandingRoutes(RouteTable& routes, LogoFileLookup logoFile) {
  routes.MapGet("/api/branding/logos/{slot}", {Parameter::RequiredText("slot")},
                [logoFile = std::move(logoFile)](const BoundRequest& bound) {
                  auto logo = logoFile(bound.Text("slot"));
                  // Only a raster type recorded at the fetch is ever sent as an image.
                  if (!logo.Found || !logo.Path || !logo.ContentType ||
                      !ife::BrandingAssetService::IsRasterType(*logo.ContentType)) {
                    return LogoMissing();
                  }
                  auto answer =
                      PhotoAnswer::FromFile(*logo.Path, "public, max-age=86400", *logo.ContentType);
                  return answer ? std::move(*answer) : LogoMissing();
                });
}

}  // namespace aislewing::api

#pragma once

#include <functional>
#include <string_view>

#include "api/RouteTable.hpp"
#include "ife/BrandingAssetService.hpp"

namespace aislewing::api {

/// BrandingAssetService::LogoFile: the cached image of a slot of the current branding.
using LogoFileLookup =
    std::function<ife::BrandingAssetService::LogoFileAnswer(std::string_view slot)>;

/// GET "/api/branding/logos/{slot}": the slot's cached logo with its stored type, cacheable for
/// a day; 404 with "no-store" for a slot without one. The query ("f", "c") is not read.
void MapBrandingRoutes(RouteTable& routes, LogoFileLookup logoFile);

}  // namespace aislewing::api

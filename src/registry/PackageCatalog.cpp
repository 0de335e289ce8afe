#include "registry/PackageCatalog.hpp"

#include "registry/detail/CatalogLoader.hpp"

namespace aislewing::registry {

std::shared_ptr<const PackageCatalog> PackageCatalog::Load(
    const std::vector<PackageRoot>& roots, const std::optional<std::filesystem::path>& overridesDir,
    std::string_view bridgeVersion, const CatalogLoadOptions& options) {
  auto catalog = std::make_shared<PackageCatalog>();
  catalog->BridgeVersion = std::string(bridgeVersion);
  const Clock& clock = options.Clock != nullptr ? *options.Clock : SystemClock::Instance();
  catalog->LoadedAt = clock.UtcNow();
  detail::CatalogLoader(*catalog, options).Run(roots, overridesDir);
  return catalog;
}

}  // namespace aislewing::registry

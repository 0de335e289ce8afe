/*
 * Hands the registries to a check object made for this one call and returns its issues.
 */
#include "registry/CrossReferences.hpp"

#include "registry/detail/CrossReferenceCheck.hpp"

namespace aislewing::registry {

std::vector<CatalogIssue> CrossReferences::Check(const Registries& registries) {
  return detail::CrossReferenceCheck(registries).Run();
}

}  // namespace aislewing::registry

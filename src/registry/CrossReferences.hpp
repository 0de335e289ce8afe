#pragma once

#include <vector>

#include "registry/CatalogIssue.hpp"
#include "registry/Registries.hpp"

namespace aislewing::registry {

/// The lint run over a loaded catalog's registries: missing generic entries, references between
/// registries that lead nowhere, and the value rules of every kind of entry.
///
/// Threading: stateless; reads registries that no longer change, so it needs no lock.
struct CrossReferences {
  CrossReferences() = delete;

  /// Every problem found, in the order found; a new list the caller may extend. Changes nothing
  /// and never fails: the same registries always give the same list.
  static std::vector<CatalogIssue> Check(const Registries& registries);
};

}  // namespace aislewing::registry

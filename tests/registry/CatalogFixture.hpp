/*
 * Gives each test its own package folder, loads that folder as a catalog and flattens the result
 * into strings that compare as whole lists. Packages must be written with Add before Load runs,
 * because the catalog is built from what is on disk at that moment.
 */
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "registry/PackageCatalog.hpp"
#include "registry/RegistryJson.hpp"
#include "support/PackageWriter.hpp"
#include "support/TempDir.hpp"

namespace aislewing::registry::test {

using aislewing::test::PackageWriter;
using Lines = std::vector<std::string>;

/// A temporary folder of package roots and the catalog loaded from them.
class CatalogFixture : public ::testing::Test {
 protected:
  std::filesystem::path Dir(const std::string& name) const { return temp_.Path() / name; }

  /// Writes `package` as folder `name` under the root "packages".
  std::filesystem::path Add(const PackageWriter& package, const std::string& name) const {
    return package.WriteFolder(Dir("packages") / name);
  }

  // With no roots given, the folder that Add fills becomes the single root, labelled shipped; a
  // test that writes elsewhere through Dir must pass its own roots.
  std::shared_ptr<const PackageCatalog> Load(
      std::vector<PackageRoot> roots = {},
      std::optional<std::filesystem::path> overrides = std::nullopt,
      std::string bridgeVersion = "1.0.0", const CatalogLoadOptions& options = {}) const {
    if (roots.empty()) roots.push_back({Dir("packages").string(), "shipped"});
    return PackageCatalog::Load(roots, overrides, bridgeVersion, options);
  }

  static Lines IssueLines(const PackageCatalog& catalog) {
    Lines lines;
    for (const auto& issue : catalog.Issues) lines.push_back(issue.ToString());
    return lines;
  }

  // The reference points into the catalog, so the catalog must outlive it. An unknown id throws,
  // which fails the test with the id in the message.
  static const PackageInfo& Info(const PackageCatalog& catalog, const std::string& id) {
    for (const auto& info : catalog.Packages) {
      if (info.Id == id) return info;
    }
    throw std::runtime_error("no package " + id);
  }

  static Lines Ids(const PackageCatalog& catalog) {
    Lines ids;
    for (const auto& info : catalog.Packages) ids.push_back(info.Id + ":" + info.Status);
    return ids;
  }

  aislewing::test::TempDir temp_;
};

}  // namespace aislewing::registry::test

#pragma once

#include <string>
#include <vector>

#include "common/WireRecord.hpp"

namespace aislewing::ife {

/// One package an install wrote.
struct InstalledPackage {
  std::string Id;
  /// The manifest's name, or the text the install named the package by when it has none.
  std::string Name;
  std::string Version;
  /// "installed", "updated" or "reinstalled".
  std::string Action;
};
AISLEWING_WIRE_RECORD(InstalledPackage, Id, Name, Version, Action)

/// One package or zip folder an install left out.
struct SkippedPackage {
  /// The zip folder or package, as the install names it.
  std::string What;
  /// Why, a phrase starting in lower case.
  std::string Reason;
};
AISLEWING_WIRE_RECORD(SkippedPackage, What, Reason)

/// The outcome of one package install.
struct PackageInstallResult {
  /// At least one package was installed.
  bool Ok = false;
  std::string Message;
  /// In the order of writing.
  std::vector<InstalledPackage> Installed;
  std::vector<SkippedPackage> Skipped;
};
AISLEWING_WIRE_RECORD(PackageInstallResult, Ok, Message, Installed, Skipped)

}  // namespace aislewing::ife

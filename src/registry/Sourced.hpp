#pragma once

#include <cstdint>
#include <ostream>
#include <string>

namespace aislewing::registry {

/// A registered entry with its origin: the package that defined it and that package's layer.
/// A higher `Priority` is a higher layer and wins.
template <typename T>
struct Sourced {
  T Entry{};
  /// Id of the defining package ("local-overrides" for the local override files).
  std::string Package;
  std::string PackageType;
  std::int32_t Priority = 0;
  /// The registry file as the manifest lists it (a local override file: its file name).
  std::string File;

  friend bool operator==(const Sourced&, const Sourced&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Sourced& value) {
    return os << "Sourced { Entry = " << value.Entry << ", Package = " << value.Package
              << ", PackageType = " << value.PackageType << ", Priority = " << value.Priority
              << ", File = " << value.File << " }";
  }
};

}  // namespace aislewing::registry

#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

namespace aislewing::registry {

/// A package version: major.minor.patch with an optional pre-release after the first dash.
/// The default is 0.0.0.
struct PackageVersion {
  std::int32_t Major = 0;
  std::int32_t Minor = 0;
  std::int32_t Patch = 0;
  std::optional<std::string> PreRelease;

  /// The version of a text ("1", "1.2", " 1.2.3-beta.1 "); none when it isn't one.
  static std::optional<PackageVersion> TryParse(std::optional<std::string_view> text);

  /// Numbers first; then a release above any pre-release; pre-releases by ordinal order.
  int CompareTo(const PackageVersion& other) const;
  /// "1.4.0" or "2.0.0-beta.1".
  std::string ToString() const;

  friend bool operator==(const PackageVersion&, const PackageVersion&) = default;
  friend std::ostream& operator<<(std::ostream& os, const PackageVersion& value);
};

}  // namespace aislewing::registry

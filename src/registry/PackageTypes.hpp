#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace aislewing::registry {

/// The rules attached to package types. Types are plain texts compared exactly.
struct PackageTypes {
  PackageTypes() = delete;

  /// The distance between two layers.
  static constexpr std::int32_t LayerStep = 100000;
  /// The types a manifest may declare, in this order.
  static constexpr std::array<std::string_view, 5> Known{"core", "system", "airline", "section",
                                                         "data"};

  static bool IsKnown(std::string_view type);
  /// core 0, data 100000, system and section 200000, airline 300000, local 400000, else -100000.
  static std::int32_t Layer(std::string_view type);
  /// Only core and data packages may provide reference data (and have their entries restricted).
  static bool CanProvideReferenceData(std::string_view type);
  /// Whether a package of `type` may feed the registry `registry`.
  static bool CanContribute(std::string_view type, std::string_view registry);
  static bool IsAirlineOrLocal(std::string_view type);
};

/// A package id: a lower-case ASCII letter or digit, then lower-case letters, digits, dots and
/// dashes, nothing else.
bool IsPackageId(std::string_view id);

}  // namespace aislewing::registry

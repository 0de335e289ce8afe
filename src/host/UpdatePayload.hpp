#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "common/DateTimeOffset.hpp"
#include "common/WireRecord.hpp"

namespace aislewing::host {

/// A bridge version, major.minor.build; versions order component by component as numbers.
struct UpdateVersion {
  std::int32_t Major = 0;
  std::int32_t Minor = 0;
  std::int32_t Build = 0;
  friend auto operator<=>(const UpdateVersion&, const UpdateVersion&) = default;
  /// "major.minor.build".
  [[nodiscard]] std::string ToString() const;
};
std::ostream& operator<<(std::ostream& os, const UpdateVersion& version);

/// The offer a signed update file carries; only ever read, never written by the bridge.
struct UpdatePayload {
  /// Format version; must be 1.
  std::int32_t V = 0;
  /// Id of the key that signed the token.
  std::optional<std::string> Kid;
  std::optional<std::string> Product;
  std::optional<std::string> Channel;
  std::optional<std::string> Version;
  /// Address of the installer download.
  std::optional<std::string> Url;
  /// Installer length in bytes.
  std::int64_t Size = 0;
  /// SHA-256 of the installer in hexadecimal.
  std::optional<std::string> Sha256;
  DateTimeOffset Published;
  std::optional<std::vector<std::optional<std::string>>> Notes;

  /// The offered version; none when `Version` is not major.minor.build.
  [[nodiscard]] std::optional<UpdateVersion> Parsed() const { return ParseVersion(Version); }

  /// Three non-negative 32-bit decimal numbers separated by '.', each with optional white space
  /// around it and a leading sign; anything else is none.
  static std::optional<UpdateVersion> ParseVersion(std::optional<std::string_view> text);
};
AISLEWING_WIRE_RECORD(UpdatePayload, V, Kid, Product, Channel, Version, Url, Size, Sha256,
                      Published, Notes)

}  // namespace aislewing::host

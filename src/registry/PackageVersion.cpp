/*
 * Reads, orders and prints package versions. TryParse cuts off the pre-release at the first dash,
 * splits the rest at its dots and accepts one to three plain numbers. CompareTo defines the order,
 * and ToString writes the full three-number form, so "1.2" comes back as "1.2.0".
 */
#include "registry/PackageVersion.hpp"

#include <charconv>
#include <ostream>
#include <vector>

#include "common/Text.hpp"

namespace aislewing::registry {

namespace {

std::optional<std::int32_t> ParseNumber(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  // The digit test is needed because from_chars alone would accept "-1". A number above 2147483647
  // is refused by the error check below.
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::int32_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<PackageVersion> PackageVersion::TryParse(std::optional<std::string_view> text) {
  if (!text || Text::IsNullOrWhiteSpace(*text)) return std::nullopt;
  std::string_view rest = Text::Trim(*text);
  PackageVersion version;
  // The dash is handled before the dots because a pre-release may hold both: "1.2.3-beta-x.1"
  // gives "beta-x.1". A dash with nothing after it makes the text invalid.
  if (const auto dash = rest.find('-'); dash != std::string_view::npos) {
    if (dash + 1 == rest.size()) return std::nullopt;
    version.PreRelease = std::string(rest.substr(dash + 1));
    rest = rest.substr(0, dash);
  }
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const auto dot = rest.find('.', start);
    // Empty parts are kept, so "1..2" and "1." fail in ParseNumber instead of passing as shorter
    // versions.
    parts.push_back(rest.substr(start, dot == std::string_view::npos ? rest.npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.empty() || parts.size() > 3) return std::nullopt;
  std::int32_t* targets[] = {&version.Major, &version.Minor, &version.Patch};
  // Parts not given keep their default of 0.
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const auto number = ParseNumber(parts[i]);
    if (!number) return std::nullopt;
    *targets[i] = *number;
  }
  return version;
}

int PackageVersion::CompareTo(const PackageVersion& other) const {
  if (Major != other.Major) return Major < other.Major ? -1 : 1;
  if (Minor != other.Minor) return Minor < other.Minor ? -1 : 1;
  if (Patch != other.Patch) return Patch < other.Patch ? -1 : 1;
  if (PreRelease == other.PreRelease) return 0;
  if (!PreRelease) return 1;
  if (!other.PreRelease) return -1;
  // Pre-releases compare as text, not by number: "beta.10" comes before "beta.2" because '1' is
  // below '2'.
  const int order = Text::CompareOrdinal(*PreRelease, *other.PreRelease);
  return order < 0 ? -1 : (order > 0 ? 1 : 0);
}

std::string PackageVersion::ToString() const {
  std::string text =
      std::to_string(Major) + "." + std::to_string(Minor) + "." + std::to_string(Patch);
  if (PreRelease) text += "-" + *PreRelease;
  return text;
}

std::ostream& operator<<(std::ostream& os, const PackageVersion& value) {
  return os << value.ToString();
}

}  // namespace aislewing::registry

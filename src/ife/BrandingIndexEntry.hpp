#pragma once

#include <optional>
#include <ostream>
#include <string>

#include "common/DateTimeOffset.hpp"
#include "common/WireRecord.hpp"
#include "ife/BrandingFileRecord.hpp"

namespace aislewing::ife {

/// What the branding cache knows of one logo file: its record when it is used, else why not, and
/// when that was decided (UTC).
struct BrandingIndexEntry {
  std::optional<BrandingFileRecord> Record;
  std::optional<std::string> Refused;
  DateTimeOffset Checked;
};
// The index file keeps the member names as they are (the general defaults, not the wire's).
AISLEWING_JSON_FIELDS_KEEP_NAMES(BrandingIndexEntry, Record, Refused, Checked)
inline bool operator==(const BrandingIndexEntry& a, const BrandingIndexEntry& b) {
  return ::aislewing::detail::WireEquals(a, b);
}
inline std::ostream& operator<<(std::ostream& os, const BrandingIndexEntry& value) {
  return ::aislewing::detail::WirePrint(os, "BrandingIndexEntry", value);
}

}  // namespace aislewing::ife

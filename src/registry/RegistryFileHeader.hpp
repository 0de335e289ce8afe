#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include "common/JsonBind.hpp"
#include "common/RecordPrint.hpp"

namespace aislewing::registry {

/// The envelope of a registry file around its "entries": the file format's version (only 1 is
/// read), the data's own version label (free text) and the registry the entries feed.
struct RegistryFileHeader {
  std::int32_t SchemaVersion = 0;
  std::optional<std::string> DataVersion;
  std::optional<std::string> Registry;

  friend bool operator==(const RegistryFileHeader&, const RegistryFileHeader&) = default;
  friend std::ostream& operator<<(std::ostream& os, const RegistryFileHeader& value) {
    os << "RegistryFileHeader { SchemaVersion = " << value.SchemaVersion << ", DataVersion = ";
    PrintField(os, value.DataVersion);
    os << ", Registry = ";
    PrintField(os, value.Registry);
    return os << " }";
  }
};
AISLEWING_JSON_FIELDS(RegistryFileHeader, SchemaVersion, DataVersion, Registry)

}  // namespace aislewing::registry

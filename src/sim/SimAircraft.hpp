#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>

#include "common/JsonBind.hpp"

namespace aislewing::sim {

/// The aircraft loaded in the simulator, as a source reports it.
struct SimAircraft {
  std::string Title;
  /// Often an ICAO type code, or a key that contains one.
  std::string AtcModel;
  /// Registration.
  std::string AtcId;
  std::string Livery;
  std::int32_t Engines = 0;
  /// The aircraft's file path on the simulator PC when known; never written to any JSON form.
  std::optional<std::string> Path;

  friend bool operator==(const SimAircraft&, const SimAircraft&) = default;
  friend std::ostream& operator<<(std::ostream& os, const SimAircraft& value);
};
AISLEWING_JSON_FIELDS(SimAircraft, Title, AtcModel, AtcId, Livery, Engines, (Path, JsonNever))

}  // namespace aislewing::sim

#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/WireRecord.hpp"
#include "pois/CorridorPoi.hpp"

namespace aislewing::pois {

/// The corridor of places along the route in one language (GET /api/pois/corridor).
struct CorridorBody {
  /// The same counter as the seats' points-of-interest state.
  std::int32_t Version = 0;
  double WidthKm = 0;
  /// The name key the body was built for.
  std::string Language;
  std::vector<CorridorPoi> Pois;
  /// Source lines; empty until a corridor is built.
  std::vector<std::string> Attribution;
};
AISLEWING_WIRE_RECORD(CorridorBody, Version, WidthKm, Language, Pois, Attribution)

}  // namespace aislewing::pois

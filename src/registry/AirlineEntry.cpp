/*
 * Derives an airline's standing and its display text from the optional members of its entry.
 */
#include "registry/AirlineEntry.hpp"

#include "common/Text.hpp"

namespace aislewing::registry {

bool AirlineEntry::IsAlternate() const {
  // A blank Ceased text counts as not ceased.
  return Custom || (Ceased && !Text::IsNullOrWhiteSpace(*Ceased));
}

std::string AirlineEntry::DisplayName() const {
  if (Name && !Name->empty()) return *Name;
  if (Icao == "*") return "Generic";
  return Icao;
}

}  // namespace aislewing::registry

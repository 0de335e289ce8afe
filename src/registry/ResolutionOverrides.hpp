#pragma once

#include <optional>
#include <ostream>
#include <string>

#include "common/JsonBind.hpp"
#include "common/RecordPrint.hpp"

namespace aislewing::registry {

/// The choices made by hand in the bridge window for the current flight. Read from request bodies
/// with names in any case; a member of another name (`isEmpty` included) is skipped.
struct ResolutionOverrides {
  /// Any code or airline key that the airline lookup accepts.
  std::optional<std::string> AirlineIcao;
  /// Forces the "seatback" mode.
  std::optional<std::string> IfeSystemId;
  std::optional<std::string> GuiId;

  /// True when nothing was picked by hand; an empty text counts as picked. Never written.
  bool IsEmpty() const { return !AirlineIcao && !IfeSystemId && !GuiId; }

  friend bool operator==(const ResolutionOverrides&, const ResolutionOverrides&) = default;
  friend std::ostream& operator<<(std::ostream& os, const ResolutionOverrides& value) {
    os << "ResolutionOverrides { AirlineIcao = ";
    PrintField(os, value.AirlineIcao);
    os << ", IfeSystemId = ";
    PrintField(os, value.IfeSystemId);
    os << ", GuiId = ";
    PrintField(os, value.GuiId);
    os << ", IsEmpty = ";
    PrintField(os, value.IsEmpty());
    return os << " }";
  }
};
AISLEWING_JSON_FIELDS(ResolutionOverrides, AirlineIcao, IfeSystemId, GuiId)

}  // namespace aislewing::registry

#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/WireRecord.hpp"
#include "destination/GuideEntryBody.hpp"

namespace aislewing::destination {

/// One group of a guide part's places; never without entries.
struct GuideGroupBody {
  std::string Id;
  /// The travel wiki's sub-heading of an "h:" group; null for the fixed words.
  std::optional<std::string> Label;
  std::vector<GuideEntryBody> Entries;
};
AISLEWING_WIRE_RECORD(GuideGroupBody, Id, Label, Entries)

}  // namespace aislewing::destination

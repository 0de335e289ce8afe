#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/WireRecord.hpp"
#include "destination/GuideItem.hpp"

namespace aislewing::destination {

/// A list of places under one heading ("sights", "tours", a price band, "h:" + a heading, ...).
struct GuideGroup {
  std::string Id;
  std::optional<std::string> Label;
  std::vector<GuideItem> Items;
};
AISLEWING_WIRE_RECORD(GuideGroup, Id, Label, Items)

}  // namespace aislewing::destination

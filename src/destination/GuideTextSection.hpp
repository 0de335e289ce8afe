#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/WireRecord.hpp"
#include "destination/GuideBlock.hpp"

namespace aislewing::destination {

/// One titled part of a guide text.
struct GuideTextSection {
  std::optional<std::string> Heading;
  std::vector<GuideBlock> Blocks;
};
AISLEWING_WIRE_RECORD(GuideTextSection, Heading, Blocks)

}  // namespace aislewing::destination

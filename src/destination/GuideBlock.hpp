#pragma once

#include <string>

#include "common/WireRecord.hpp"

namespace aislewing::destination {

/// One block of guide text: a paragraph ("p") or a list item ("li"); `Text` is cleaned plain text
/// and never empty.
struct GuideBlock {
  std::string Kind;
  std::string Text;
};
AISLEWING_WIRE_RECORD(GuideBlock, Kind, Text)

}  // namespace aislewing::destination

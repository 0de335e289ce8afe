#pragma once

#include <string>

#include "common/OrderedMap.hpp"
#include "common/WireRecord.hpp"

namespace aislewing::destination {

/// A knowledge-base item's labels and article titles.
struct ItemLinks {
  /// Label by language.
  OrderedMap<std::string, std::string> Labels;
  /// Article title by site key: the travel wiki under "voy", encyclopedia wikis by language.
  OrderedMap<std::string, std::string> Titles;
};
AISLEWING_WIRE_RECORD(ItemLinks, Labels, Titles)

}  // namespace aislewing::destination

#pragma once

#include <string>
#include <vector>

#include "common/WireRecord.hpp"
#include "ife/CreditItem.hpp"

namespace aislewing::ife {

/// One group of credit lines: "flight", "map", "places", "packages" or "software".
struct CreditGroup {
  std::string Id;
  std::string Title;
  std::vector<CreditItem> Items;
};
AISLEWING_WIRE_RECORD(CreditGroup, Id, Title, Items)

}  // namespace aislewing::ife

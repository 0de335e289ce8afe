#pragma once

#include <string>
#include <vector>

#include "common/WireRecord.hpp"
#include "ife/CreditGroup.hpp"

namespace aislewing::ife {

/// The credits page: the fixed notice and the groups of credit lines.
struct CreditsBody {
  std::vector<std::string> Notice;
  std::vector<CreditGroup> Groups;
};
AISLEWING_WIRE_RECORD(CreditsBody, Notice, Groups)

}  // namespace aislewing::ife

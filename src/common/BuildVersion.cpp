/*
 * Hands out the AISLEWING_VERSION text as a view.
 */
#include "common/BuildVersion.hpp"

namespace aislewing {

std::string_view BuildVersion() { return AISLEWING_VERSION; }

}  // namespace aislewing

#pragma once

#include <string>

#include "registry/Resolution.hpp"

namespace aislewing::contract {

/// The resolution report as compact JSON with the strict escaping: the same form the "snapshot"
/// and "admin-state" messages carry, and the text the resolution service compares to tell a
/// changed resolution. The same report always gives the same text.
std::string ResolutionText(const registry::Resolution& resolution);

}  // namespace aislewing::contract

#pragma once

#include <string_view>

namespace aislewing {

/// The bridge's version text, "major.minor.build", from the project version of the build.
std::string_view BuildVersion();

}  // namespace aislewing

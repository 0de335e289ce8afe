#pragma once

#include "common/Shared.hpp"

namespace aislewing::contract {

// Wire records name their shared parts as contract::Shared; the type itself lives in common/ so
// that the content services' own records can share parts the same way.
using ::aislewing::MakeShared;
using ::aislewing::Shared;

}  // namespace aislewing::contract

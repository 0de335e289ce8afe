#pragma once

#include "common/Log.hpp"

namespace aislewing::host {

/// Raises this process's soft limit of open descriptors to its hard limit and logs both, so the
/// bridge can hold as many seats as the machine allows (every seat is a socket) rather than
/// running out near the usual soft limit of 1 024.
void RaiseDescriptorLimit(const Logger& log);

}  // namespace aislewing::host

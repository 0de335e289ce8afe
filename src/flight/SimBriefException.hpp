#pragma once

#include <stdexcept>
#include <string>

namespace aislewing::flight {

/// A SimBrief answer that isn't a usable plan. The message is the text shown to the user: the
/// service's own status, "SimBrief answered <code>", "The OFP has no origin" or "The OFP has no
/// destination".
class SimBriefException : public std::runtime_error {
 public:
  explicit SimBriefException(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace aislewing::flight

#pragma once

#include <optional>
#include <stop_token>
#include <string_view>

#include "ife/VideoCheck.hpp"

namespace aislewing::ife {

/// Asks a video site whether one video still exists and may be embedded.
///
/// Threading: Check may be called from any thread; it blocks on the network.
class IVideoCheck {
 public:
  virtual ~IVideoCheck() = default;
  /// Network trouble and odd answers come back as an "unknown" check, never as an exception.
  /// None when `stop` cancelled the check: then nothing is known, not even "unknown".
  virtual std::optional<VideoCheck> Check(std::string_view provider, std::string_view videoId,
                                          std::stop_token stop) = 0;
};

}  // namespace aislewing::ife

#pragma once

#include <stop_token>

#include "hub/UpdateBody.hpp"

namespace aislewing::api {

/// The self-update as the update routes see it; the host's update service stands behind it.
///
/// Threading: every member may be called from any request thread.
class IUpdateApi {
 public:
  virtual ~IUpdateApi() = default;
  /// The current state, taken under the service's lock.
  virtual hub::UpdateBody Body() const = 0;
  /// Runs an update check; what it finds is stored in the service.
  virtual void Check(std::stop_token abort) = 0;
  /// Starts an install-now request in the background and returns at once.
  virtual void StartInstall() = 0;
  /// Clears the notice of a completed update.
  virtual void Dismiss() = 0;
};

}  // namespace aislewing::api

#pragma once

#include <stdexcept>
#include <string>

#include "sim/SimConnectApi.hpp"

namespace aislewing::sim {

/// The simulator library is missing, has the wrong format or lacks its open function: the
/// MSFS source gives up for good rather than retrying.
class SimConnectLoadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// The simulator's library, bound at run time. The implementation lives in platform/; tests use
/// the stand-in library from tools/ through the same implementation.
///
/// Threading: every member may be called from any thread.
class ISimConnectLibrary {
 public:
  virtual ~ISimConnectLibrary() = default;

  /// The function's address. Loads the library at the first call; throws SimConnectLoadError when
  /// the library or its open function is missing, and std::runtime_error when another function
  /// is missing.
  virtual void* Bind(simconnect::Function function) = 0;
};

/// The auto-reset event handed to the library at open, which signals it when messages wait.
///
/// Threading: Signal may be called from any thread; Wait from one thread at a time.
class IWakeEvent {
 public:
  virtual ~IWakeEvent() = default;
  /// What the library is given to signal.
  virtual SimConnectEventHandle Handle() const = 0;
  virtual void Signal() = 0;
  /// Waits until signalled (clearing the signal) or until `timeoutMs` passed; true when
  /// signalled.
  virtual bool Wait(int timeoutMs) = 0;
};

}  // namespace aislewing::sim

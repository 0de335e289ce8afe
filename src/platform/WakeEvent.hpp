#pragma once

#include "sim/ISimConnectLibrary.hpp"

namespace aislewing::platform {

/// An auto-reset event over an eventfd: the descriptor is what the simulator library is given to
/// signal, and a wait consumes the signal.
///
/// Threading: Signal from any thread; Wait from one thread at a time.
class WakeEvent final : public sim::IWakeEvent {
 public:
  /// Throws std::system_error when no eventfd can be made.
  WakeEvent();
  ~WakeEvent() override;
  WakeEvent(const WakeEvent&) = delete;
  WakeEvent& operator=(const WakeEvent&) = delete;

  SimConnectEventHandle Handle() const override { return fd_; }
  void Signal() override;
  bool Wait(int timeoutMs) override;

 private:
  int fd_;
};

}  // namespace aislewing::platform

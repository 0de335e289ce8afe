#pragma once

#include <optional>

namespace aislewing::host {

/// What the update service asks about the flight and the seats before it downloads or installs.
///
/// Threading: every member may be called from any thread.
class IUpdateConditions {
 public:
  virtual ~IUpdateConditions() = default;
  /// The current simulator source is the simulator library's and it is connected.
  virtual bool SimConnected() const = 0;
  /// A simulator process runs on this computer.
  virtual bool SimRunning() const = 0;
  /// Whether the connected simulator has a flight loaded; none when it cannot tell.
  virtual std::optional<bool> FlightLoaded() const = 0;
  /// Connected seat clients, the bridge window not counted.
  virtual int SeatCount() const = 0;
  /// A flight plan is loaded in the bridge.
  virtual bool PlanLoaded() const = 0;
};

}  // namespace aislewing::host

#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "host/IInstallerLauncher.hpp"
#include "host/IUpdateConditions.hpp"

namespace aislewing::test {

/// Flight and seat conditions a test sets by hand; the flags may change while a service runs.
struct FakeUpdateConditions final : host::IUpdateConditions {
  std::atomic<bool> Connected = false;
  std::atomic<bool> Running = false;
  std::optional<bool> Loaded;  ///< set before the service reads it
  int Seats = 0;
  std::atomic<bool> Plan = false;
  bool SimConnected() const override { return Connected; }
  bool SimRunning() const override { return Running; }
  std::optional<bool> FlightLoaded() const override { return Loaded; }
  int SeatCount() const override { return Seats; }
  bool PlanLoaded() const override { return Plan; }
};

/// Keeps every argument vector it was handed.
struct RecordingLauncher final : host::IInstallerLauncher {
  std::vector<std::vector<std::string>> Calls;
  void Launch(const std::vector<std::string>& arguments) override { Calls.push_back(arguments); }
};

}  // namespace aislewing::test

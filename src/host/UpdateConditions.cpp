/*
 * Answers each update condition by asking its source at the moment of the call, so two answers may
 * stem from different moments. Both simulator checks made through the hub count only an MSFS
 * source; another kind of source counts as not connected.
 */
#include "host/UpdateConditions.hpp"

#include <memory>

#include "flight/FlightService.hpp"
#include "host/IProcessList.hpp"
#include "hub/ClientHub.hpp"
#include "sim/MsfsSimSource.hpp"
#include "sim/SimHub.hpp"

namespace aislewing::host {

bool UpdateConditions::SimConnected() const {
  const auto msfs = std::dynamic_pointer_cast<sim::MsfsSimSource>(sims_.Current());
  return msfs && msfs->Connection() == sim::SimConnection::Connected;
}

bool UpdateConditions::SimRunning() const {
  if (!processes_) return false;
  for (const auto& process : processes_->List()) {
    if (process.Name == "FlightSimulator2024" || process.Name == "FlightSimulator") return true;
  }
  return false;
}

std::optional<bool> UpdateConditions::FlightLoaded() const {
  const auto msfs = std::dynamic_pointer_cast<sim::MsfsSimSource>(sims_.Current());
  // None also when the current source isn't MSFS.
  return msfs ? msfs->FlightLoaded() : std::nullopt;
}

int UpdateConditions::SeatCount() const {
  return clients_.SeatClientCount();
}

bool UpdateConditions::PlanLoaded() const {
  return flight_.Plan().has_value();
}

}  // namespace aislewing::host

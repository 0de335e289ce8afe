#pragma once

#include <memory>
#include <utility>

#include "host/IUpdateConditions.hpp"

namespace aislewing::sim {
class SimHub;
}
namespace aislewing::flight {
class FlightService;
}
namespace aislewing::hub {
class ClientHub;
}

namespace aislewing::host {

class IProcessList;

/// The update conditions read from the simulator hub, the flight service, the seat hub and the
/// process list (none: no simulator process is seen); keeps no state of its own.
class UpdateConditions final : public IUpdateConditions {
 public:
  UpdateConditions(const sim::SimHub& sims, const flight::FlightService& flight,
                   const hub::ClientHub& clients, std::shared_ptr<IProcessList> processes)
      : sims_(sims), flight_(flight), clients_(clients), processes_(std::move(processes)) {}

  bool SimConnected() const override;
  bool SimRunning() const override;
  std::optional<bool> FlightLoaded() const override;
  int SeatCount() const override;
  bool PlanLoaded() const override;

 private:
  const sim::SimHub& sims_;
  const flight::FlightService& flight_;
  const hub::ClientHub& clients_;
  std::shared_ptr<IProcessList> processes_;
};

}  // namespace aislewing::host

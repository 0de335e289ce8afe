#pragma once

#include <string>
#include <vector>

#include "hub/ClientHub.hpp"
#include "ife/SafetySeatList.hpp"

namespace aislewing::hub {

/// The seat hub as the safety-video programme sees it: its connected seat-back seats, its clock
/// and its events.
///
/// Threading: as the hub's; every member may be called from any thread.
class HubSafetySeats final : public ife::SafetySeatList {
 public:
  /// `hub` must outlive the adapter.
  explicit HubSafetySeats(ClientHub& hub) : hub_(hub) {}

  std::vector<ife::SafetySeat> SeatbackSeats() const override;
  double UnixMsNow() const override { return hub_.UnixMsNow(); }
  Event<>& Changed() override { return hub_.Changed(); }
  Event<const std::string&, const ife::SafetyStatusBody&>& SeatStatus() override {
    return hub_.SeatStatus();
  }

 private:
  ClientHub& hub_;
};

}  // namespace aislewing::hub

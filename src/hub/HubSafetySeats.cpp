/*
 * Builds the safety-video programme's seat list from the hub's entries, leaving out disconnected
 * devices and client types other than exactly "seatback".
 */
#include "hub/HubSafetySeats.hpp"

#include <utility>

namespace aislewing::hub {

std::vector<ife::SafetySeat> HubSafetySeats::SeatbackSeats() const {
  std::vector<ife::SafetySeat> seats;
  for (auto& entry : hub_.Entries()) {
    if (!entry.Connected || entry.Seat.ClientType != "seatback") continue;
    seats.push_back({std::move(entry.Seat.CabinClass), std::move(entry.Seat.Language),
                     std::move(entry.Safety)});
  }
  return seats;
}

}  // namespace aislewing::hub

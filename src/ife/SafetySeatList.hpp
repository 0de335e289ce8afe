#pragma once

#include <string>
#include <vector>

#include "common/Event.hpp"
#include "ife/SafetySeat.hpp"
#include "ife/SafetyStatusBody.hpp"

namespace aislewing::ife {

/// The seats of the cabin as the safety-video programme needs them; the start-up adapts the seat
/// hub to it.
///
/// Threading: every member may be called from any thread; events are raised with no lock of the
/// list held.
class SafetySeatList {
 public:
  virtual ~SafetySeatList() = default;
  /// The connected seat-back seats, now.
  virtual std::vector<SafetySeat> SeatbackSeats() const = 0;
  /// The seats' shared clock: UTC milliseconds since 1970, with fractions.
  virtual double UnixMsNow() const = 0;
  /// Raised when the seats changed.
  virtual Event<>& Changed() = 0;
  /// Raised for each seat report: (device id, report).
  virtual Event<const std::string&, const SafetyStatusBody&>& SeatStatus() = 0;
};

}  // namespace aislewing::ife

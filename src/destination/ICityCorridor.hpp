#pragma once

#include <vector>

#include "common/Event.hpp"
#include "pois/Poi.hpp"

namespace aislewing::destination {

/// What the en-route city weather asks of the points-of-interest service.
class ICityCorridor {
 public:
  virtual ~ICityCorridor() = default;
  /// The corridor's places of the city kinds, in route order, each place once.
  virtual std::vector<pois::Poi> Places() = 0;
  /// Raised when the corridor changed.
  virtual Event<>& Changed() = 0;
};

}  // namespace aislewing::destination

#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "common/Event.hpp"
#include "pois/Poi.hpp"

namespace aislewing::pois {

/// The places the photo service illustrates, as the POI service offers them: the photo service
/// holds the POI service only through this, so its loops can be driven by a fake in tests.
///
/// Threading: every member may be called from any thread; none blocks on the network.
class IPhotoQueue {
 public:
  virtual ~IPhotoQueue() = default;

  /// Raised, with no lock held, whenever the corridor is reset or a build is published.
  virtual Event<>& Changed() = 0;
  /// The place with this id in the current corridor; none while no build has finished.
  virtual std::optional<Poi> Find(std::string_view id) const = 0;
  /// The places coming up next along the route, in route order.
  virtual std::vector<Poi> Next() const = 0;
};

}  // namespace aislewing::pois

#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pois/HostWatch.hpp"
#include "pois/PhotoRecord.hpp"

namespace aislewing::destination {

/// One chosen and downloaded photo of a place, as the photo service hands it out.
using CityPhoto = pois::PhotoRecord;

/// The photos of a place whose files are in the cache, in choice order; Complete is false when a
/// download failed in a way worth trying again later, and Recovery then says where it failed.
struct CityPhotoSet {
  std::vector<CityPhoto> Ready;
  bool Complete = false;
  std::optional<pois::HostRecovery> Recovery{};
};

}  // namespace aislewing::destination

#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <vector>

#include "destination/CityPhoto.hpp"
#include "pois/Poi.hpp"

namespace aislewing::destination {

/// What the destination asks of the photo service.
class IPlacePhotos {
 public:
  using Progress = std::function<void(const std::vector<CityPhoto>& ready)>;

  virtual ~IPlacePhotos() = default;
  /// Chooses, downloads and caches the place's photos; `progress` gets the photos ready so far.
  virtual CityPhotoSet PlacePhotos(const pois::Poi& place, std::stop_token stop,
                                   const Progress& progress) = 0;
  /// Full path of the photo's cached file; none when it is not (or no longer) cached.
  virtual std::optional<std::filesystem::path> CachedFile(const CityPhoto& photo) = 0;
};

}  // namespace aislewing::destination

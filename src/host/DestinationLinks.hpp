#pragma once

#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "destination/ICityCorridor.hpp"
#include "destination/IPlacePhotos.hpp"
#include "destination/IServedPlaces.hpp"
#include "pois/IPoiSource.hpp"
#include "pois/PhotoService.hpp"
#include "pois/PoiService.hpp"

namespace aislewing::host {

/// The destination's view of the place source, the POI service and the photo service: each
/// passes its calls straight on, so the destination services never see the POI folder's types
/// beyond the places themselves.
class DestinationLinks final : public destination::IServedPlaces,
                               public destination::ICityCorridor,
                               public destination::IPlacePhotos {
 public:
  DestinationLinks(pois::IPoiSource& source, pois::PoiService& pois, pois::PhotoService& photos)
      : source_(source), pois_(pois), photos_(photos) {}

  std::optional<pois::Poi> PlaceServed(const std::string& icao, std::stop_token stop) override {
    return source_.PlaceServed(icao, std::move(stop));
  }

  std::vector<pois::Poi> Places() override { return pois_.Places(); }
  Event<>& Changed() override { return pois_.Changed(); }

  destination::CityPhotoSet PlacePhotos(const pois::Poi& place, std::stop_token stop,
                                        const Progress& progress) override {
    const auto set = photos_.PlacePhotosAsync(place, std::move(stop), progress);
    destination::CityPhotoSet result;
    if (set.Ready) result.Ready = *set.Ready;
    result.Complete = set.Complete;
    result.Recovery = set.Recovery;
    return result;
  }

  std::optional<std::filesystem::path> CachedFile(const destination::CityPhoto& photo) override {
    return photos_.CachedFile(photo);
  }

 private:
  pois::IPoiSource& source_;
  pois::PoiService& pois_;
  pois::PhotoService& photos_;
};

}  // namespace aislewing::host

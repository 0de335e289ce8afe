#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "destination/IPlacePhotos.hpp"
#include "destination/IServedPlaces.hpp"
#include "destination/IWeatherSource.hpp"
#include "destination/WeatherSourceError.hpp"
#include "pois/Poi.hpp"

namespace aislewing::destination::test {

/// A place answer that fails like an unreachable service.
inline WeatherSourceError Unreachable(const std::string& message = "service unreachable") {
  return WeatherSourceError(pois::PacedError{pois::PacedErrorKind::Network, 0, message});
}

// The German name is the given one plus " (de)", so a test can tell which language was used. The
// country is "DE" whatever the position, even for Oslo.
inline pois::Poi City(const std::string& id, const std::string& name, std::int32_t sitelinks = 100,
                      double lat = 50, double lon = 8) {
  pois::Poi city;
  city.Id = id;
  city.Type = "city";
  city.Lat = lat;
  city.Lon = lon;
  city.Sitelinks = sitelinks;
  city.Names = MakeShared(pois::PoiTexts{{"en", name}, {"de", name + " (de)"}});
  city.Country = "DE";
  return city;
}

// Both addresses are derived from the file name, so photos with different names differ in them
// too; size, author and licence are constant.
inline CityPhoto Photo(const std::string& file) {
  return CityPhoto{file, "https://files.test/" + file, 800, 600, "Ann", "CC BY 4.0",
                   "https://commons.test/File:" + file};
}

/// Each fake answers through a handler the test sets, and records what it was asked.
class FakePlaces final : public IServedPlaces {
 public:
  using Handler = std::function<std::optional<pois::Poi>(const std::string&, std::stop_token)>;
  void Set(Handler handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
  }
  // The code is recorded first, so a request counts even if the handler throws. With no handler
  // set the answer is "no place".
  std::optional<pois::Poi> PlaceServed(const std::string& icao, std::stop_token stop) override {
    Handler handler;
    {
      std::lock_guard lock(mutex_);
      asked_.push_back(icao);
      handler = handler_;
    }
    return handler ? handler(icao, stop) : std::nullopt;
  }
  // Returns a copy, which later requests do not change.
  std::vector<std::string> Asked() const {
    std::lock_guard lock(mutex_);
    return asked_;
  }

 private:
  mutable std::mutex mutex_;
  Handler handler_;
  std::vector<std::string> asked_;
};

class FakePhotos final : public IPlacePhotos {
 public:
  using Handler = std::function<CityPhotoSet(const pois::Poi&, std::stop_token, const Progress&)>;
  void Set(Handler handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
  }
  // Only notes the path for CachedFile(); nothing is written to disk or checked for existence. A
  // second call for the same file replaces the first.
  void Cache(const std::string& file, std::filesystem::path path) {
    std::lock_guard lock(mutex_);
    files_[file] = std::move(path);
  }
  CityPhotoSet PlacePhotos(const pois::Poi& place, std::stop_token stop,
                           const Progress& progress) override {
    Handler handler;
    {
      std::lock_guard lock(mutex_);
      ++calls_;
      handler = handler_;
    }
    return handler ? handler(place, stop, progress) : CityPhotoSet{{}, true};
  }
  // Looks the photo up by its File alone. A name never given to Cache() yields nullopt, and the
  // call does not count in Calls().
  std::optional<std::filesystem::path> CachedFile(const CityPhoto& photo) override {
    std::lock_guard lock(mutex_);
    const auto found = files_.find(photo.File);
    if (found == files_.end()) return std::nullopt;
    return found->second;
  }
  int Calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  mutable std::mutex mutex_;
  Handler handler_;
  std::map<std::string, std::filesystem::path> files_;
  int calls_ = 0;
};

// Single-station and area requests have separate handlers and records, so a test can set up one
// and leave the other at its empty default.
class FakeWeather final : public IWeatherSource {
 public:
  using LatestHandler =
      std::function<std::optional<DestinationWeather>(const std::string&, std::stop_token)>;
  using AreaHandler = std::function<std::vector<StationWeather>(double, double, double, double,
                                                                std::stop_token)>;
  void SetLatest(LatestHandler handler) {
    std::lock_guard lock(mutex_);
    latest_ = std::move(handler);
  }
  void SetArea(AreaHandler handler) {
    std::lock_guard lock(mutex_);
    area_ = std::move(handler);
  }
  std::optional<DestinationWeather> Latest(const std::string& icao, std::stop_token stop) override {
    LatestHandler handler;
    {
      std::lock_guard lock(mutex_);
      asked_.push_back(icao);
      handler = latest_;
    }
    return handler ? handler(icao, stop) : std::nullopt;
  }
  std::vector<StationWeather> Area(double south, double west, double north, double east,
                                   std::stop_token stop) override {
    AreaHandler handler;
    {
      std::lock_guard lock(mutex_);
      // Stored as south, west, north, east, the order of the parameters. An area that then fails
      // is still on record, which lets tests count attempts and not just answers.
      boxes_.push_back({south, west, north, east});
      handler = area_;
    }
    return handler ? handler(south, west, north, east, stop) : std::vector<StationWeather>{};
  }
  std::vector<std::string> Asked() const {
    std::lock_guard lock(mutex_);
    return asked_;
  }
  std::vector<std::vector<double>> Boxes() const {
    std::lock_guard lock(mutex_);
    return boxes_;
  }

 private:
  // Mutable, so that the const readers can lock it as well.
  mutable std::mutex mutex_;
  LatestHandler latest_;
  AreaHandler area_;
  std::vector<std::string> asked_;
  std::vector<std::vector<double>> boxes_;
};

}  // namespace aislewing::destination::test

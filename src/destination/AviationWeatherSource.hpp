#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/Clock.hpp"
#include "common/HttpClient.hpp"
#include "common/Json.hpp"
#include "common/Log.hpp"
#include "destination/IWeatherSource.hpp"
#include "pois/PacedHttp.hpp"

namespace aislewing::destination {

/// The METAR data endpoint of the aviation weather service, on one paced lane of its own: one
/// request at a time, at least 2 s apart, for every caller of the process. It keeps, retries and
/// logs nothing itself; the lane does the pacing and retries.
///
/// Threading: both operations may be called from any thread at once; the lane serialises them.
class AviationWeatherSource final : public IWeatherSource {
 public:
  static constexpr std::string_view DefaultBaseAddress = "https://aviationweather.gov";
  /// Answers larger than this fail as TooLarge; a whole continent's reports stay well below.
  static constexpr std::size_t MaxAnswerBytes = 8 * 1024 * 1024;
  static constexpr Clock::Duration Interval = std::chrono::seconds(2);

  /// `bridgeVersion` makes the User-Agent; `baseAddress` is scheme and host, no trailing "/".
  AviationWeatherSource(std::shared_ptr<IHttpTransport> transport, Clock& clock,
                        std::string_view bridgeVersion, Logger logger,
                        std::string baseAddress = std::string(DefaultBaseAddress));

  std::optional<DestinationWeather> Latest(const std::string& icao, std::stop_token stop) override;
  std::vector<StationWeather> Area(double south, double west, double north, double east,
                                   std::stop_token stop) override;

  /// One report object; none when it has no usable observation time. Member names match exactly.
  static std::optional<DestinationWeather> ParseReport(const JsonValue& report);
  /// The usable station reports of an area answer, in order; empty unless the root is an array.
  /// Throws JsonError for a body that is not JSON.
  static std::vector<StationWeather> ParseStations(std::string_view body);
  /// The condition word of a report's present weather (none counts as empty) and cover codes.
  static std::string ConditionOf(std::optional<std::string_view> wx,
                                 const std::vector<std::string>& covers);
  /// 4 for OVC, OVX, VV; 3 for BKN; 2 for SCT; 1 for FEW; else 0 (any letter case).
  static int CoverLevel(std::string_view code);

 private:
  std::string Fetch(const std::string& url, std::stop_token stop);

  const std::string baseAddress_;
  std::shared_ptr<const HttpClient> client_;
  pois::PacedHttp lane_;
};

}  // namespace aislewing::destination

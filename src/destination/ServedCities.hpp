#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "common/Clock.hpp"
#include "common/Log.hpp"
#include "common/OrderedMap.hpp"
#include "destination/ServedCity.hpp"
#include "pois/Poi.hpp"

namespace aislewing::destination {

/// The cities that destination airports serve, kept 30 days in one JSON file
/// ("cache/destinations.json" of the data folder) keyed by the plan's ICAO code exactly as given.
/// The file is read once, on first use; afterwards it is only written, whole, by each Remember.
///
/// Threading: Find and Remember may be called from several threads. mutex_ guards the table and
/// its loading and turns it into text; the file is written after mutex_ is released, under
/// saveMutex_, which only savers take, and a text older than the one last written is skipped.
class ServedCities {
 public:
  static constexpr auto MaxAge = std::chrono::hours(24 * 30);
  /// A cache file larger than this is treated as unreadable.
  static constexpr std::size_t MaxFileBytes = 16 * 1024 * 1024;

  using Table = OrderedMap<std::string, ServedCity>;

  ServedCities(std::filesystem::path path, Clock& clock, Logger logger);

  /// The remembered city of the code when fetched less than 30 days ago.
  std::optional<pois::Poi> Find(const std::string& icao);
  /// Stores the city for the code, now, and writes the whole table.
  void Remember(const std::string& icao, const pois::Poi& city);

 private:
  Table& LoadLocked();

  const std::filesystem::path path_;
  Clock& clock_;
  Logger log_;
  std::mutex mutex_;
  std::optional<Table> table_;  ///< none until first used
  std::uint64_t taken_ = 0;     ///< sequence number of the latest text taken for saving
  std::mutex saveMutex_;
  std::uint64_t written_ = 0;  ///< sequence number of the text last written (saveMutex_)
};

}  // namespace aislewing::destination

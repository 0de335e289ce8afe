#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/Clock.hpp"
#include "common/Log.hpp"
#include "destination/GuideData.hpp"

namespace aislewing::destination {

/// One JSON file per city in the cache's "guides" folder, reused for 30 days.
///
/// Threading: Load may run on any thread. Save serialises the guide under the guide service's
/// lock (which guards the intro maps inside it) and writes after releasing it; saves take turns
/// among themselves, and a text serialised earlier never replaces one serialised later for the
/// same file.
class GuideCache {
 public:
  /// A stored guide this old or older is not used.
  static constexpr std::int64_t MaxAgeTicks = 30 * DateTimeOffset::TicksPerDay;
  /// Larger files are refused as unreadable.
  static constexpr std::size_t MaxFileBytes = 32 * 1024 * 1024;

  GuideCache(std::filesystem::path folder, Logger logger,
             const Clock& clock = SystemClock::Instance());

  /// The folder joined with "<city id>.json" for ids of "Q" and digits, else "city.json".
  std::filesystem::path PathFor(std::string_view cityId) const;
  /// The stored guide of the city for this airport, when it is recent enough; its intro map is
  /// never null. An unreadable file is logged and gives nothing.
  std::optional<GuideData> Load(std::string_view cityId, std::string_view icao) const;
  /// Stores the guide; a failure to write is logged.
  void Save(const GuideData& guide, std::mutex& lock);

  /// The file's text: the guide's members, then "items".
  static std::string Write(const GuideData& guide);
  /// Reads a file's text; nothing for "null" or an object without "format". Throws JsonError.
  static std::optional<GuideData> Read(std::string_view text);

 private:
  std::filesystem::path folder_;
  Logger logger_;
  const Clock& clock_;
  std::atomic<std::uint64_t> sequence_{0};
  std::mutex saveMutex_;                           // guards written_; held while writing
  std::map<std::string, std::uint64_t> written_;  // file -> sequence of the text written last
};

}  // namespace aislewing::destination

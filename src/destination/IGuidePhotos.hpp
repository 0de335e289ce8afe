#pragma once

#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "pois/PhotoRecord.hpp"

namespace aislewing::destination {

/// What the guide asks of the photo service.
class IGuidePhotos {
 public:
  virtual ~IGuidePhotos() = default;
  /// For each list of media file names, in order, the photo chosen from it or none; nothing is
  /// stored.
  virtual std::vector<std::optional<pois::PhotoRecord>> Choose(
      const std::vector<std::vector<std::string>>& groups, std::stop_token stop) = 0;
  /// Downloads the photo into the cache now; false when the file turned out dead. Other failures
  /// reach the caller.
  virtual bool Fetch(const pois::PhotoRecord& photo, std::stop_token stop) = 0;
  /// Whether the photo's file is in the cache (takes the photo service's lock).
  virtual bool IsCached(const pois::PhotoRecord& photo) = 0;
  /// Full path of the photo's cached file; none when it is not (or no longer) cached.
  virtual std::optional<std::filesystem::path> CachedFile(const pois::PhotoRecord& photo) = 0;
};

}  // namespace aislewing::destination

#pragma once

#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "pois/PhotoCandidate.hpp"

namespace aislewing::pois {

/// Where photos come from. Failures of the outside service reach the caller as PoiSourceError
/// (the lane's failure with its kind and status, or an unreadable answer).
///
/// Threading: the one implementation keeps no mutable state; any thread may call it.
class IPhotoSource {
 public:
  virtual ~IPhotoSource() = default;
  /// The candidates of the named files (names without "File:"), keyed by the name the repository
  /// answers; unknown files and files without image information have no entry.
  virtual std::map<std::string, PhotoCandidate> InfoAsync(const std::vector<std::string>& names,
                                                          std::stop_token stop) = 0;
  /// Photos that depict the item, topped up from its media category when there are few.
  virtual std::vector<PhotoCandidate> SearchAsync(const std::string& itemId,
                                                  const std::optional<std::string>& category,
                                                  std::stop_token stop) = 0;
  /// The bytes of a file of the media file host.
  virtual std::string DownloadAsync(const std::string& address, std::stop_token stop) = 0;
};

}  // namespace aislewing::pois

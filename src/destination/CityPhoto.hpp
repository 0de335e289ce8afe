#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace aislewing::destination {

/// One chosen and downloaded photo of a place, as the photo service hands it out.
struct CityPhoto {
  /// The media file's name.
  std::string File;
  /// The address that was downloaded.
  std::string LargeUrl;
  std::int32_t Width = 0;
  std::int32_t Height = 0;
  std::optional<std::string> Author;
  /// The licence's display name.
  std::string Licence;
  /// The file's description page.
  std::string SourceUrl;

  friend bool operator==(const CityPhoto&, const CityPhoto&) = default;
};

/// The photos of a place whose files are in the cache, in choice order; Complete is false when a
/// download failed in a way worth trying again later.
struct CityPhotoSet {
  std::vector<CityPhoto> Ready;
  bool Complete = false;
};

}  // namespace aislewing::destination

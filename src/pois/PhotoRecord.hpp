#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/WireRecord.hpp"

namespace aislewing::pois {

/// A chosen photo: the file, the address that is downloaded (a rendition of a given width or the
/// full-size file) and its credit. Stored in the photo index and, in the same JSON form, in the
/// guide cache.
struct PhotoRecord {
  /// The media file's name (no "File:").
  std::string File;
  std::string LargeUrl;
  /// Width and height of the full-size file in pixels.
  std::int32_t Width = 0;
  std::int32_t Height = 0;
  std::optional<std::string> Author;
  /// The licence's display name, else its code, else empty.
  std::string Licence;
  /// The file's description page.
  std::string SourceUrl;
};
AISLEWING_WIRE_RECORD(PhotoRecord, File, LargeUrl, Width, Height, Author, Licence, SourceUrl)

}  // namespace aislewing::pois

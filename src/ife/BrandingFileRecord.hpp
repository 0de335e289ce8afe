#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include "common/DateTimeOffset.hpp"
#include "common/WireRecord.hpp"

namespace aislewing::ife {

/// A logo file that passed the licence and host rules and lies in the branding cache. Written to
/// the cache's "index.json" with its member names as they are.
struct BrandingFileRecord {
  /// The media file's name without "File:", spaces for underscores.
  std::string File;
  /// Pixel size of the stored image.
  std::int32_t Width = 0;
  std::int32_t Height = 0;
  std::optional<std::string> Author;
  std::string Licence;
  /// The file's description page.
  std::string SourceUrl;
  bool Trademarked = false;
  /// "image/png", "image/jpeg", "image/gif" or "image/webp".
  std::string ContentType;
  /// When the file was fetched (UTC).
  DateTimeOffset Checked;
};
// The index file keeps the member names as they are (the general defaults, not the wire's).
AISLEWING_JSON_FIELDS_KEEP_NAMES(BrandingFileRecord, File, Width, Height, Author, Licence, SourceUrl,
                                 Trademarked, ContentType, Checked)
inline bool operator==(const BrandingFileRecord& a, const BrandingFileRecord& b) {
  return ::aislewing::detail::WireEquals(a, b);
}
inline std::ostream& operator<<(std::ostream& os, const BrandingFileRecord& value) {
  return ::aislewing::detail::WirePrint(os, "BrandingFileRecord", value);
}

}  // namespace aislewing::ife

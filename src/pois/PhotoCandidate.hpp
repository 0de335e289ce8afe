#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/WireRecord.hpp"

namespace aislewing::pois {

/// A media file as the media repository offers it: its size, type, addresses, licence data and
/// quality marks. Width and Height are those of the full-size file.
struct PhotoCandidate {
  /// The file's name without "File:".
  std::string File;
  std::int32_t Width = 0;
  std::int32_t Height = 0;
  std::string Mime;
  /// The full-size file, without any query part.
  std::string Url;
  /// The file's description page, without any query part.
  std::string SourceUrl;
  std::optional<std::string> LicenceCode;
  /// The licence's display name.
  std::optional<std::string> Licence;
  std::optional<std::string> Author;
  std::optional<std::string> Restrictions;
  bool Quality = false;
  bool Featured = false;
  /// Position in a search answer (plus 20 for the category search); 0 for a file asked by name.
  std::int32_t Relevance = 0;
};
AISLEWING_WIRE_RECORD(PhotoCandidate, File, Width, Height, Mime, Url, SourceUrl, LicenceCode,
                      Licence, Author, Restrictions, Quality, Featured, Relevance)

}  // namespace aislewing::pois

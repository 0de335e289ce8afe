#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pois/PhotoCandidate.hpp"
#include "pois/PhotoRecord.hpp"

namespace aislewing::pois {

/// Gives places their photos. The choice rules below are pure functions shared with the branding
/// logos (FreeLicence).
class PhotoService {
 public:
  /// The media file host.
  static constexpr std::string_view FileHost = "upload.wikimedia.org";
  static constexpr std::string_view FileHostPrefix = "https://upload.wikimedia.org/";
  static constexpr std::string_view RenditionPrefix =
      "https://upload.wikimedia.org/wikipedia/commons/";
  static constexpr std::string_view AcceptedMime = "image/jpeg";
  static constexpr std::int32_t MinWidth = 800;
  static constexpr std::int32_t MinHeight = 450;
  /// Width of POI and guide photo renditions, and of place photo renditions.
  static constexpr std::int32_t PoiWidth = 500;
  static constexpr std::int32_t PlaceWidth = 960;

  // Choice and licence rules.
  /// Whether the licence allows commercial use and changed copies, and no personality right
  /// restricts the photo.
  static bool FreeLicence(const PhotoCandidate& candidate);
  /// A free JPEG of at least 800 x 450 on the media file host.
  static bool Usable(const PhotoCandidate& candidate);
  /// Width at least 1.15 times height.
  static bool IsLandscape(const PhotoCandidate& candidate);
  static double Score(const PhotoCandidate& candidate, bool own);
  /// The best usable candidate, the place's own ones first among equals; `search` may be null.
  static std::optional<PhotoCandidate> Best(const std::vector<PhotoCandidate>& own,
                                            const std::vector<PhotoCandidate>* search);
  /// Up to `n` usable landscape candidates of distinct files, best first; else the single best.
  static std::vector<PhotoCandidate> PickSeveral(const std::vector<PhotoCandidate>& own,
                                                 const std::vector<PhotoCandidate>* search,
                                                 std::int32_t n);
  /// The record of `candidate` downloaded as a rendition `width` pixels wide.
  static PhotoRecord ToRecord(const PhotoCandidate& candidate, std::int32_t width);
  /// The address of a `width` pixels wide rendition of the full-size file at `address`; the
  /// address itself when the file is not wider or lies outside the rendition prefix.
  static std::string ThumbUrl(std::string_view address, std::int32_t fullWidth,
                              std::int32_t width);
};

}  // namespace aislewing::pois

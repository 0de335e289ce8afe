#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/OrderedMap.hpp"
#include "destination/GuideBody.hpp"
#include "destination/GuideData.hpp"
#include "pois/PhotoRecord.hpp"
#include "pois/Poi.hpp"

namespace aislewing::destination {

/// What the guide body is built from: the guide service's members, read under its lock.
struct GuideBodyInput {
  std::int32_t Version = 0;
  /// The published guide; none: no body.
  const GuideData* Data = nullptr;
  /// The destination city; none: no body.
  const pois::Poi* City = nullptr;
  /// Item key (or "airport") -> photo number.
  const OrderedMap<std::string, std::int32_t>* PhotoNumbers = nullptr;
  /// Whether a photo's file is in the photo cache (takes the photo service's lock).
  std::function<bool(const pois::PhotoRecord&)> IsCached;
  /// The seat's language.
  std::string_view Language = "en";
};

/// The body, and the encyclopedia language whose intros the guide lacks for this seat (the
/// service fetches them in the background after leaving its lock).
struct GuideBodyResult {
  std::optional<GuideBody> Body;
  std::optional<std::string> WikiToFetch;
};

/// Turns a published guide into the body a seat reads: names and intros in the seat's language,
/// photo numbers only for photos already downloaded, credits and attribution. Pure: the caller
/// holds the guide service's lock.
struct GuideBodies {
  GuideBodies() = delete;

  static GuideBodyResult Build(const GuideBodyInput& input);

  /// The first non-empty label under the language's name keys in order, else the first label,
  /// else none.
  static std::optional<std::string> PickLabel(
      const std::optional<OrderedMap<std::string, std::string>>& labels,
      std::string_view language);
};

}  // namespace aislewing::destination

#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/WireRecord.hpp"

namespace aislewing::destination {

/// How well known a knowledge-base item is, and its image.
struct ItemFame {
  /// Number of wiki sitelinks of the item.
  std::int32_t Sitelinks = 0;
  /// Media file name of the item's image.
  std::optional<std::string> Image;
};
AISLEWING_WIRE_RECORD(ItemFame, Sitelinks, Image)

}  // namespace aislewing::destination

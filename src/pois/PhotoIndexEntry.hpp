#pragma once

#include <optional>

#include "common/DateTimeOffset.hpp"
#include "common/WireRecord.hpp"
#include "pois/PhotoRecord.hpp"

namespace aislewing::pois {

/// One entry of the photo index: the chosen photo (none: the lookup found no acceptable photo)
/// and when the entry was written (UTC).
struct PhotoIndexEntry {
  std::optional<PhotoRecord> Photo;
  DateTimeOffset Checked;
};
AISLEWING_WIRE_RECORD(PhotoIndexEntry, Photo, Checked)

}  // namespace aislewing::pois

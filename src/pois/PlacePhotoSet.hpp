#pragma once

#include <memory>
#include <optional>
#include <ostream>
#include <vector>

#include "pois/HostWatch.hpp"
#include "pois/PhotoRecord.hpp"

namespace aislewing::pois {

/// A place's photos whose files are in the cache, in choice order, and whether every download
/// that is worth trying again succeeded.
struct PlacePhotoSet {
  std::shared_ptr<const std::vector<PhotoRecord>> Ready;
  /// False when a download failed in a way worth trying again later.
  bool Complete = true;
  /// Where the download that left the set incomplete failed, so that the asker can try again as
  /// soon as that host answers.
  std::optional<HostRecovery> Recovery;

  /// Compares Ready by identity.
  friend bool operator==(const PlacePhotoSet&, const PlacePhotoSet&) = default;
  friend std::ostream& operator<<(std::ostream& os, const PlacePhotoSet& set) {
    return os << "PlacePhotoSet { Ready = List, Complete = " << (set.Complete ? "True" : "False")
              << " }";
  }
};

}  // namespace aislewing::pois

#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ife/CreditsBody.hpp"
#include "ife/PackageService.hpp"
#include "pois/PhotoCredit.hpp"

namespace aislewing::ife {

/// The credits page seats show: the notice, this flight's logos and destination photos with
/// their authors and licences, the map and place sources, the loaded packages and the software.
///
/// Threading: Body may be called from any thread; the service keeps nothing but its sources.
class CreditsService {
 public:
  /// A cached logo of the current branding.
  struct Logo {
    /// "full", "symbol", "mono" or "programme".
    std::string Slot;
    pois::PhotoCredit Credit;
    bool Trademarked = false;
  };
  /// The destination's photos as its English body names them.
  struct DestinationPhotos {
    std::optional<std::string> City;
    std::string Airport;
    std::vector<pois::PhotoCredit> Photos;
  };
  /// Where this flight's lines come from; an empty source gives no lines.
  struct Sources {
    std::function<std::vector<Logo>()> Logos;
    std::function<std::optional<DestinationPhotos>()> Destination;
  };

  /// `packages` must outlive the service.
  explicit CreditsService(const PackageService& packages, Sources sources = {});

  /// Built anew on every call. Throws the package service's error before its first load.
  CreditsBody Body() const;

  /// The line that names a logo's slot.
  static std::string SlotLabel(std::string_view slot);
  /// `url` when it is an absolute http or https address, else none: package homepages come from
  /// any uploaded manifest and become links on seats.
  static std::optional<std::string> Link(const std::optional<std::string>& url);

 private:
  const PackageService& packages_;
  const Sources sources_;
};

}  // namespace aislewing::ife

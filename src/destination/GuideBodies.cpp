#include "destination/GuideBodies.hpp"

#include "pois/PoiLanguages.hpp"

namespace aislewing::destination {

GuideBodyResult GuideBodies::Build(const GuideBodyInput& input) {
  // Filled in with the guide body; until then no guide is shown.
  (void)input;
  return {};
}

std::optional<std::string> GuideBodies::PickLabel(
    const std::optional<OrderedMap<std::string, std::string>>& labels, std::string_view language) {
  if (!labels) {
    return std::nullopt;
  }
  for (const auto& key : pois::PoiLanguages::Keys(language)) {
    auto found = labels->find(key);
    if (found != labels->end() && !found->second.empty()) {
      return found->second;
    }
  }
  if (labels->begin() != labels->end()) {
    return labels->begin()->second;
  }
  return std::nullopt;
}

}  // namespace aislewing::destination

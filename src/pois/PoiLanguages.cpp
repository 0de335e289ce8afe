/*
 * Turns a language tag into an ordered list of name keys: "pt-BR" gives pt, mul, en.
 */
#include "pois/PoiLanguages.hpp"

#include "common/Text.hpp"

namespace aislewing::pois {

std::vector<std::string> PoiLanguages::Keys(std::optional<std::string_view> language) {
  const std::string tag = Text::ToLowerInvariant(language.value_or("en"));
  std::vector<std::string> keys;
  keys.reserve(4);
  if (tag == "zh-hant" || tag == "zh-tw" || tag == "zh-hk") keys.emplace_back("zht");
  // Searching from position 1 keeps a tag like "-x" whole instead of cutting it to nothing.
  const auto dash = tag.find('-', 1);
  keys.push_back(dash == std::string::npos || tag.empty() ? tag : tag.substr(0, dash));
  keys.emplace_back("mul");
  keys.emplace_back("en");
  return keys;
}

}  // namespace aislewing::pois

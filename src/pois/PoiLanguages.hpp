#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace aislewing::pois {

/// The name keys by which a place is shown in a seat's language.
struct PoiLanguages {
  PoiLanguages() = delete;

  /// In order: "zht" for traditional Chinese tags (zh-hant, zh-tw, zh-hk); the tag's language
  /// (before the first "-" after its first character), lower-cased; "mul"; "en". No language
  /// counts as "en": en, mul, en.
  static std::vector<std::string> Keys(std::optional<std::string_view> language);
};

}  // namespace aislewing::pois

#pragma once

#include <string>
#include <string_view>

namespace aislewing {

/// HTML character references in text taken from the web (wiki answers, file descriptions).
class HtmlEntities {
 public:
  /// Decodes every named reference HTML defines and every numeric one, as HTML reads text:
  /// a legacy name may go without its ";" (the longest such name wins, "&notit;" is "¬it;"),
  /// numbers 0x80-0x9F are read as Windows-1252, and 0, surrogates and numbers past U+10FFFF
  /// become U+FFFD. Anything that is not a known reference stays as written.
  static std::string Decode(std::string_view text);
};

}  // namespace aislewing

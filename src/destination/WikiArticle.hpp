#pragma once

#include <string>

#include "common/WireRecord.hpp"

namespace aislewing::destination {

/// A travel-wiki article as the guide source answers it.
struct WikiArticle {
  /// The title after redirects.
  std::string Title;
  /// Its wikitext.
  std::string Text;
};
AISLEWING_WIRE_RECORD(WikiArticle, Title, Text)

}  // namespace aislewing::destination

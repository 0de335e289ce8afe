#include "pois/SharedPatterns.hpp"

namespace aislewing::pois {

const Regex& SharedPatterns::Item() {
  static const Regex pattern("^Q[0-9]+$");
  return pattern;
}

const Regex& SharedPatterns::Spaces() {
  // Written out: PCRE2's own \s also takes U+180E, which the knowledge base's and travel
  // wiki's readers do not count as white space.
  static const Regex pattern("[\\t\\n\\x0B\\f\\r\\x{85}\\p{Z}]+");
  return pattern;
}

const Regex& SharedPatterns::Icao() {
  static const Regex pattern("^[A-Z0-9]{4}$");
  return pattern;
}

}  // namespace aislewing::pois

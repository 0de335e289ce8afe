#include "pois/SharedPatterns.hpp"

namespace aislewing::pois {

const Regex& SharedPatterns::Item() {
  static const Regex pattern("^Q[0-9]+$");
  return pattern;
}

const Regex& SharedPatterns::Spaces() {
  static const Regex pattern("\\s+");
  return pattern;
}

const Regex& SharedPatterns::Icao() {
  static const Regex pattern("^[A-Z0-9]{4}$");
  return pattern;
}

}  // namespace aislewing::pois

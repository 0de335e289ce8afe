#pragma once

#include <optional>
#include <ostream>
#include <string>

namespace aislewing::destination {

/// One listing of the travel wiki (a "see", "do", "buy", "eat", "drink", "sleep", "go" or
/// "listing" template). `Type` and `Name` are never empty.
struct WikiListing {
  std::string Type;
  std::string Name;
  std::optional<std::string> Alt;
  std::optional<std::string> Address;
  std::optional<std::string> Directions;
  std::optional<std::string> Hours;
  std::optional<std::string> Price;
  std::optional<std::string> CheckIn;
  std::optional<std::string> CheckOut;
  std::optional<std::string> Content;
  std::optional<std::string> Image;
  std::optional<std::string> Wikidata;
  std::optional<std::string> Wikipedia;
  /// Degrees.
  std::optional<double> Lat;
  std::optional<double> Lon;

  friend bool operator==(const WikiListing&, const WikiListing&) = default;
  friend std::ostream& operator<<(std::ostream& os, const WikiListing& value);
};

}  // namespace aislewing::destination

/*
 * Prints a listing on one line, with its members in the order of their declaration.
 */
#include "destination/WikiListing.hpp"

#include "common/RecordPrint.hpp"

namespace aislewing::destination {

std::ostream& operator<<(std::ostream& os, const WikiListing& value) {
  os << "WikiListing { Type = " << value.Type << ", Name = " << value.Name;
  const auto text = [&](const char* name, const std::optional<std::string>& member) {
    // An absent text prints like an empty one, so two listings that compare unequal can print the
    // same; the equality operator does tell them apart.
    os << ", " << name << " = " << member.value_or("");
  };
  text("Alt", value.Alt);
  text("Address", value.Address);
  text("Directions", value.Directions);
  text("Hours", value.Hours);
  text("Price", value.Price);
  text("CheckIn", value.CheckIn);
  text("CheckOut", value.CheckOut);
  text("Content", value.Content);
  text("Image", value.Image);
  text("Wikidata", value.Wikidata);
  text("Wikipedia", value.Wikipedia);
  os << ", Lat = ";
  PrintField(os, value.Lat);
  os << ", Lon = ";
  PrintField(os, value.Lon);
  return os << " }";
}

}  // namespace aislewing::destination

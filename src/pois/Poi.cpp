/*
 * Picks the name a place is shown under, and writes places, their facts and query candidates as
 * one line of text. The printers share one form, the type's name and then "Field = value" pairs in
 * braces, and hand the stream back so that output can be chained.
 */
#include "pois/Poi.hpp"

#include "common/RecordPrint.hpp"
#include "pois/PoiCandidate.hpp"
#include "pois/PoiLanguages.hpp"

namespace aislewing::pois {

std::string Poi::DisplayName(std::optional<std::string_view> language) const {
  if (!Names || Names->empty()) return Id;
  for (const std::string& key : PoiLanguages::Keys(language)) {
    auto found = Names->find(key);
    // An entry with empty text counts as missing: for the keys "zht" and "en", an empty "zht"
    // leads on to the "en" name.
    if (found != Names->end() && !found->second.empty()) return found->second;
  }
  // Names was checked to be non-empty above, so begin() is valid here.
  return Names->begin()->second;
}

std::ostream& operator<<(std::ostream& os, const PoiFacts& facts) {
  os << "PoiFacts { Population = ";
  PrintField(os, facts.Population);
  os << ", ElevationM = ";
  PrintField(os, facts.ElevationM);
  os << ", AreaKm2 = ";
  PrintField(os, facts.AreaKm2);
  os << ", LengthKm = ";
  PrintField(os, facts.LengthKm);
  os << ", UnescoYear = ";
  PrintField(os, facts.UnescoYear);
  return os << " }";
}

std::ostream& operator<<(std::ostream& os, const Poi& poi) {
  os << "Poi { Id = " << poi.Id << ", Type = " << poi.Type << ", Lat = ";
  PrintField(os, poi.Lat);
  os << ", Lon = ";
  PrintField(os, poi.Lon);
  // The shared maps and the image list print as a single word, or as nothing when absent, so the
  // line stays short however many texts a place has.
  os << ", Sitelinks = " << poi.Sitelinks << ", Names = " << (poi.Names ? "Map" : "")
     << ", Rank = ";
  PrintField(os, poi.Rank);
  os << ", Iata = ";
  PrintField(os, poi.Iata);
  os << ", Unesco = ";
  PrintField(os, poi.Unesco);
  os << ", Facts = ";
  PrintField(os, poi.Facts);
  os << ", Country = ";
  PrintField(os, poi.Country);
  os << ", Wikipedia = " << (poi.Wikipedia ? "Map" : "")
     << ", Images = " << (poi.Images ? "List" : "") << ", CommonsCategory = ";
  PrintField(os, poi.CommonsCategory);
  os << ", Narrow = ";
  PrintField(os, poi.Narrow);
  return os << " }";
}

std::ostream& operator<<(std::ostream& os, const PoiCandidate& candidate) {
  os << "PoiCandidate { Id = " << candidate.Id << ", Type = " << candidate.Type << ", Lat = ";
  PrintField(os, candidate.Lat);
  os << ", Lon = ";
  PrintField(os, candidate.Lon);
  os << ", Sitelinks = " << candidate.Sitelinks << ", Unesco = ";
  PrintField(os, candidate.Unesco);
  os << ", Narrow = ";
  PrintField(os, candidate.Narrow);
  return os << " }";
}

}  // namespace aislewing::pois

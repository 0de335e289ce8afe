#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/WireRecord.hpp"
#include "pois/PhotoCredit.hpp"

namespace aislewing::destination {

/// One place of the guide as a seat reads it. Text, TextCredit and Article come together: the
/// travel wiki's own text names its Article; an encyclopedia intro carries TextCredit instead.
/// Photo and PhotoCredit are both set once the photo's file is cached, else both null.
struct GuideEntryBody {
  std::string Key;
  std::string Kind;
  std::string Name;
  std::optional<std::string> Alt;
  std::optional<std::string> Area;
  std::optional<std::string> Price;
  std::optional<std::string> Hours;
  std::optional<std::string> Address;
  std::optional<std::string> Directions;
  std::optional<std::string> CheckIn;
  std::optional<std::string> CheckOut;
  std::optional<std::string> Text;
  std::optional<std::string> TextCredit;
  std::optional<std::string> Article;
  std::optional<std::int32_t> Photo;
  std::optional<pois::PhotoCredit> PhotoCredit;
};
AISLEWING_WIRE_RECORD(GuideEntryBody, Key, Kind, Name, Alt, Area, Price, Hours, Address,
                      Directions, CheckIn, CheckOut, Text, TextCredit, Article, Photo,
                      PhotoCredit)

}  // namespace aislewing::destination

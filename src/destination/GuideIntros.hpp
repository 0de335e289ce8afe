#pragma once

#include <memory>
#include <ostream>
#include <string>

#include "common/JsonBind.hpp"
#include "common/OrderedMap.hpp"

namespace aislewing::destination {

/// Encyclopedia intro texts of a guide: wiki language -> article title -> intro ("" when the
/// title has none).
using IntroMap = OrderedMap<std::string, OrderedMap<std::string, std::string>>;

/// The intro map of a guide, shared by every copy of the guide (copies made to add photos keep
/// filling the same map). Threading: the map is read and filled only under the guide service's
/// lock. Compares by identity; written as the map, or null when there is none.
struct GuideIntros {
  std::shared_ptr<IntroMap> Map;

  friend bool operator==(const GuideIntros& a, const GuideIntros& b) { return a.Map == b.Map; }
  friend std::ostream& operator<<(std::ostream& os, const GuideIntros& value) {
    return os << (value.Map ? "Map" : "");
  }
};

inline void WriteJson(JsonWriter& writer, const GuideIntros& intros) {
  if (intros.Map) {
    WriteJsonValue(writer, *intros.Map);
  } else {
    writer.Null();
  }
}

inline void ReadJson(const JsonValue& json, GuideIntros& intros) {
  if (json.IsNull()) {
    intros.Map = nullptr;
    return;
  }
  auto map = std::make_shared<IntroMap>();
  ReadJsonValue(json, *map);
  intros.Map = std::move(map);
}

}  // namespace aislewing::destination

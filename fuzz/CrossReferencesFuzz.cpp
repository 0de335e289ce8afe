// Cross-reference check: registries filled from one lenient JSON object mapping registry names to
// entry arrays (entries that don't read as records are skipped, as the catalog skips them), then
// checked twice; the check must never fail and must give the same list both times.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/JsonBind.hpp"
#include "fuzz/FuzzSupport.hpp"
#include "registry/CrossReferences.hpp"
#include "registry/RegistryJson.hpp"

namespace {

using namespace aislewing;
using namespace aislewing::registry;

/// Reads the entry as T; none when it doesn't read.
template <typename T>
std::optional<T> Read(const JsonValue& json) {
  try {
    return FromJsonValue<T>(json);
  } catch (const JsonError&) {
    return std::nullopt;
  }
}

template <typename T>
Sourced<T> Source(T entry, std::size_t index) {
  // Alternate layers and package types so the per-layer and local-only rules are reached.
  static constexpr const char* Types[] = {"core", "data", "airline", "local"};
  return {std::move(entry), "p" + std::to_string(index % 3), Types[index % 4],
          static_cast<std::int32_t>(index % 3) * 100000, "f.json"};
}

template <typename T>
void PutAll(KeyedMap<Sourced<T>>& map, const JsonArray& items) {
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (auto entry = Read<T>(items[i])) {
      const std::string key = entry->Id;
      map.InsertOrAssign(key, Source(std::move(*entry), i));
    }
  }
}

void Put(Registries& r, const std::string& name, const JsonArray& items) {
  if (name == "airlines") {
    for (std::size_t i = 0; i < items.size(); ++i) {
      auto entry = Read<AirlineEntry>(items[i]);
      if (!entry) continue;
      const std::string icao = entry->Icao;
      if (entry->IsAlternate()) {
        r.Alternates[icao].push_back(Source(std::move(*entry), i));
      } else {
        r.Airlines.InsertOrAssign(icao, Source(std::move(*entry), i));
      }
    }
  } else if (name == "branding") {
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (!items[i].IsObject()) continue;
      const JsonValue* id = items[i].AsObject().Find("id");
      const std::string key = id != nullptr && id->IsString() ? id->AsString() : "";
      r.Branding[key].push_back(Source(items[i].AsObject(), i));
    }
  } else if (name == "systems") {
    PutAll(r.Systems, items);
  } else if (name == "guis") {
    PutAll(r.Guis, items);
  } else if (name == "maps") {
    PutAll(r.Maps, items);
  } else if (name == "safetyVideos") {
    PutAll(r.SafetyVideos, items);
  } else if (name == "portals") {
    PutAll(r.Portals, items);
  } else if (name == "aircraftProfiles") {
    PutAll(r.AircraftProfiles, items);
  } else if (name == "aircraftTypes") {
    PutAll(r.AircraftTypes, items);
  } else if (name == "seatMaps") {
    PutAll(r.SeatMaps, items);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  JsonValue json;
  try {
    json = RegistryJson::Parse(fuzz::Text(data, size));
  } catch (const JsonError&) {
    return 0;
  }
  if (!json.IsObject()) return 0;
  Registries registries;
  for (const auto& member : json.AsObject()) {
    if (member.Value.IsArray()) Put(registries, member.Name, member.Value.AsArray());
  }
  if (CrossReferences::Check(registries) != CrossReferences::Check(registries)) std::abort();
  return 0;
}

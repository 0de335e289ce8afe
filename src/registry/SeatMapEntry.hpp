#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/JsonBind.hpp"
#include "registry/Boxed.hpp"
#include "registry/RegistryList.hpp"

namespace aislewing::registry {

/// The seat letters of a cabin class, passed to the seat screens uninterpreted.
struct SeatLayout {
  std::optional<std::string> Letters;
  std::optional<std::string> Left;
  std::optional<std::string> Right;
  friend bool operator==(const SeatLayout&, const SeatLayout&) = default;
};
AISLEWING_JSON_FIELDS(SeatLayout, Letters, Left, Right)

struct SeatMapCabin {
  std::optional<std::string> Class;
  std::int32_t Rows = 0;
  std::optional<std::string> Layout;
  friend bool operator==(const SeatMapCabin&, const SeatMapCabin&) = default;
};
AISLEWING_JSON_FIELDS(SeatMapCabin, Class, Rows, Layout)

struct SeatMapDeck {
  std::optional<std::string> Id;
  std::optional<RegistryList<SeatMapCabin>> Cabins;
  /// Row numbers of the deck's exits; a null element fails the entry.
  std::optional<std::vector<std::int32_t>> Exits;
  friend bool operator==(const SeatMapDeck&, const SeatMapDeck&) = default;
};
AISLEWING_JSON_FIELDS(SeatMapDeck, Id, Cabins, Exits)

/// One entry of the "seatMaps" registry: the cabin of an aircraft type.
struct SeatMapEntry {
  std::string Id;
  Boxed<RegistryList<std::string>> AircraftTypes;
  Boxed<RegistryList<std::string>> Classes;
  /// None: passengers type their seat number.
  Boxed<RegistryList<SeatMapDeck>> Decks;
  Boxed<std::string> Source;
  Boxed<std::string> LastVerified;
  Boxed<std::string> Confidence;
  Boxed<std::string> Notes;

  /// The cabin classes a seat map may name, in the order messages list them.
  static constexpr std::array<std::string_view, 4> CabinClasses{"first", "business",
                                                                "premium-economy", "economy"};
  /// The classes used when a seat map names none or no seat map is found.
  static constexpr std::array<std::string_view, 2> DefaultClasses{"business", "economy"};

  friend bool operator==(const SeatMapEntry&, const SeatMapEntry&) = default;
};
AISLEWING_JSON_FIELDS(SeatMapEntry, Id, AircraftTypes, Classes, Decks, Source, LastVerified,
                      Confidence, Notes)

}  // namespace aislewing::registry

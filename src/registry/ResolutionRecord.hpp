#pragma once

// Equality and printed form of the resolution records, built from the field list each record
// declares once:
//
//   struct ResolutionStep { std::string Topic; std::string Message; };
//   AISLEWING_RESOLUTION_RECORD(ResolutionStep, Topic, Message)
//
// declares the JSON field list (common/JsonBind.hpp) and gives the record
// - equality member by member, where lists, maps and JSON values compare by identity (the same
//   object), so two resolutions of the same request are equal in their text, not as records;
// - the printed form `ResolutionStep { Topic = type, Message = ... }`: an absent value prints as
//   nothing, a flag as True or False, nested records in their own form, lists, maps and JSON by
//   their kind ("List", "Map", "Json").

#include <ostream>
#include <ranges>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "common/Json.hpp"
#include "common/JsonBind.hpp"
#include "common/RecordPrint.hpp"

namespace aislewing::registry::detail {

template <typename T>
constexpr bool IsHeldByIdentity =
    ::aislewing::detail::IsVector<T>::value || ::aislewing::detail::IsStringMap<T>::value ||
    std::is_same_v<T, JsonObject> || std::is_same_v<T, JsonValue>;

template <typename T>
bool SameResolutionValue(const T& a, const T& b) {
  if constexpr (IsHeldByIdentity<T>) {
    return &a == &b;
  } else if constexpr (::aislewing::detail::IsOptional<T>::value) {
    return a.has_value() == b.has_value() && (!a || SameResolutionValue(*a, *b));
  } else if constexpr (std::is_same_v<T, double>) {
    return ::aislewing::NumbersEqual(a, b);
  } else {
    return a == b;
  }
}

template <typename T>
bool ResolutionEquals(const T& a, const T& b) {
  return ::aislewing::detail::ApplyJsonFields(
      [&](const auto&... field) {
        return (SameResolutionValue(a.*field.Pointer, b.*field.Pointer) && ...);
      },
      AislewingJsonFields(static_cast<const T*>(nullptr)));
}

template <typename T>
void PrintResolutionFields(std::ostream& os, const T& record);

template <typename T>
void PrintResolutionValue(std::ostream& os, const T& value) {
  if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, double>) {
    ::aislewing::PrintField(os, value);
  } else if constexpr (std::is_integral_v<T> || std::is_same_v<T, std::string>) {
    os << value;
  } else if constexpr (::aislewing::detail::IsOptional<T>::value) {
    if (value) PrintResolutionValue(os, *value);
  } else if constexpr (std::is_same_v<T, JsonObject> || std::is_same_v<T, JsonValue>) {
    os << "Json";
  } else if constexpr (::aislewing::detail::IsStringMap<T>::value) {
    os << "Map";
  } else if constexpr (std::ranges::range<T>) {
    os << "List";
  } else {
    PrintResolutionFields(os, value);
  }
}

/// A record by its field list, without its type name (the catalog's records print this way).
template <typename T>
void PrintResolutionFields(std::ostream& os, const T& record) {
  os << "{ ";
  const char* separator = "";
  ::aislewing::detail::ApplyJsonFields(
      [&](const auto&... field) {
        ((os << separator << field.Name << " = ", PrintResolutionValue(os, record.*field.Pointer),
          separator = ", "),
         ...);
      },
      AislewingJsonFields(static_cast<const T*>(nullptr)));
  os << " }";
}

}  // namespace aislewing::registry::detail

/// Declares the JSON field list of `Type` and its equality and printed form (see the top).
#define AISLEWING_RESOLUTION_RECORD(Type, ...)                                            \
  AISLEWING_JSON_FIELDS(Type, __VA_ARGS__)                                                \
  [[maybe_unused]] inline bool operator==(const Type& a, const Type& b) {                 \
    return ::aislewing::registry::detail::ResolutionEquals(a, b);                         \
  }                                                                                       \
  [[maybe_unused]] inline std::ostream& operator<<(std::ostream& os, const Type& value) { \
    os << #Type " ";                                                                      \
    ::aislewing::registry::detail::PrintResolutionFields(os, value);                      \
    return os;                                                                            \
  }

#pragma once

// The common rules of the records that cross the wire or land in files, built from the one field
// list each record declares:
//
//   struct PingBody {
//     std::int32_t Id = 0;
//     double T0 = 0;
//   };
//   AISLEWING_WIRE_RECORD(PingBody, Id, T0)
//
// declares the JSON field list (common/JsonBind.hpp, same entry syntax) and gives the record its
// equality and printed form:
// - equality compares every member in order; doubles as numbers with NaN equal to NaN, times by
//   the instant they denote, shared parts (Shared) by identity;
// - the printed form is `PingBody { Id = 7, T0 = 123.5 }`: an absent value prints as nothing, a
//   flag as True or False, numbers in their shortest form, nested records in their own form, and
//   lists and maps by their kind ("List", "Map") rather than their elements.
// The macro goes in the record's own namespace, right after the record.

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "common/JsonBind.hpp"
#include "common/RecordPrint.hpp"
#include "common/Shared.hpp"

namespace aislewing {
namespace detail {

template <typename T>
struct IsShared : std::false_type {};
template <typename T>
struct IsShared<::aislewing::Shared<T>> : std::true_type {};

template <typename T>
bool SameWireValue(const T& a, const T& b) {
  if constexpr (std::is_same_v<T, double>) {
    return ::aislewing::NumbersEqual(a, b);
  } else if constexpr (detail::IsOptional<T>::value) {
    return a.has_value() == b.has_value() && (!a || SameWireValue(*a, *b));
  } else if constexpr (::aislewing::detail::IsVector<T>::value) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!SameWireValue(a[i], b[i])) return false;
    }
    return true;
  } else {
    return a == b;
  }
}

template <typename T>
void PrintWireValue(std::ostream& os, const T& value) {
  if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, double>) {
    ::aislewing::PrintField(os, value);
  } else if constexpr (std::is_integral_v<T>) {
    os << value;
  } else if constexpr (std::is_same_v<T, std::string>) {
    os << value;
  } else if constexpr (detail::IsOptional<T>::value) {
    if (value) PrintWireValue(os, *value);
  } else if constexpr (::aislewing::detail::IsVector<T>::value) {
    os << "List";
  } else if constexpr (::aislewing::detail::IsStringMap<T>::value) {
    os << "Map";
  } else if constexpr (IsShared<T>::value) {
    if (value) PrintWireValue(os, *value);
  } else {
    os << value;
  }
}

template <typename T>
bool WireEquals(const T& a, const T& b) {
  return ::aislewing::detail::ApplyJsonFields(
      [&](const auto&... field) {
        return (SameWireValue(a.*field.Pointer, b.*field.Pointer) && ...);
      },
      AislewingJsonFields(static_cast<const T*>(nullptr)));
}

template <typename T>
std::ostream& WirePrint(std::ostream& os, std::string_view typeName, const T& record) {
  os << typeName << " { ";
  const char* separator = "";
  ::aislewing::detail::ApplyJsonFields(
      [&](const auto&... field) {
        ((os << separator << field.Name << " = ", PrintWireValue(os, record.*field.Pointer),
          separator = ", "),
         ...);
      },
      AislewingJsonFields(static_cast<const T*>(nullptr)));
  return os << " }";
}

}  // namespace detail
}  // namespace aislewing

/// Declares the JSON field list of `Type` and its equality and printed form (see the top).
#define AISLEWING_WIRE_RECORD(Type, ...)                                                  \
  AISLEWING_JSON_FIELDS(Type, __VA_ARGS__)                                                \
  [[maybe_unused]] inline bool operator==(const Type& a, const Type& b) {                 \
    return ::aislewing::detail::WireEquals(a, b);                               \
  }                                                                                       \
  [[maybe_unused]] inline std::ostream& operator<<(std::ostream& os, const Type& value) { \
    return ::aislewing::detail::WirePrint(os, #Type, value);                    \
  }

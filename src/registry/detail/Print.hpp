#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "common/NumberFormat.hpp"

namespace aislewing::registry::detail {

// Printed forms of registry records: an absent member prints as nothing, a list as its items in
// brackets.

inline void PrintMember(std::ostream& os, double value) {
  os << FormatNumber(value);
}

// Declared first so that each overload sees the others whatever their nesting.
template <typename T>
void PrintMember(std::ostream& os, const T& value);
template <typename T>
void PrintMember(std::ostream& os, const std::optional<T>& value);
template <typename T>
void PrintMember(std::ostream& os, const std::vector<T>& items);

template <typename T>
void PrintMember(std::ostream& os, const T& value) {
  os << value;
}

template <typename T>
void PrintMember(std::ostream& os, const std::optional<T>& value) {
  if (value) PrintMember(os, *value);
}

template <typename T>
void PrintMember(std::ostream& os, const std::vector<T>& items) {
  os << '[';
  const char* separator = " ";
  for (const auto& item : items) {
    os << separator;
    PrintMember(os, item);
    separator = ", ";
  }
  os << (items.empty() ? "]" : " ]");
}

}  // namespace aislewing::registry::detail

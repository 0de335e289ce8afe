#pragma once

#include <cmath>
#include <optional>
#include <ostream>
#include <vector>

#include "common/NumberFormat.hpp"

// Equality and printed forms shared by the hand-written records of every folder: numbers compare
// with NaN equal to NaN; a number prints in its shortest round-trip form, an absent member as
// nothing, a flag as "True" or "False", a list as its items in brackets ("[ 1, 2 ]", "[]").

namespace aislewing {

inline bool NumbersEqual(double a, double b) {
  return a == b || (std::isnan(a) && std::isnan(b));
}
inline bool NumbersEqual(const std::optional<double>& a, const std::optional<double>& b) {
  return a.has_value() == b.has_value() && (!a || NumbersEqual(*a, *b));
}

inline void PrintField(std::ostream& os, bool value) {
  os << (value ? "True" : "False");
}
inline void PrintField(std::ostream& os, double value) {
  os << FormatNumber(value);
}

// Declared first so that each overload sees the others whatever their nesting.
template <typename T>
void PrintField(std::ostream& os, const T& value);
template <typename T>
void PrintField(std::ostream& os, const std::optional<T>& value);
template <typename T>
void PrintField(std::ostream& os, const std::vector<T>& items);

template <typename T>
void PrintField(std::ostream& os, const T& value) {
  os << value;
}

template <typename T>
void PrintField(std::ostream& os, const std::optional<T>& value) {
  if (value) PrintField(os, *value);
}

template <typename T>
void PrintField(std::ostream& os, const std::vector<T>& items) {
  os << '[';
  const char* separator = " ";
  for (const auto& item : items) {
    os << separator;
    PrintField(os, item);
    separator = ", ";
  }
  os << (items.empty() ? "]" : " ]");
}

}  // namespace aislewing

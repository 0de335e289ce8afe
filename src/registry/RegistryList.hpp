#pragma once

#include <ostream>
#include <utility>
#include <vector>

#include "common/Json.hpp"
#include "common/JsonBind.hpp"
#include "common/JsonWriter.hpp"
#include "common/RecordPrint.hpp"

namespace aislewing::registry {

/// A list of texts or records in a registry entry. A JSON null element is dropped when the list is
/// read: the list's users would otherwise meet an empty text or a blank record they can't tell
/// from a written one. (Lists of numbers stay plain vectors: a null there fails the entry.)
template <typename T>
struct RegistryList : std::vector<T> {
  using std::vector<T>::vector;
  RegistryList() = default;
  RegistryList(std::vector<T> items) : std::vector<T>(std::move(items)) {}
};

template <typename T>
void ReadJson(const JsonValue& json, RegistryList<T>& out) {
  out.clear();
  if (json.IsNull()) return;
  if (!json.IsArray()) {
    std::vector<T> probe;
    ReadJsonValue(json, probe);  // throws the reader's wrong-kind error
    return;
  }
  const auto& items = json.AsArray();
  out.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (items[i].IsNull()) continue;
    T item{};
    try {
      ReadJsonValue(items[i], item);
    } catch (const JsonError& error) {
      throw error.Within("[" + std::to_string(i) + "]");
    }
    out.push_back(std::move(item));
  }
}

template <typename T>
void WriteJson(JsonWriter& writer, const RegistryList<T>& list) {
  WriteJsonValue(writer, static_cast<const std::vector<T>&>(list));
}

template <typename T>
std::ostream& operator<<(std::ostream& os, const RegistryList<T>& list) {
  PrintField(os, static_cast<const std::vector<T>&>(list));
  return os;
}

}  // namespace aislewing::registry

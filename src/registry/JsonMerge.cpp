/*
 * Writes the members of one JSON object into another in place and, on request, keeps a map from
 * dotted path to the package that supplied the value. Merge recurses into nested objects and
 * treats other values as leaves. Records that no longer hold are removed before the target
 * changes.
 */
#include "registry/JsonMerge.hpp"

#include <algorithm>
#include <vector>

namespace aislewing::registry {
namespace {

/// Removes the records below `path`, and that of `path` itself unless `keepOwn`.
void RemoveRecords(OrderedMap<std::string, std::string>* sources, std::string_view path,
                   bool keepOwn) {
  if (sources == nullptr || sources->empty()) return;
  // Keys are gathered first, so nothing is erased from the map while the loop walks it.
  std::vector<std::string> gone;
  for (const auto& [key, label] : *sources) {
    // For "a.b" this takes "a.b.c" but not "a.bc"; the size test keeps the index in range.
    const bool below = key.size() > path.size() && key.starts_with(path) && key[path.size()] == '.';
    if (below || (!keepOwn && key == path)) gone.push_back(key);
  }
  for (const auto& key : gone) sources->Erase(key);
}

}  // namespace

std::int32_t JsonMerge::Merge(JsonObject& target, const JsonObject& source, std::string_view prefix,
                              std::span<const std::string_view> skip,
                              OrderedMap<std::string, std::string>* sources,
                              const std::string* package) {
  std::int32_t count = 0;
  for (const auto& [name, value] : source) {
    if (std::find(skip.begin(), skip.end(), std::string_view(name)) != skip.end()) continue;
    std::string path = prefix.empty() ? name : std::string(prefix) + "." + name;
    if (value.IsObject()) {
      JsonValue* child = target.Find(name);
      // A missing or plain value gives way to an empty object, so an empty source object still
      // replaces a number, yet adds nothing to the count.
      if (child == nullptr || !child->IsObject()) {
        RemoveSources(sources, path);
        target.Set(name, JsonObject());
        child = target.Find(name);
      }
      count += Merge(child->AsObject(), value.AsObject(), path, {}, sources, package);
    } else {
      const bool record = sources != nullptr && package != nullptr;
      // A recorded value overwrites its own record in place, so the map keeps a stable order.
      RemoveRecords(sources, path, record);
      target.Set(name, value);
      if (record) sources->InsertOrAssign(path, *package);
      ++count;
    }
  }
  return count;
}

void JsonMerge::RemoveSources(OrderedMap<std::string, std::string>* sources,
                              std::string_view path) {
  RemoveRecords(sources, path, false);
}

}  // namespace aislewing::registry

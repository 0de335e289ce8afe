#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/Json.hpp"
#include "common/OrderedMap.hpp"

namespace aislewing::registry {

/// Lays one JSON object over another: members of the upper object win, nested objects merge
/// member by member, every other value (null included) replaces what was there. Values are deep
/// copies; a member the target already has keeps its place.
class JsonMerge {
 public:
  JsonMerge() = delete;

  /// Merges `source` into `target`; returns the number of non-object values written. `prefix` is
  /// the dotted path of `target` within the whole merge ("" at the top). Names in `skip` are
  /// skipped at the top level only (exact). With both `sources` and `package` given, every value
  /// written records `package` under its dotted path.
  static std::int32_t Merge(JsonObject& target, const JsonObject& source, std::string_view prefix,
                            std::span<const std::string_view> skip,
                            OrderedMap<std::string, std::string>* sources,
                            const std::string* package);

  /// Removes the record of `path` and of every path below it (`path` + "."); nothing for none.
  static void RemoveSources(OrderedMap<std::string, std::string>* sources, std::string_view path);
};

}  // namespace aislewing::registry

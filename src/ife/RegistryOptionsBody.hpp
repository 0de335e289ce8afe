#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/JsonBind.hpp"

namespace aislewing::ife {

/// One airline or IFE system the bridge window offers for a choice.
struct OptionItem {
  /// The airline key or the system id.
  std::string Id;
  std::string Name;
  std::optional<std::string> Note;
  friend bool operator==(const OptionItem&, const OptionItem&) = default;
};
AISLEWING_JSON_FIELDS(OptionItem, Id, Name, Note)

/// One GUI the bridge window offers for a choice.
struct GuiOption {
  std::string Id;
  /// The entry's name, else its id.
  std::string Name;
  std::string System;
  std::optional<std::string> Airline;
  bool Default = false;
  friend bool operator==(const GuiOption&, const GuiOption&) = default;
};
AISLEWING_JSON_FIELDS(GuiOption, Id, Name, System, Airline, Default)

/// The choices of the bridge window's resolution controls, from the last package load.
struct RegistryOptionsBody {
  std::vector<OptionItem> Airlines;
  std::vector<OptionItem> Systems;
  std::vector<GuiOption> Guis;
  friend bool operator==(const RegistryOptionsBody&, const RegistryOptionsBody&) = default;
};
AISLEWING_JSON_FIELDS(RegistryOptionsBody, Airlines, Systems, Guis)

}  // namespace aislewing::ife

#pragma once

#include <optional>
#include <string>

#include "common/Json.hpp"
#include "common/JsonBind.hpp"
#include "registry/Boxed.hpp"
#include "registry/RegistryList.hpp"

namespace aislewing::registry {

/// One entry of the "guis" registry: a layout of one IFE system, optionally an airline's own.
struct GuiEntry {
  std::string Id;
  std::optional<std::string> Name;
  std::string System;
  std::optional<std::string> Airline;
  bool Default = false;
  Boxed<JsonObject> Presentation;
  std::optional<RegistryList<std::string>> References;
  std::optional<std::string> Source;
  std::optional<std::string> LastVerified;
  std::optional<std::string> Confidence;
  std::optional<std::string> Notes;
  friend bool operator==(const GuiEntry&, const GuiEntry&) = default;
};
AISLEWING_JSON_FIELDS(GuiEntry, Id, Name, System, Airline, Default, Presentation, References,
                      Source, LastVerified, Confidence, Notes)

}  // namespace aislewing::registry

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
  Boxed<std::string> Name;
  std::string System;
  Boxed<std::string> Airline;
  bool Default = false;
  Boxed<JsonObject> Presentation;
  Boxed<RegistryList<std::string>> References;
  Boxed<std::string> Source;
  Boxed<std::string> LastVerified;
  Boxed<std::string> Confidence;
  Boxed<std::string> Notes;
  friend bool operator==(const GuiEntry&, const GuiEntry&) = default;
};
AISLEWING_JSON_FIELDS(GuiEntry, Id, Name, System, Airline, Default, Presentation, References,
                      Source, LastVerified, Confidence, Notes)

}  // namespace aislewing::registry

#pragma once

#include <iosfwd>

#include "common/JsonBind.hpp"

namespace aislewing::flight {

/// Which public-address sources the cabin listens to. A flag the settings file leaves out is on.
struct PaSourceSettings {
  bool Aislewing = true;
  bool SayIntentions = true;
  bool Cabby = true;

  friend bool operator==(const PaSourceSettings&, const PaSourceSettings&) = default;
  friend std::ostream& operator<<(std::ostream& os, const PaSourceSettings& value);
};
AISLEWING_JSON_FIELDS(PaSourceSettings, Aislewing, SayIntentions, Cabby)

}  // namespace aislewing::flight

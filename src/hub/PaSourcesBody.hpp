#pragma once

#include <optional>

#include "common/WireRecord.hpp"

namespace aislewing::hub {

/// Which announcement sources the cabin listens to, as the bridge window edits them. Absent
/// flags read as off; an absent Cabby keeps the stored value.
struct PaSourcesBody {
  bool Aislewing = false;
  bool SayIntentions = false;
  std::optional<bool> Cabby;
};
AISLEWING_WIRE_RECORD(PaSourcesBody, Aislewing, SayIntentions, Cabby)

}  // namespace aislewing::hub

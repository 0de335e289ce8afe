// The settings file: any bytes as the text of "settings.json", read from memory (no disk, so
// the target runs as fast as the other parsers). Whatever the reader makes of it is formatted as
// the store saves it and must read back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "common/Json.hpp"
#include "flight/BridgeSettingsStore.hpp"
#include "fuzz/FuzzSupport.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace aislewing;
  if (size > flight::BridgeSettingsStore::MaxSettingsFileBytes) return 0;
  std::optional<flight::BridgeSettings> settings;
  try {
    settings = flight::BridgeSettingsStore::Parse(std::string(fuzz::Text(data, size)));
  } catch (const JsonError&) {
    return 0;  // the store warns and uses all-absent settings
  }
  const auto saved = settings.value_or(flight::BridgeSettings{});
  const auto again = flight::BridgeSettingsStore::Parse(flight::BridgeSettingsStore::Format(saved));
  if (!again || !(*again == saved)) std::abort();
  return 0;
}

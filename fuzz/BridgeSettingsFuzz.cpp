// The settings file: any bytes as "settings.json" in a data folder. Whatever the store makes of
// it is saved and must read back the same.
#include <cstddef>
#include <cstdint>

#include "common/Log.hpp"
#include "flight/BridgeSettingsStore.hpp"
#include "fuzz/FuzzSupport.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace aislewing;
  static LogManager quiet;  // no sinks: the warning about a bad file goes nowhere
  const auto folder = fuzz::TempFolder();
  fuzz::WriteTempFile(flight::BridgeSettingsStore::SettingsFileName, fuzz::Text(data, size));
  flight::BridgeSettingsStore store(folder, Logger("Fuzz", quiet));
  const auto settings = store.Get();
  store.Save(*settings);
  flight::BridgeSettingsStore again(folder, Logger("Fuzz", quiet));
  if (!(*again.Get() == *settings)) std::abort();
  return 0;
}

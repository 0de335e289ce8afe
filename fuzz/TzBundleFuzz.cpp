// Tz bundles: any bytes as a bundle, read under a small cap; every zone that reads is asked for
// an instant.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "common/Gzip.hpp"
#include "fuzz/FuzzSupport.hpp"
#include "registry/TzDatabase.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace aislewing;
  std::istringstream stream{std::string(fuzz::Text(data, size))};
  try {
    const auto database = registry::TzDatabase::Read(stream, 1 << 20);
    for (const auto& id : database.Ids()) {
      const auto* zone = database.Find(id);
      if (zone == nullptr) std::abort();
      (void)zone->At(1'700'000'000);
    }
  } catch (const InvalidDataError&) {
  }
  return 0;
}

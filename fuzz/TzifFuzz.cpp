// TZif files: any bytes as one zone's file; a zone that reads answers for instants around and far
// from its transitions.
#include <cstddef>
#include <cstdint>
#include <limits>

#include "common/Gzip.hpp"
#include "fuzz/FuzzSupport.hpp"
#include "registry/TzifZone.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace aislewing;
  try {
    const auto zone = registry::TzifZone::Parse(fuzz::Text(data, size));
    for (const std::int64_t at :
         {std::numeric_limits<std::int64_t>::min(), std::int64_t{-1} << 59, std::int64_t{0},
          std::int64_t{1'700'000'000}, std::int64_t{4'102'444'800}, std::int64_t{1} << 59,
          std::numeric_limits<std::int64_t>::max()}) {
      (void)zone.At(at);
    }
    for (const auto transition : zone.Transitions()) {
      (void)zone.At(transition);
      (void)zone.At(transition - 1);
    }
  } catch (const InvalidDataError&) {
  }
  return 0;
}

// Time-zone boundary file: the input is the file's inflated content, compressed here (input that
// already starts like gzip is taken as it is), read under small caps; what reads is then queried.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "common/Gzip.hpp"
#include "fuzz/FuzzSupport.hpp"
#include "registry/TimeZoneBoundaries.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace aislewing;
  const auto text = fuzz::Text(data, size);
  const bool gzip = text.size() >= 2 && text[0] == '\x1f' && text[1] == '\x8b';
  std::istringstream stream(gzip ? std::string(text) : GzipCompress(text, 1));
  registry::BoundaryLimits limits;
  limits.MaxBytes = 1 << 20;
  limits.MaxVertices = 1 << 16;
  limits.MaxGridEntries = 1 << 16;
  try {
    const auto boundaries = registry::TimeZoneBoundaries::Read(stream, limits);
    for (const auto& [lat, lon] :
         {std::pair{0.0, 0.0}, {52.37, 4.9}, {-33.9, 151.2}, {90.0, 180.0}, {-90.0, -180.0}}) {
      (void)boundaries.ZoneAt(lat, lon);
    }
    boundaries.ZonesNear(10, 10, 50, [](const std::string&) { return true; });
  } catch (const InvalidDataError&) {
  }
  return 0;
}

// Retry-After values: any text, as delta-seconds or an HTTP date; a wait read is never negative
// and never beyond a day, whatever the current time.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "common/DateTimeOffset.hpp"
#include "fuzz/FuzzSupport.hpp"
#include "pois/RetryAfter.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace aislewing;
  for (const DateTimeOffset now :
       {DateTimeOffset{0, 0}, DateTimeOffset::FromParts(2024, 6, 1, 12, 0, 0),
        DateTimeOffset{DateTimeOffset::MaxTicks, 0}}) {
    const auto wait = pois::RetryAfter::Parse(fuzz::Text(data, size), now);
    if (wait && (wait->count() < 0 || *wait > pois::RetryAfter::MaxWait)) std::abort();
  }
  return 0;
}

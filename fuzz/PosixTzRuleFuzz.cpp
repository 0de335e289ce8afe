// POSIX TZ rules: any text; a rule that parses answers for instants across the whole range.
#include <cstddef>
#include <cstdint>
#include <limits>

#include "fuzz/FuzzSupport.hpp"
#include "registry/PosixTzRule.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace aislewing;
  const auto rule = registry::PosixTzRule::Parse(fuzz::Text(data, size));
  if (!rule) return 0;
  for (const std::int64_t at :
       {std::numeric_limits<std::int64_t>::min(), std::int64_t{-1} << 59, std::int64_t{-1},
        std::int64_t{0}, std::int64_t{951'782'400}, std::int64_t{1'700'000'000},
        std::int64_t{1} << 59, std::numeric_limits<std::int64_t>::max()}) {
    (void)rule->At(at);
  }
  return 0;
}

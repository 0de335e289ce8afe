// Stored guides: the input is a guide cache file's text, read and, when it reads, written back.
#include <cstddef>
#include <cstdint>

#include "common/Json.hpp"
#include "common/JsonBind.hpp"
#include "destination/GuideCache.hpp"
#include "fuzz/FuzzSupport.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace aislewing;
  try {
    const auto guide = destination::GuideCache::Read(fuzz::Text(data, size));
    if (guide) (void)destination::GuideCache::Write(*guide);
  } catch (const JsonError&) {
  } catch (const JsonWriteError&) {
  }
  return 0;
}

// Cached airport layouts: the input is a cache file's text, read as the layout of one code and,
// when it reads, written back.
#include <cstddef>
#include <cstdint>

#include "common/Json.hpp"
#include "common/JsonBind.hpp"
#include "fuzz/FuzzSupport.hpp"
#include "ife/AirportLayoutService.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace aislewing;
  try {
    const auto layout = ife::AirportLayoutService::ParseCached(fuzz::Text(data, size), "EPGD");
    if (layout) (void)ToJson(*layout);
  } catch (const JsonError&) {
  } catch (const JsonWriteError&) {
  }
  return 0;
}

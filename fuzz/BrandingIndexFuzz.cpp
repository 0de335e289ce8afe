// The branding cache's "index.json": read, written back and read again to the same index; every
// record kept has a type the logo route serves as an image.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/Json.hpp"
#include "common/JsonBind.hpp"
#include "fuzz/FuzzSupport.hpp"
#include "ife/BrandingAssetService.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace aislewing;
  using ife::BrandingAssetService;
  BrandingAssetService::Index index;
  try {
    index = BrandingAssetService::ParseIndex(fuzz::Text(data, size));
  } catch (const JsonError&) {
    return 0;
  }
  for (const auto& [file, entry] : index) {
    if (entry.Record && !BrandingAssetService::IsRasterType(entry.Record->ContentType)) {
      std::abort();
    }
  }
  std::string text;
  try {
    text = ToJson(index);
  } catch (const JsonWriteError&) {
    return 0;  // too deep to write; never the case for an index the service builds
  }
  if (!(BrandingAssetService::ParseIndex(text) == index)) std::abort();
  return 0;
}

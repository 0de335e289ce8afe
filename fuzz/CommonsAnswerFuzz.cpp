// Media-repository answers read into photo candidates, and author lines cleaned: no crash, and a
// cleaned line is valid UTF-8 of at most 120 UTF-16 units that never starts or ends with a space.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/Text.hpp"
#include "fuzz/FuzzSupport.hpp"
#include "pois/CommonsPhotoSource.hpp"
#include "pois/PoiSourceError.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace aislewing;
  using pois::CommonsPhotoSource;
  const std::string text(fuzz::Text(data, size));
  if (const auto clean = CommonsPhotoSource::CleanText(text)) {
    if (clean->empty() || !Text::IsValidUtf8(*clean) || Text::Utf16Length(*clean) > 120 ||
        clean->front() == ' ' || clean->back() == ' ') {
      std::abort();
    }
  }
  try {
    for (const auto& candidate : CommonsPhotoSource::ReadPages(text)) {
      if (candidate.Url.find('?') != std::string::npos) std::abort();
    }
  } catch (const pois::PoiSourceError&) {
  }
  return 0;
}

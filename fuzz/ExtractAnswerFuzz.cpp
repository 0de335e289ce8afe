// Encyclopedia answers of intro extracts, read the way the place source reads them: through the
// answer's normalisations and redirects back to the titles asked, each page's text made short.
// No crash; every summary kept is non-empty valid UTF-8 of at most 701 UTF-16 units.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "common/Text.hpp"
#include "fuzz/FuzzSupport.hpp"
#include "pois/PoiSourceError.hpp"
#include "pois/WikimediaPoiSource.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace aislewing;
  try {
    for (const auto& [title, summary] :
         pois::WikimediaPoiSource::ReadExtracts(fuzz::Text(data, size))) {
      if (summary.empty() || !Text::IsValidUtf8(summary) || Text::Utf16Length(summary) > 701) {
        std::abort();
      }
    }
  } catch (const pois::PoiSourceError&) {
  }
  return 0;
}

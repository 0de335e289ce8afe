// Knowledge-base answers read into rows and through every row parser, and encyclopedia intro
// texts made short: no crash, and a summary is valid UTF-8 of at most 701 UTF-16 units.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/Text.hpp"
#include "fuzz/FuzzSupport.hpp"
#include "pois/PoiSourceError.hpp"
#include "pois/WikimediaPoiSource.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace aislewing;
  using pois::WikimediaPoiSource;
  const std::string text(fuzz::Text(data, size));
  const std::string summary = WikimediaPoiSource::Summary(&text);
  if (!Text::IsValidUtf8(summary) || Text::Utf16Length(summary) > 701) std::abort();
  try {
    for (const auto& row : WikimediaPoiSource::ReadRows(text)) {
      for (const auto& [name, value] : row) {
        (void)WikimediaPoiSource::TryParsePoint(&value);
        (void)WikimediaPoiSource::ParseInt(&value);
        (void)WikimediaPoiSource::ParsePairs(&value, &WikimediaPoiSource::LabelLanguages());
        (void)WikimediaPoiSource::ParseImages(&value);
        (void)WikimediaPoiSource::IsItemId(WikimediaPoiSource::LastSegment(value));
      }
      (void)WikimediaPoiSource::ParseFacts(row);
    }
  } catch (const pois::PoiSourceError&) {
  }
  return 0;
}

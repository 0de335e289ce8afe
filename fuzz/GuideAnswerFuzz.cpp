// Travel-wiki and knowledge-base answers through the guide source's readers: search, entities,
// parse, coordinates with the title map, and page properties. No crash; only the source's own
// error escapes; what comes out is valid UTF-8, coordinates lie on the globe, image names have no
// underscores and labels sit under the language keys the bridge reads.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/Text.hpp"
#include "destination/WikivoyageGuideSource.hpp"
#include "fuzz/FuzzSupport.hpp"
#include "pois/PoiSourceError.hpp"
#include "pois/WikimediaPoiSource.hpp"

namespace {

using namespace aislewing;
using destination::WikivoyageGuideSource;

using aislewing::fuzz::Check;

void CheckText(const std::string& text) {
  Check(Text::IsValidUtf8(text));
}

bool IsLabelKey(const std::string& key) {
  for (const auto& [code, mapped] : pois::WikimediaPoiSource::LabelLanguages()) {
    if (mapped == key) return true;
  }
  return false;
}

// Each reader on its own, so that one reader's failure does not hide the others.
template <typename Read>
void Try(Read read) {
  try {
    read();
  } catch (const pois::PoiSourceError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  JsonValue root;
  try {
    root = WikivoyageGuideSource::ReadDocument(fuzz::Text(data, size));
  } catch (const pois::PoiSourceError&) {
    return 0;
  }
  WikivoyageGuideSource::IsMaxlag(root);
  Try([&] {
    if (const auto id = WikivoyageGuideSource::ReadSearch(root)) CheckText(*id);
  });
  Try([&] {
    for (const auto& [id, links] : WikivoyageGuideSource::ReadEntities(root)) {
      CheckText(id);
      for (const auto& [key, label] : links.Labels) {
        Check(IsLabelKey(key) && !label.empty());
        CheckText(label);
      }
      for (const auto& [key, title] : links.Titles) {
        Check(!title.empty());
        CheckText(key);
        CheckText(title);
      }
    }
  });
  Try([&] {
    if (const auto article = WikivoyageGuideSource::ReadParse(root, "Asked")) {
      CheckText(article->Title);
      CheckText(article->Text);
    }
  });
  Try([&] {
    for (const auto& [title, point] : WikivoyageGuideSource::ReadCoordinates(root)) {
      CheckText(title);
      Check(std::isfinite(point.first) && std::abs(point.first) <= 90);
      Check(std::isfinite(point.second) && std::abs(point.second) <= 180);
    }
  });
  Try([&] {
    if (root.IsObject()) {
      if (const JsonValue* query = root.AsObject().Find("query")) {
        for (const auto& [to, from] : WikivoyageGuideSource::Redirects(*query)) {
          CheckText(to);
          CheckText(from);
        }
      }
    }
  });
  Try([&] {
    for (const auto& [id, fame] : WikivoyageGuideSource::ReadPageProps(root)) {
      CheckText(id);
      if (fame.Image) {
        CheckText(*fame.Image);
        Check(fame.Image->find('_') == std::string::npos);
      }
    }
  });
  return 0;
}

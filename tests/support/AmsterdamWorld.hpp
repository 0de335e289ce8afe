#pragma once

#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>

#include "common/Clock.hpp"
#include "common/DateTimeOffset.hpp"
#include "common/HttpClient.hpp"
#include "destination/WikivoyageGuideSource.hpp"
#include "pois/WikimediaPoiSource.hpp"

namespace aislewing::test {

/// The media repository's answer about one free landscape JPEG, "File:Castle One.jpg" by Ann
/// Smith, for any question about it or search that finds it.
inline std::string CommonsPhotoAnswer() {
  return R"({"batchcomplete":true,"query":{"pages":[{"title":"File:Castle One.jpg",)"
         R"("imageinfo":[{"width":1600,"height":1200,"mime":"image/jpeg",)"
         R"("url":"https://upload.wikimedia.org/wikipedia/commons/a/ab/Castle_One.jpg",)"
         R"("descriptionurl":"https://commons.wikimedia.org/wiki/File:Castle_One.jpg",)"
         R"("extmetadata":{"License":{"value":"cc-by-sa-4.0"},)"
         R"("LicenseShortName":{"value":"CC BY-SA 4.0"},)"
         R"("Artist":{"value":"<a href=\"/wiki/User:Ann\">Ann Smith</a>"}}}]}]}})";
}

/// One answer row of the knowledge base for any place query: Amsterdam (Q9899), the place an
/// airport serves, with its names.
inline std::string AmsterdamPlaceAnswer() {
  return R"({"head":{"vars":[]},"results":{"bindings":[{)"
         R"("place":{"type":"uri","value":"http://www.wikidata.org/entity/Q9899"},)"
         R"("item":{"type":"uri","value":"http://www.wikidata.org/entity/Q9899"},)"
         R"("sl":{"value":"200"},)"
         R"j("c":{"value":"Point(4.9 52.37)"},"names":{"value":"en=Amsterdam\tnl=Amsterdam"}}]}})j";
}

/// The bytes the media repository's file host sends for any photo: a JPEG as far as the marker
/// tells.
inline std::string JpegFile() {
  return std::string("\xFF\xD8\xFF\xE0") + std::string(2000, 'j');
}

/// Whether a form body carries this field with this value.
inline bool FormBodyHas(std::string_view body, std::string_view name, std::string_view value) {
  const std::string field = FormUrlEncode({{std::string(name), std::string(value)}});
  return body == field || body.starts_with(field + "&") ||
         body.find("&" + field + "&") != std::string_view::npos || body.ends_with("&" + field);
}

/// A report of the aviation weather service, observed at the clock's present time, as a list of
/// one.
inline std::string WeatherReportList(const Clock& clock, std::string_view icao, double lat,
                                     double lon) {
  const auto observed =
      (clock.UtcNow().UtcTicks() - DateTimeOffset::UnixEpochTicks) / DateTimeOffset::TicksPerSecond;
  return fmt::format(
      R"([{{"icaoId":"{}","lat":{},"lon":{},"obsTime":{},"temp":12,"wdir":240,"wspd":10,)"
      R"("cover":"FEW","rawOb":"{} 24010KT 9999 FEW030 12/08 Q1015"}}])",
      icao, lat, lon, observed, icao);
}

/// The body the outside services answer `request` with, as a flight to Amsterdam needs them: the
/// knowledge base gives a castle and a town beside the mock route (and no country places), and
/// Amsterdam as the city the destination serves; the encyclopedia, the media repository and the
/// travel wiki give the castle's article, its photo and Amsterdam's guide; the weather service
/// reports for both airports and the town. None for anything else.
inline std::optional<std::string> AmsterdamFlightAnswer(const HttpRequest& request,
                                                        const Clock& clock) {
  const auto has = [&](std::string_view name, std::string_view value) {
    return FormBodyHas(request.Body, name, value);
  };
  if (request.Url == pois::WikimediaPoiSource::DefaultEndpoint) {
    const auto asks = [&](std::string_view text) {
      return request.Body.find(FormUrlEncode({{"q", std::string(text)}}).substr(2)) !=
             std::string::npos;
    };
    if (asks("wdt:P17 ?country")) return R"({"head":{"vars":[]},"results":{"bindings":[]}})";
    if (asks("wdt:P931") || asks("Q9899")) return AmsterdamPlaceAnswer();
    return R"({"head":{"vars":[]},"results":{"bindings":[{)"
           R"("item":{"type":"uri","value":"http://www.wikidata.org/entity/Q1"},)"
           R"("cls":{"value":"http://www.wikidata.org/entity/Q23413"},"sl":{"value":"40"},)"
           R"j("c":{"value":"Point(11.6 54.0)"},"names":{"value":"en=Castle One\tde=Burg Eins"},)j"
           R"("images":{"value":"1=http://commons.wikimedia.org/wiki/)"
           R"(Special:FilePath/Castle%20One.jpg"},)"
           R"("titles":{"value":"en=Castle One"}},{)"
           R"("item":{"type":"uri","value":"http://www.wikidata.org/entity/Q2"},)"
           R"("cls":{"value":"http://www.wikidata.org/entity/Q486972"},"sl":{"value":"120"},)"
           R"j("c":{"value":"Point(11.8 54.05)"},"names":{"value":"en=Town Two"}}]}})j";
  }
  if (request.Url == destination::WikivoyageGuideSource::KnowledgeBaseEndpoint) {
    if (has("list", "search")) {
      return R"({"batchcomplete":true,"query":{"search":[{"ns":0,"title":"Q9694"}]}})";
    }
    if (has("action", "wbgetentities")) {
      return R"({"entities":{"Q9899":{"id":"Q9899","sitelinks":{)"
             R"("enwiki":{"site":"enwiki","title":"Amsterdam"},)"
             R"("enwikivoyage":{"site":"enwikivoyage","title":"Amsterdam"}}},)"
             R"("Q9694":{"id":"Q9694","sitelinks":{)"
             R"("enwiki":{"site":"enwiki","title":"Amsterdam Airport Schiphol"}}}},)"
             R"("success":1})";
    }
    if (has("ppprop", "wb-sitelinks")) {
      return R"({"batchcomplete":true,"query":{"pages":[{"pageid":2,"ns":0,)"
             R"("title":"Q9694","pageprops":{"wb-sitelinks":"60"},)"
             R"("pageimage":"Castle_One.jpg"}]}})";
    }
  }
  if (request.Url == destination::WikivoyageGuideSource::TravelWikiEndpoint &&
      has("action", "parse") && has("page", "Amsterdam")) {
    return R"({"parse":{"title":"Amsterdam","pageid":1,"wikitext":")"
           R"(Amsterdam is the capital of the Netherlands, a city of canals, bridges and narrow )"
           R"(gabled houses that grew rich on the sea trade of the seventeenth century.\n\n)"
           R"(Its old centre rings the harbour in half circles of canals, and most sights lie )"
           R"(within an easy walk or a short tram ride of the central station.\n"}})";
  }
  if (request.Url == "https://en.wikipedia.org/w/api.php") {
    return R"({"query":{"pages":[{"title":"Castle One","extract":"A castle."}]}})";
  }
  if (request.Url == "https://commons.wikimedia.org/w/api.php") return CommonsPhotoAnswer();
  if (request.Url.starts_with("https://upload.wikimedia.org/wikipedia/commons/")) {
    return JpegFile();
  }
  if (UrlHost(request.Url) == "aviationweather.gov") {
    if (request.Url.find("ids=EHAM") != std::string::npos) {
      return WeatherReportList(clock, "EHAM", 52.31, 4.76);
    }
    if (request.Url.find("ids=EPGD") != std::string::npos) {
      return WeatherReportList(clock, "EPGD", 54.38, 18.47);
    }
    if (request.Url.find("bbox=") != std::string::npos) {
      return WeatherReportList(clock, "ETNL", 54.08, 11.85);
    }
  }
  return std::nullopt;
}

}  // namespace aislewing::test

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "common/HttpClient.hpp"
#include "destination/WikivoyageGuideSource.hpp"
#include "host/TestBridge.hpp"
#include "pois/WikimediaPoiSource.hpp"
#include "support/ManualClock.hpp"

namespace aislewing::host {
namespace {

using namespace std::chrono_literals;
using aislewing::test::FakeHttpTransport;
using destination::WikivoyageGuideSource;

/// Whether a form body carries this field with this value.
bool RecoveryFormHas(const HttpRequest& request, std::string_view name, std::string_view value) {
  const std::string field = FormUrlEncode({{std::string(name), std::string(value)}});
  return request.Body == field || request.Body.starts_with(field + "&") ||
         request.Body.find("&" + field + "&") != std::string::npos ||
         request.Body.ends_with("&" + field);
}

/// The knowledge base's answer to a query: Amsterdam for what the destination asks about it, no
/// country places, and otherwise one castle beside the mock route with names, an article and a
/// photo.
std::string RecoveryKnowledgeAnswer(const HttpRequest& request) {
  const auto asks = [&](std::string_view text) {
    return request.Body.find(FormUrlEncode({{"q", std::string(text)}}).substr(2)) !=
           std::string::npos;
  };
  if (asks("wdt:P17 ?country")) return R"({"head":{"vars":[]},"results":{"bindings":[]}})";
  if (asks("wdt:P931") || asks("Q9899")) return test::AmsterdamPlaceAnswer();
  return R"({"head":{"vars":[]},"results":{"bindings":[{)"
         R"("item":{"type":"uri","value":"http://www.wikidata.org/entity/Q1"},)"
         R"("cls":{"value":"http://www.wikidata.org/entity/Q23413"},"sl":{"value":"40"},)"
         R"j("c":{"value":"Point(11.6 54.0)"},"names":{"value":"en=Castle One\tde=Burg Eins"},)j"
         R"("images":{"value":"1=http://commons.wikimedia.org/wiki/)"
         R"(Special:FilePath/Castle%20One.jpg"},)"
         R"("titles":{"value":"en=Castle One"}}]}})";
}

/// The outside services as a flight to Amsterdam needs them; the knowledge base's host refuses
/// every connection until `back` (monotonic time of the test's clock).
HttpResult RecoveryAnswer(const HttpRequest& request, const Clock& clock, Clock::Duration back) {
  const auto answer = [](std::string body) {
    return FakeHttpTransport::Response(200, std::move(body));
  };
  if (request.Url == pois::WikimediaPoiSource::DefaultEndpoint) {
    if (clock.Monotonic() < back) {
      return FakeHttpTransport::Failure(HttpErrorKind::Network, "Connection refused");
    }
    return answer(RecoveryKnowledgeAnswer(request));
  }
  if (request.Url == WikivoyageGuideSource::KnowledgeBaseEndpoint) {
    if (RecoveryFormHas(request, "list", "search")) {
      return answer(R"({"batchcomplete":true,"query":{"search":[{"ns":0,"title":"Q9694"}]}})");
    }
    if (RecoveryFormHas(request, "action", "wbgetentities")) {
      return answer(R"({"entities":{"Q9899":{"id":"Q9899","sitelinks":{)"
                    R"("enwiki":{"site":"enwiki","title":"Amsterdam"},)"
                    R"("enwikivoyage":{"site":"enwikivoyage","title":"Amsterdam"}}},)"
                    R"("Q9694":{"id":"Q9694","sitelinks":{)"
                    R"("enwiki":{"site":"enwiki","title":"Amsterdam Airport Schiphol"}}}},)"
                    R"("success":1})");
    }
    if (RecoveryFormHas(request, "ppprop", "wb-sitelinks")) {
      return answer(R"({"batchcomplete":true,"query":{"pages":[{"pageid":2,"ns":0,)"
                    R"("title":"Q9694","pageprops":{"wb-sitelinks":"60"},)"
                    R"("pageimage":"Castle_One.jpg"}]}})");
    }
  }
  if (request.Url == WikivoyageGuideSource::TravelWikiEndpoint &&
      RecoveryFormHas(request, "action", "parse") &&
      RecoveryFormHas(request, "page", "Amsterdam")) {
    return answer(
        R"({"parse":{"title":"Amsterdam","pageid":1,"wikitext":")"
        R"(Amsterdam is the capital of the Netherlands, a city of canals, bridges and narrow )"
        R"(gabled houses that grew rich on the sea trade of the seventeenth century.\n\n)"
        R"(Its old centre rings the harbour in half circles of canals, and most sights lie )"
        R"(within an easy walk or a short tram ride of the central station.\n"}})");
  }
  if (request.Url == "https://en.wikipedia.org/w/api.php") {
    return answer(R"({"query":{"pages":[{"title":"Castle One","extract":"A castle."}]}})");
  }
  if (request.Url == "https://commons.wikimedia.org/w/api.php") {
    return answer(test::CommonsPhotoAnswer());
  }
  if (request.Url.starts_with("https://upload.wikimedia.org/wikipedia/commons/")) {
    return answer(test::JpegFile());
  }
  if (UrlHost(request.Url) == "aviationweather.gov") return answer("[]");
  return FakeHttpTransport::Failure(HttpErrorKind::Network, "not here");
}

/// The content a seat shows of a flight, in the order a flight to Amsterdam brings it.
enum class Feature { Pois, Destination, Guide, GuidePhoto };
constexpr std::array<Feature, 4> Features{Feature::Pois, Feature::Destination, Feature::Guide,
                                          Feature::GuidePhoto};

const char* FeatureName(Feature feature) {
  switch (feature) {
    case Feature::Pois:
      return "points of interest";
    case Feature::Destination:
      return "destination with its photo";
    case Feature::Guide:
      return "guide text";
    case Feature::GuidePhoto:
      return "guide photo";
  }
  return "?";
}

/// The mock flight to Amsterdam on a clock the test moves, its knowledge base refusing every
/// connection for the first `outage` of the flight.
class ContentRecovery {
 public:
  explicit ContentRecovery(Clock::Duration outage) : back_(clock_.Monotonic() + outage) {
    folder_.transport->SetFallback([this](const HttpRequest& request, std::stop_token) {
      return RecoveryAnswer(request, clock_, back_);
    });
    auto context = folder_.Context();
    context.Time = &clock_;
    program_.emplace(std::move(context));
    if (!program_->Start()) throw std::runtime_error("the bridge did not start");
    port_ = program_->Endpoints().at(0).Port;
    Settle();
  }

  /// Moves the clock on by `span` and lets every thread of the bridge finish what that wakes.
  void Advance(Clock::Duration span) {
    clock_.Advance(span);
    Settle();
  }

  /// Seconds since the knowledge base came back.
  double SinceBack() const {
    return std::chrono::duration<double>(clock_.Monotonic() - back_).count();
  }

  bool Shows(Feature feature) const {
    switch (feature) {
      case Feature::Pois:
        return test::HttpGet(port_, "/api/pois/corridor?lang=en").Body.find("Castle One") !=
               std::string::npos;
      case Feature::Destination: {
        const auto answer = test::HttpGet(port_, "/api/destination");
        return answer.Status == 200 &&
               answer.Body.find(R"("cityId":"Q9899")") != std::string::npos &&
               answer.Body.find(R"("photos":[])") == std::string::npos;
      }
      case Feature::Guide:
        return test::HttpGet(port_, "/api/guide").Status == 200;
      case Feature::GuidePhoto:
        return test::HttpGet(port_, "/api/guide/photos/0").Status == 200;
    }
    return false;
  }

 private:
  /// Waits (in real time, polling) until every other thread of the process is asleep twice in a
  /// row: what the last move of the clock woke has run and waits again. A thread that another
  /// one wakes is runnable from that moment, so a quiet process stays quiet until the clock moves.
  static void Settle() {
    const auto guard = std::chrono::steady_clock::now() + 10s;
    for (int quiet = 0; quiet < 2;) {
      if (std::chrono::steady_clock::now() > guard) {
        throw std::runtime_error("the bridge never settled");
      }
      quiet = OthersAsleep() ? quiet + 1 : 0;
      std::this_thread::yield();
    }
  }

  /// Whether Linux reports every thread of this process but the caller as sleeping.
  static bool OthersAsleep() {
    const std::unique_ptr<DIR, int (*)(DIR*)> tasks(opendir("/proc/self/task"), closedir);
    if (!tasks) throw std::runtime_error("no /proc/self/task");
    const long self = gettid();
    while (const dirent* task = readdir(tasks.get())) {
      if (task->d_name[0] == '.' || std::atol(task->d_name) == self) continue;
      const int file = openat(dirfd(tasks.get()), (std::string(task->d_name) + "/stat").c_str(),
                              O_RDONLY | O_CLOEXEC);
      if (file < 0) continue;  // ended meanwhile
      char stat[512];
      const ssize_t length = read(file, stat, sizeof stat);
      close(file);
      if (length <= 0) continue;
      // "tid (name) S ...": the name may hold anything, so the state follows the last ')'.
      const std::string_view text(stat, static_cast<std::size_t>(length));
      const auto name = text.rfind(')');
      if (name == std::string_view::npos || name + 2 >= text.size() || text[name + 2] != 'S') {
        return false;
      }
    }
    return true;
  }

  aislewing::test::ManualClock clock_;
  const Clock::Duration back_;
  test::BridgeFolder folder_;
  std::optional<Program> program_;
  std::uint16_t port_ = 0;
};

TEST(ContentRecoveryEndToEnd, EveryFeatureComesWithinTheMinuteAfterTheKnowledgeBaseReturns) {
  // The goal is a minute from the host's return; the test asks for a margin below it.
  constexpr double LatestSeconds = 45;
  for (const auto outage : {100s, 400s}) {
    SCOPED_TRACE(testing::Message() << "outage of " << outage.count() << " s");
    ContentRecovery flight(outage);
    // The services' retries and the watch's probes fall on whole multiples of 5 s while nothing
    // answers, so big steps lose nothing there; then steps shorter than the lanes' spacing, with
    // a look at what the seats get every second.
    while (flight.SinceBack() < 0) flight.Advance(5s);
    std::array<std::optional<double>, Features.size()> arrived{};
    std::string figures;
    for (int step = 1; flight.SinceBack() < 3 * LatestSeconds; ++step) {
      flight.Advance(250ms);
      if (step % 4 != 0) continue;
      bool all = true;
      for (std::size_t i = 0; i < Features.size(); ++i) {
        if (!arrived[i] && flight.Shows(Features[i])) {
          arrived[i] = flight.SinceBack();
          figures += fmt::format("{} after {:.0f} s; ", FeatureName(Features[i]), *arrived[i]);
        }
        all = all && arrived[i];
      }
      if (all) break;
    }
    for (std::size_t i = 0; i < Features.size(); ++i) {
      ASSERT_TRUE(arrived[i]) << FeatureName(Features[i]) << " never came; " << figures;
      EXPECT_LE(*arrived[i], LatestSeconds) << FeatureName(Features[i]) << "; " << figures;
    }
  }
}

}  // namespace
}  // namespace aislewing::host

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "common/HttpClient.hpp"
#include "host/TestBridge.hpp"
#include "pois/WikimediaPoiSource.hpp"
#include "support/AmsterdamWorld.hpp"
#include "support/ManualClock.hpp"

namespace aislewing::host {
namespace {

using namespace std::chrono_literals;
using aislewing::test::FakeHttpTransport;

/// The outside services as a flight to Amsterdam needs them (AmsterdamFlightAnswer); what they
/// do not serve fails as a host not reached.
HttpResult RecoveryAnswer(const HttpRequest& request, const Clock& clock) {
  if (auto body = aislewing::test::AmsterdamFlightAnswer(request, clock)) {
    return FakeHttpTransport::Response(200, std::move(*body));
  }
  return FakeHttpTransport::Failure(HttpErrorKind::Network, "not here");
}

/// How the outside world fails until its hosts come back.
enum class Outage {
  /// The knowledge base's host refuses every connection.
  KnowledgeBaseRefuses,
  /// Every outside host drops every packet: no connection is ever made, and a request fails only
  /// when the connect time-out (or its own, when that is shorter) has passed on the test's clock.
  /// A request still waiting when the hosts come back connects then.
  EveryHostSilent,
};

/// RecoveryAnswer, after the outage of `outage` that lasts until `back` (monotonic time of the
/// test's clock).
HttpResult RecoveryAnswerAfter(const HttpRequest& request, Clock& clock, Outage outage,
                               Clock::Duration back, std::stop_token stop) {
  if (clock.Monotonic() >= back) return RecoveryAnswer(request, clock);
  if (outage == Outage::KnowledgeBaseRefuses) {
    if (request.Url == pois::WikimediaPoiSource::DefaultEndpoint) {
      return FakeHttpTransport::Failure(HttpErrorKind::Network, "Connection refused");
    }
    return RecoveryAnswer(request, clock);
  }
  std::optional<std::chrono::milliseconds> limit = request.ConnectTimeout;
  if (request.Timeout && (!limit || *request.Timeout < *limit)) limit = request.Timeout;
  const Clock::Duration until = limit ? std::min(back, clock.Monotonic() + *limit) : back;
  if (!clock.SleepUntil(until, stop)) {
    return FakeHttpTransport::Failure(HttpErrorKind::Cancelled, "The request was cancelled");
  }
  if (clock.Monotonic() >= back) return RecoveryAnswer(request, clock);
  return HttpError{HttpErrorKind::Network,
                   fmt::format("No connection within {} ms", limit->count()), false};
}

/// The content a seat shows of a flight, in the order a flight to Amsterdam brings it.
enum class Feature {
  Pois,
  PlacePhoto,
  Destination,
  DestinationWeather,
  CityWeather,
  Guide,
  GuidePhoto
};
constexpr std::array<Feature, 7> Features{
    Feature::Pois,        Feature::PlacePhoto, Feature::Destination, Feature::DestinationWeather,
    Feature::CityWeather, Feature::Guide,      Feature::GuidePhoto};

const char* FeatureName(Feature feature) {
  switch (feature) {
    case Feature::Pois:
      return "points of interest";
    case Feature::PlacePhoto:
      return "place photo";
    case Feature::Destination:
      return "destination with its photo";
    case Feature::DestinationWeather:
      return "destination weather";
    case Feature::CityWeather:
      return "city weather";
    case Feature::Guide:
      return "guide text";
    case Feature::GuidePhoto:
      return "guide photo";
  }
  return "?";
}

/// The mock flight to Amsterdam on a clock the test moves, its outside world failing as `kind`
/// says for the first `outage` of the flight.
class ContentRecovery {
 public:
  ContentRecovery(Outage kind, Clock::Duration outage) : back_(clock_.Monotonic() + outage) {
    folder_.transport->SetFallback([this, kind](const HttpRequest& request, std::stop_token stop) {
      return RecoveryAnswerAfter(request, clock_, kind, back_, std::move(stop));
    });
    auto context = folder_.Context();
    context.Time = &clock_;
    program_.emplace(std::move(context));
    if (!program_->Start()) throw std::runtime_error("the bridge did not start");
    port_ = program_->Endpoints().at(0).Port;
    test::SettleThreads();
  }

  /// Moves the clock on by `span` and lets every thread of the bridge finish what that wakes.
  void Advance(Clock::Duration span) {
    clock_.Advance(span);
    test::SettleThreads();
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
      case Feature::PlacePhoto:
        return test::HttpGet(port_, "/api/photos/Q1?size=small").Status == 200;
      case Feature::DestinationWeather:
        return test::HttpGet(port_, "/api/destination").Body.find(R"("weather":{)") !=
               std::string::npos;
      case Feature::CityWeather:
        return test::HttpGet(port_, "/api/weather/cities").Body.find(R"("cities":[{)") !=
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
  aislewing::test::ManualClock clock_;
  const Clock::Duration back_;
  test::BridgeFolder folder_;
  std::optional<Program> program_;
  std::uint16_t port_ = 0;
};

/// Flies with the outside world failing as `kind` says for 400 s and for 100 s from the start,
/// and checks that every feature shows within `latest` seconds of the hosts' return. The long
/// outage goes first: both bridges' clocks start at the same time, so a bridge that found the
/// probe times of the one before would put off its probes until past the short outage's end.
void ExpectEveryFeatureSoonAfterTheReturn(Outage kind, double latest) {
  for (const auto outage : {400s, 100s}) {
    SCOPED_TRACE(testing::Message() << "outage of " << outage.count() << " s");
    ContentRecovery flight(kind, outage);
    // The services' retries, the watch's probes and the silent hosts' time-outs fall on whole
    // multiples of 5 s while nothing answers, so big steps lose nothing there; then steps shorter
    // than the lanes' spacing, with a look at what the seats get every second.
    while (flight.SinceBack() < 0) flight.Advance(5s);
    std::array<std::optional<double>, Features.size()> arrived{};
    std::string figures;
    for (int step = 1; flight.SinceBack() < 3 * latest; ++step) {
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
      EXPECT_LE(*arrived[i], latest) << FeatureName(Features[i]) << "; " << figures;
    }
  }
}

TEST(ContentRecoveryEndToEnd, EveryFeatureComesWithinTheMinuteAfterTheKnowledgeBaseReturns) {
  // The goal is a minute from the host's return; the test asks for a margin below it.
  ExpectEveryFeatureSoonAfterTheReturn(Outage::KnowledgeBaseRefuses, 45);
}

TEST(ContentRecoveryEndToEnd, EveryFeatureComesWithinTheMinuteAfterSilentHostsReturn) {
  // A host that drops packets is known unreachable at the connect time-out, and watched and
  // probed like one that refuses.
  ExpectEveryFeatureSoonAfterTheReturn(Outage::EveryHostSilent, 60);
}

}  // namespace
}  // namespace aislewing::host

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/WaitingWork.hpp"
#include "common/JsonReader.hpp"
#include "flight/FlightService.hpp"
#include "host/TestBridge.hpp"
#include "pois/WikimediaPoiSource.hpp"
#include "sim/FlightPlan.hpp"
#include "support/ManualClock.hpp"
#include "support/PackageWriter.hpp"

namespace aislewing::host {
namespace {

using namespace std::chrono_literals;
using aislewing::test::FakeHttpTransport;

constexpr std::string_view WaitingUpdateUrl = "https://updates.example/stable.json";
constexpr std::string_view WaitingOEmbed =
    "https://www.youtube.com/oembed?format=json&url="
    "https%3A%2F%2Fwww.youtube.com%2Fwatch%3Fv%3Dsafe1";

/// Outside services that hold their answers while the test says so, each kind counted apart:
/// how many requests wait now, and how many gave up because their stop token fired.
class HeldServices {
 public:
  void Hold() {
    std::lock_guard lock(mutex_);
    holding_ = true;
  }
  void Release() {
    {
      std::lock_guard lock(mutex_);
      holding_ = false;
    }
    changed_.notify_all();
  }
  /// Waits while held; false when `stop` fired first.
  bool Pass(const std::string& kind, std::stop_token stop) {
    std::unique_lock lock(mutex_);
    ++waiting_[kind];
    changed_.notify_all();
    const bool passed = changed_.wait(lock, stop, [this] { return !holding_; });
    --waiting_[kind];
    changed_.notify_all();
    return passed;
  }
  /// How many requests of `kind` wait now.
  int Waiting(const std::string& kind) {
    std::lock_guard lock(mutex_);
    return waiting_[kind];
  }
  /// Waits (in real time, as a guard against a hung test) until `count` requests of `kind` wait.
  bool WaitForWaiting(const std::string& kind, int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return waiting_[kind] >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable_any changed_;
  bool holding_ = false;
  std::map<std::string, int> waiting_;
};

/// The knowledge base's castle beside the mock route, with its own photo.
std::string WaitingCastleAnswer() {
  return R"({"head":{"vars":[]},"results":{"bindings":[{)"
         R"("item":{"type":"uri","value":"http://www.wikidata.org/entity/Q1"},)"
         R"("cls":{"value":"http://www.wikidata.org/entity/Q23413"},"sl":{"value":"40"},)"
         R"j("c":{"value":"Point(11.6 54.0)"},"names":{"value":"en=Castle One"},)j"
         R"("images":{"value":"1=http://commons.wikimedia.org/wiki/)"
         R"(Special:FilePath/Castle%20One.jpg"},)"
         R"("titles":{"value":"en=Castle One"}}]}})";
}

/// The bridge with the mock flight, an airline with one safety video, a SimBrief identity and an
/// update channel; the media repository, the encyclopedia, the video site, SimBrief and the
/// update server answer only while the test does not hold them.
class WaitingRoutesEndToEnd : public ::testing::Test {
 protected:
  /// On `clock` when given, else on the machine's.
  explicit WaitingRoutesEndToEnd(Clock* clock = nullptr) {
    const auto shipped = bridge.folder.Path() / "shipped";
    aislewing::test::PackageWriter("core", "core")
        .Registry("systems.json", "systems", R"([{"id":"generic","name":"Generic"}])")
        .WriteFolder(shipped / "core");
    aislewing::test::PackageWriter("air.one", "airline")
        .Registry("airlines.json", "airlines", R"([{"icao":"ONE","name":"One"}])")
        .Registry("videos.json", "safetyVideos",
                  R"([{"id":"v-one","airline":"ONE","language":"en","provider":"youtube",
                       "videoId":"safe1","embeddable":true,"durationSeconds":240}])")
        .WriteFolder(shipped / "air.one");
    bridge.transport->SetFallback([this](const HttpRequest& request, std::stop_token stop) {
      const auto cancelled = FakeHttpTransport::Failure(HttpErrorKind::Cancelled, "stopped");
      if (request.Url == pois::WikimediaPoiSource::DefaultEndpoint) {
        return FakeHttpTransport::Response(200, WaitingCastleAnswer());
      }
      if (request.Url == "https://commons.wikimedia.org/w/api.php") {
        if (!held.Pass("photo", stop)) return cancelled;
        return FakeHttpTransport::Response(200, test::CommonsPhotoAnswer());
      }
      if (request.Url.starts_with("https://upload.wikimedia.org/wikipedia/commons/")) {
        return FakeHttpTransport::Response(200, test::JpegFile());
      }
      if (request.Url == WaitingOEmbed) {
        if (!held.Pass("video", stop)) return cancelled;
        return FakeHttpTransport::Response(200, R"({"title":"Fly safe"})");
      }
      if (request.Url == WaitingUpdateUrl) {
        if (!held.Pass("update", stop)) return cancelled;
        return FakeHttpTransport::Response(404, "");
      }
      if (request.Url == "https://en.wikipedia.org/w/api.php") {
        if (!held.Pass("text", stop)) return cancelled;
        return FakeHttpTransport::Response(
            200, R"({"query":{"pages":[{"title":"Castle One","extract":"A castle."}]}})");
      }
      if (request.Url.starts_with("https://www.simbrief.com")) {
        if (!held.Pass("simbrief", stop)) return cancelled;
        return FakeHttpTransport::Response(400, R"({"fetch":{"status":"Error: Unknown UserID"}})");
      }
      return FakeHttpTransport::Failure(HttpErrorKind::Network, "not here");
    });
    // Held from the start, so that the photo loops cannot settle the castle's photo before the
    // seats ask for it.
    held.Hold();
    auto context = bridge.Context({"--ShippedPackages", shipped.string(), "--Updates:Channel",
                                   "stable", "--Updates:Url", std::string(WaitingUpdateUrl)});
    context.Time = clock;
    program.emplace(std::move(context));
    if (!program->Start()) throw std::runtime_error("the bridge did not start");
    port = program->Endpoints().at(0).Port;
    sim::FlightPlan plan;
    plan.Source = "simbrief";
    plan.OfpId = "1";
    plan.AirlineIcao = "ONE";
    plan.Origin.Icao = "EPGD";
    plan.Origin.Lat = 54.3776;
    plan.Origin.Lon = 18.4662;
    plan.Destination.Icao = "EHAM";
    plan.Destination.Lat = 52.3086;
    plan.Destination.Lon = 4.7639;
    program->Flight().SetPlan(plan, "Plan");
  }

  ~WaitingRoutesEndToEnd() override { held.Release(); }

  /// Whether `ask` answers while the outside services are held: the test's guard only keeps a
  /// wrong build from hanging; a right one answers at once.
  template <typename Ask>
  bool AnswersWhileHeld(const Ask& ask) {
    auto answer = std::async(std::launch::async, ask);
    if (answer.wait_for(10s) == std::future_status::ready) return answer.get();
    held.Release();
    return false;
  }

  bool HealthAnswers() {
    return AnswersWhileHeld([this] { return test::HttpGet(port, "/api/health").Status == 200; });
  }

  bool SeatJoins() {
    return AnswersWhileHeld([this] {
      test::TestSocket seat(port, "/ws");
      return seat.WaitFor("snapshot").has_value();
    });
  }

  test::LogCapture log;
  test::BridgeFolder bridge;
  HeldServices held;
  std::optional<Program> program;
  std::uint16_t port = 0;
};

TEST_F(WaitingRoutesEndToEnd, HealthAndSeatsAnswerWhileEveryWaitingRouteIsSaturated) {
  // SimBrief's import needs the pilot's identity.
  ASSERT_EQ(
      test::HttpExchange(port, "POST", "/api/admin/settings",
                         {{"Content-Type", "application/json"}}, R"({"simBriefIdentity":"123"})")
          .Status,
      200);
  ASSERT_TRUE(test::Eventually([&] {
    return test::HttpGet(port, "/api/pois/corridor").Body.find("Castle One") != std::string::npos;
  }));

  struct Case {
    std::string Label;
    std::string Method;
    std::string Target;
    /// The outside service the route waits on.
    std::string Kind;
    /// The usual answer's status once the service has answered.
    int Status;
  };
  const Case cases[] = {
      {"photo", "GET", "/api/photos/Q1", "photo", 200},
      {"update check", "POST", "/api/admin/update/check", "update", 200},
      {"safety check", "POST", "/api/admin/safety/check", "video", 200},
      {"SimBrief import", "POST", "/api/admin/flight/simbrief", "simbrief", 400},
  };
  // Twice the server's four handler threads.
  constexpr int Requests = 8;
  // The photo comes first: its wait has a deadline of its own.
  for (const auto& c : cases) {
    held.Hold();
    std::vector<std::future<test::HttpAnswer>> waiting;
    for (int i = 0; i < Requests; ++i) {
      waiting.push_back(std::async(std::launch::async, [&] {
        return test::HttpExchange(port, c.Method, c.Target, {}, "");
      }));
    }
    ASSERT_TRUE(held.WaitForWaiting(c.Kind, 1)) << c.Label;
    EXPECT_TRUE(HealthAnswers()) << c.Label;
    EXPECT_TRUE(SeatJoins()) << c.Label;
    held.Release();
    std::vector<test::HttpAnswer> answers;
    for (auto& answer : waiting) answers.push_back(answer.get());
    // The usual answer: the same request once nothing is held.
    const auto usual = test::HttpExchange(port, c.Method, c.Target, {}, "");
    EXPECT_EQ(usual.Status, c.Status) << c.Label << " " << usual.Body;
    for (const auto& answer : answers) {
      EXPECT_EQ(answer.Status, usual.Status) << c.Label;
      EXPECT_EQ(answer.Header("Content-Type"), usual.Header("Content-Type")) << c.Label;
      // An update answer carries the time of its own check.
      if (c.Kind != "update") {
        EXPECT_EQ(answer.Body, usual.Body) << c.Label;
      }
    }
  }
}

TEST_F(WaitingRoutesEndToEnd, ADepartureDuringAHeldCheckStartsTheVideoAtOnce) {
  auto check = std::async(std::launch::async, [&] {
    return test::HttpExchange(port, "POST", "/api/admin/safety/check", {}, "").Status;
  });
  ASSERT_TRUE(held.WaitForWaiting("video", 1));
  // The window's departure is refused until the flight has its first sample.
  EXPECT_TRUE(test::Eventually([&] {
    return test::HttpExchange(port, "POST", "/api/admin/flight/departure", {}, "").Status == 200;
  }));
  EXPECT_TRUE(AnswersWhileHeld([&] {
    return test::Eventually([&] {
      for (const auto& entry : log.Entries()) {
        if (entry.Message.find("Safety video started (departure trigger") != std::string::npos) {
          return true;
        }
      }
      return false;
    });
  }));
  held.Release();
  EXPECT_EQ(check.get(), 200);
}

/// A clock that moves only when the test says so, made before the bridge that keeps it.
struct TestsClock {
  aislewing::test::ManualClock clock;
};

/// The same bridge on the test's clock.
class WaitingRoutesOnTheTestsClock : protected TestsClock, public WaitingRoutesEndToEnd {
 protected:
  WaitingRoutesOnTheTestsClock() : WaitingRoutesEndToEnd(&clock) {}
};

/// The status of a GET of `target` from `from`, 0 when none came. Read with a guard against a
/// hang rather than a client's patience: what the tests below count depends on when they release
/// the answers, never on how long a client waits.
int StatusOfGet(std::uint16_t port, aislewing::test::LocalAddress from, const std::string& target) {
  try {
    aislewing::test::RawConnection connection(port, from);
    connection.Write("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    const auto head = connection.ReadUntil("\r\n", 120s);
    if (!head.starts_with("HTTP/1.1 ") || head.size() < 12) return 0;
    return std::stoi(head.substr(9, 3));
  } catch (const std::exception&) {
    return 0;
  }
}

TEST_F(WaitingRoutesOnTheTestsClock,
       OneAddressBeyondItsShareIsRefusedAloneAndItsRepeatedAsksShareAWaitWithinIt) {
  ASSERT_TRUE(test::Eventually([&] {
    clock.Advance(100ms);
    return test::HttpGet(port, "/api/pois/corridor").Body.find("Castle One") != std::string::npos;
  }));
  const aislewing::test::LocalAddress flooder{"127.0.0.1"};
  const aislewing::test::LocalAddress seat{"127.0.0.2"};
  const auto ask = [this](aislewing::test::LocalAddress from, std::string target) {
    return std::async(std::launch::async,
                      [this, from, target] { return StatusOfGet(port, from, target); });
  };
  // One address asks for the detail in more languages than it has work to spare (each its own
  // wait on the held photo and text), and for the same photo just as often: each connection
  // counts against its share, also one joining a wait it holds already. The clock stands: the
  // photo's wait and the refusals' pause end only when the test moves it.
  constexpr int Refused = 6;
  constexpr int Within = static_cast<int>(api::WaitingWork::MaxWorkPerAddress);
  static_assert(api::WaitingWork::MaxTimedPerAddress == api::WaitingWork::MaxWorkPerAddress);
  constexpr int Asks = Within + Refused;
  std::vector<std::future<int>> details;
  std::vector<std::future<int>> photos;
  for (int i = 0; i < Asks; ++i) {
    details.push_back(ask(flooder, "/api/pois/Q1?lang=en-" + std::to_string(i)));
    photos.push_back(ask(flooder, "/api/photos/Q1"));
  }
  // Every ask has come: those within the shares wait (the details on the work, the photos on one
  // timed wait), the others are refused and wait for their pause.
  const auto holding = [&] { return program->Waiting().Held(); };
  ASSERT_TRUE(test::Eventually(
      [&] { return holding().Clients == 2 * Within && holding().Refusals == 2 * Refused; }, 60s))
      << holding();
  // Another address is served meanwhile: its detail is taken, not refused, and it gets health
  // and a seat's first message.
  auto seatDetail = ask(seat, "/api/pois/Q1?lang=en");
  EXPECT_TRUE(test::Eventually([&] { return holding().Clients == 2 * Within + 1; }, 60s))
      << holding();
  EXPECT_EQ(holding().Refusals, 2 * Refused);
  EXPECT_EQ(test::HttpExchange(seat, port, "GET", "/api/health").Status, 200);
  EXPECT_TRUE(AnswersWhileHeld([&] {
    aislewing::test::LoopbackWebSocket joined(port, "/ws", seat);
    return joined.Receive(10s).has_value();
  }));
  held.Release();
  const auto ready = [](const std::future<int>& status) {
    return status.wait_for(0s) == std::future_status::ready;
  };
  const auto answered = [&] {
    return std::all_of(details.begin(), details.end(), ready) &&
           std::all_of(photos.begin(), photos.end(), ready) && ready(seatDetail);
  };
  EXPECT_TRUE(test::Eventually(
      [&] {
        clock.Advance(100ms);
        return answered();
      },
      60s));
  EXPECT_EQ(seatDetail.get(), 200);
  std::map<int, int> detailStatuses;
  for (auto& status : details) ++detailStatuses[status.get()];
  EXPECT_EQ(detailStatuses, (std::map<int, int>{{200, Within}, {503, Refused}}));
  // The photo asks within its share shared one wait and its answer; the others were refused.
  std::map<int, int> photoStatuses;
  for (auto& status : photos) ++photoStatuses[status.get()];
  EXPECT_EQ(photoStatuses[503], Refused);
  photoStatuses.erase(503);
  ASSERT_EQ(photoStatuses.size(), 1u);
  EXPECT_EQ(photoStatuses.begin()->second, Within);
}

TEST_F(WaitingRoutesOnTheTestsClock, PoiDetailsWaitingForTheirTextAndPhotoHoldNoThread) {
  ASSERT_TRUE(test::Eventually([&] {
    clock.Advance(100ms);
    return test::HttpGet(port, "/api/pois/corridor").Body.find("Castle One") != std::string::npos;
  }));
  // Far more seats than there are waiting threads, each of an address of its own, open the
  // place while its text and its photo are held; the clock stands still.
  constexpr int Seats = 200;
  std::vector<std::string> addresses;
  for (int i = 0; i < Seats; ++i) {
    addresses.push_back("127.0." + std::to_string(10 + i / 100) + "." +
                        std::to_string(1 + i % 100));
  }
  std::vector<std::future<int>> details;
  for (const auto& address : addresses) {
    details.push_back(std::async(std::launch::async, [this, &address] {
      return StatusOfGet(port, aislewing::test::LocalAddress{address}, "/api/pois/Q1?lang=en");
    }));
  }
  // The lanes' spacing runs on the clock: it moves on until the text's request is made.
  ASSERT_TRUE(test::Eventually([&] {
    clock.Advance(50ms);
    return held.Waiting("text") > 0;
  }));
  // A command of another address runs at once: the details hold no thread while they wait.
  EXPECT_TRUE(AnswersWhileHeld([this] {
    return test::HttpExchange(aislewing::test::LocalAddress{"127.0.0.3"}, port, "POST",
                              "/api/admin/packages/reload")
               .Status == 200;
  }));
  held.Release();
  // With its text come, each detail waits for the photo's settling or its deadline.
  const auto answered = [&] {
    return std::all_of(details.begin(), details.end(), [](const std::future<int>& status) {
      return status.wait_for(0s) == std::future_status::ready;
    });
  };
  EXPECT_TRUE(test::Eventually([&] {
    clock.Advance(100ms);
    return answered();
  }));
  for (auto& status : details) EXPECT_EQ(status.get(), 200);
}

}  // namespace
}  // namespace aislewing::host

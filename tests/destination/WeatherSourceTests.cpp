/*
 * Checks the reading of airport weather reports, from single fields up to whole requests. The
 * static parsers are tested first on JSON text: the condition word, number fields, observation
 * times and station lists. The later tests run Latest and Area against a fake transport that
 * answers by exact URL and records each request, and the last one sends a request through the real
 * transport to a local server. A clock that jumps to its deadlines keeps request spacing from
 * slowing the tests.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <limits>

#include "common/JsonReader.hpp"
#include "destination/AviationWeatherSource.hpp"
#include "destination/WeatherSourceError.hpp"
#include "support/CapturedLog.hpp"
#include "support/FakeHttpTransport.hpp"
#include "support/LoopbackHttpServer.hpp"
#include "support/ManualClock.hpp"

namespace aislewing::destination {
namespace {

using test::FakeHttpTransport;

constexpr std::string_view Base = "https://weather.test";

/// A clock whose waits end at once by moving time to their deadline, so that the lane's 2 s
/// spacing costs nothing here.
class JumpingClock final : public Clock {
 public:
  DateTimeOffset UtcNow() const override {
    return DateTimeOffset::FromUnixMilliseconds(1'718'000'000'000);
  }
  Duration Monotonic() const override { return Duration(now_.load()); }
  // Moves time forward only. A failed exchange reloads now, so if another thread has already
  // passed the deadline the loop ends without setting time back. A stop that was requested
  // beforehand returns false and leaves the time alone.
  bool SleepUntil(Duration deadline, std::stop_token stop) override {
    if (stop.stop_requested()) return false;
    Duration::rep now = now_.load();
    while (now < deadline.count() && !now_.compare_exchange_weak(now, deadline.count())) {
    }
    return true;
  }

 private:
  std::atomic<Duration::rep> now_{std::chrono::hours(1).count()};
};

std::optional<DestinationWeather> Report(std::string_view json) {
  return AviationWeatherSource::ParseReport(JsonReader::Parse(json));
}

TEST(WeatherCondition, FollowsTheTestOrderThenTheHighestCover) {
  struct Case {
    std::optional<std::string_view> Wx;
    std::vector<std::string> Covers;
    std::string_view Word;
  };
  // Several codes match more than one word, so the order decides: TSRA is a thunderstorm before it
  // is rain, SHSN is snow before showers, and -SHRA is showers before rain. Weather beats cover,
  // as BR under OVC is fog. Covers are used only when the weather gives no word, and then the
  // highest wins wherever it stands in the list.
  const std::vector<Case> cases = {
      {"-SHRA", {}, "showers"},
      {"VCSH", {}, "showers"},
      {"TSRA", {}, "thunderstorm"},
      {"-FZDZ", {}, "drizzle"},
      {"BR", {"OVC"}, "fog"},
      {"SHSN", {}, "snow"},
      {"+RA", {}, "rain"},
      {"-shra", {}, "showers"},
      {std::nullopt, {"BKN", "FEW", "SCT", "OVC"}, "overcast"},
      {std::nullopt, {"VV"}, "overcast"},
      {std::nullopt, {"bkn"}, "cloudy"},
      {std::nullopt, {"SCT"}, "partly-cloudy"},
      {std::nullopt, {"FEW"}, "partly-cloudy"},
      {std::nullopt, {"CAVOK"}, "clear"},
      {"", {}, "clear"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AviationWeatherSource::ConditionOf(c.Wx, c.Covers), c.Word)
        << c.Wx.value_or("(none)") << " / " << c.Covers.size() << " covers";
  }
}

TEST(WeatherReport, ReadsNumbersFromNumbersOrNumericStringsOnly) {
  // The fraction of obsTime is cut off, "VRB" is not a number and leaves the direction empty, and
  // "RA" decides the condition although a cloud layer says OVC. The layer without a cover does no
  // harm.
  const auto full = Report(
      R"({"obsTime":1718000000.9,"temp":"12.5","wdir":"VRB","wspd":7,"wxString":"RA",)"
      R"("cover":"FEW","clouds":[{"cover":"OVC"},{"base":1}],"rawOb":"EDDF 101000Z"})");
  ASSERT_TRUE(full);
  EXPECT_EQ(*full, (DestinationWeather{DateTimeOffset::FromUnixMilliseconds(1'718'000'000'000), 12.5,
                                       "rain", std::nullopt, 7, "EDDF 101000Z"}));

  struct Case {
    std::string_view Json;
    std::optional<double> TempC;
    std::optional<std::int32_t> WindDirDeg;
    std::optional<std::int32_t> WindKt;
  };
  const auto max32 = std::numeric_limits<std::int32_t>::max();
  const auto min32 = std::numeric_limits<std::int32_t>::min();
  // Text such as "NaN" and numbers too large for a double give no value. Whole-number fields drop
  // the fraction toward zero, so 359.9 becomes 359 and -0.5 becomes 0, and finite values beyond 32
  // bits stop at the nearest limit. Blanks around a quoted number are accepted.
  const std::vector<Case> cases = {
      {R"({"obsTime":1,"temp":"NaN","wdir":"Infinity","wspd":"-Infinity"})", {}, {}, {}},
      {R"({"obsTime":1,"temp":1e999,"wdir":-1e999,"wspd":null})", {}, {}, {}},
      {R"({"obsTime":1,"temp":" -3e0 ","wdir":359.9,"wspd":-0.5})", -3, 359, 0},
      {R"({"obsTime":1,"wdir":1e12,"wspd":-1e12})", {}, max32, min32},
      {R"({"obsTime":1,"temp":[1],"wdir":{},"wspd":true})", {}, {}, {}},
  };
  for (const auto& c : cases) {
    const auto report = Report(c.Json);
    ASSERT_TRUE(report) << c.Json;
    EXPECT_EQ(report->TempC, c.TempC) << c.Json;
    EXPECT_EQ(report->WindDirDeg, c.WindDirDeg) << c.Json;
    EXPECT_EQ(report->WindKt, c.WindKt) << c.Json;
    EXPECT_EQ(report->Raw, "") << c.Json;
  }
}

TEST(WeatherReport, DropsReportsWithoutARepresentableObservationTime) {
  // The two large integers lie one second outside the range of dates: -62135596800 is the first
  // second of year 1, tick 0, and 253402300800 is the start of year 10000.
  for (const std::string_view json :
       {R"({"temp":3})", R"({"obsTime":"soon"})", R"({"obsTime":"NaN"})",
        R"({"obsTime":1e300})", R"({"obsTime":-62135596801})", R"({"obsTime":253402300800})",
        R"([1])", R"("text")"}) {
    EXPECT_FALSE(Report(json)) << json;
  }
  const auto first = Report(R"({"obsTime":"-62135596800"})");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->ObservedUtc, (DateTimeOffset{0, 0}));
  // Truncation goes toward zero before 1970 as well: -1.7 becomes -1 second, not -2.
  const auto before1970 = Report(R"({"obsTime":-1.7})");
  ASSERT_TRUE(before1970);
  EXPECT_EQ(before1970->ObservedUtc, DateTimeOffset::FromUnixMilliseconds(-1000));
}

TEST(WeatherStations, KeepOnlyElementsWithACodeAndAUsablePosition) {
  // Only the first and last elements survive. Positions have to be JSON numbers within 90 and 180
  // degrees, so the quoted "51.15" is refused, although a quoted obsTime is accepted. A missing
  // time drops the station too. The byte FF is not valid UTF-8 and is read as the replacement
  // character.
  const auto stations = AviationWeatherSource::ParseStations(
      R"([{"icaoId":"EGLL","lat":51.48,"lon":-0.45,"obsTime":100,"cover":"SCT"},)"
      R"({"icaoId":"EGKK","lat":"51.15","lon":-0.19,"obsTime":100},)"
      R"({"icaoId":"EGSS","lat":91,"lon":0.23,"obsTime":100},)"
      R"({"icaoId":"EGLC","lat":51.5,"lon":-180.5,"obsTime":100},)"
      R"({"icaoId":"EGMC","lat":1e999,"lon":0.69,"obsTime":100},)"
      R"({"icaoId":7,"lat":51,"lon":0,"obsTime":100},)"
      R"({"icaoId":"EGGW","lat":51.87,"lon":-0.37},)"
      R"(42,null,)"
      R"({"icaoId":"EGKB","lat":51.33,"lon":0.03,"obsTime":"200","rawOb":"EGKB )" "\xFF" R"("}])");
  ASSERT_EQ(stations.size(), 2u);
  EXPECT_EQ(stations[0].Icao, "EGLL");
  EXPECT_EQ(stations[0].Weather.Condition, "partly-cloudy");
  EXPECT_EQ(stations[1].Icao, "EGKB");
  EXPECT_EQ(stations[1].Lat, 51.33);
  EXPECT_EQ(stations[1].Weather.Raw, "EGKB \xEF\xBF\xBD");

  // Valid JSON that is not an array gives an empty list, while broken JSON throws.
  EXPECT_TRUE(AviationWeatherSource::ParseStations(R"({"icaoId":"EGLL"})").empty());
  EXPECT_THROW(AviationWeatherSource::ParseStations("[{"), JsonError);
}

class WeatherSourceTest : public ::testing::Test {
 protected:
  std::string LatestUrl(std::string_view code) {
    return std::string(Base) + "/api/data/metar?ids=" + std::string(code) + "&format=json";
  }

  JumpingClock clock_;
  test::CapturedLog log_;
  std::shared_ptr<FakeHttpTransport> transport_ = std::make_shared<FakeHttpTransport>();
  // Declared last because it is built from the transport, clock and log above.
  AviationWeatherSource source_{transport_, clock_, "1.2.3", log_.MakeLogger("Weather"),
                                std::string(Base)};
};

TEST_F(WeatherSourceTest, AsksForTheUpperCasedStationAndReadsTheFirstReport) {
  transport_->AnswerUrl(LatestUrl("EDDF"),
                        FakeHttpTransport::Response(
                            200, R"([{"obsTime":100,"rawOb":"first"},{"obsTime":200}])"));
  const auto report = source_.Latest("eddf", {});
  ASSERT_TRUE(report);
  EXPECT_EQ(report->Raw, "first");
  const auto requests = transport_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Headers.Find("Accept"), "application/json");
  EXPECT_EQ(requests[0].Headers.Find("User-Agent"), "Aislewing/1.2.3");
  EXPECT_EQ(requests[0].Timeout, std::chrono::milliseconds(20'000));
}

TEST_F(WeatherSourceTest, SendsNothingForCodesThatAreNotFourLettersOrDigits) {
  // The last code has four characters but five bytes, since its final letter lies outside ASCII.
  // Each code is refused before any request is made.
  for (const std::string code : {"EDD", "EDDFX", "ED-F", "", "EDD\xC3\xA9"}) {
    EXPECT_FALSE(source_.Latest(code, {})) << code;
  }
  EXPECT_TRUE(transport_->Requests().empty());
}

TEST_F(WeatherSourceTest, EmptyBlankOrEmptyArrayAnswersGiveNothing) {
  // The box is written as south, west, north, east with two decimals each, so 53 has to appear as
  // 53.00 for the fake to find the answer.
  const std::string area =
      std::string(Base) + "/api/data/metar?bbox=51.50,-0.25,53.00,1.00&format=json";
  for (const std::string body : {"", " \r\n\t", "[]", "{}", "null"}) {
    transport_->AnswerUrl(LatestUrl("EGLL"), FakeHttpTransport::Response(200, body));
    transport_->AnswerUrl(area, FakeHttpTransport::Response(200, body));
    EXPECT_FALSE(source_.Latest("EGLL", {})) << body;
    EXPECT_TRUE(source_.Area(51.5, -0.25, 53, 1, {}).empty()) << body;
  }
  EXPECT_EQ(transport_->Requests().back().Url, area);
}

TEST_F(WeatherSourceTest, FailuresReachTheCallerAsWeatherErrors) {
  transport_->AnswerUrl(LatestUrl("EGLL"), FakeHttpTransport::Response(200, "[{"));
  // A broken body passes through as a JsonError and is not wrapped. A status such as 404 arrives
  // as a WeatherSourceError that carries the status.
  EXPECT_THROW(source_.Latest("EGLL", {}), JsonError);
  transport_->AnswerUrl(LatestUrl("EGLL"), FakeHttpTransport::Response(404, "gone"));
  try {
    source_.Latest("EGLL", {});
    FAIL() << "no error";
  } catch (const WeatherSourceError& error) {
    EXPECT_EQ(error.Error().Kind, pois::PacedErrorKind::Answered);
    EXPECT_EQ(error.Error().Status, 404);
  }
}

TEST(WeatherSourceOverHttp, OneRequestThroughTheRealTransport) {
  test::LoopbackHttpServer server;
  server.Answer("/api/data/metar",
                test::LoopbackAnswer::Json(200, R"([{"obsTime":1718000000,"temp":21}])"));
  // The request goes over a real connection, but waits between requests still end at once.
  JumpingClock clock;
  AviationWeatherSource source(std::make_shared<CurlHttpTransport>(), clock, "9.9",
                               Logger("Weather"), server.Url(""));
  const auto report = source.Latest("KJFK", {});
  ASSERT_TRUE(report);
  EXPECT_EQ(report->TempC, 21);
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0].Target, "/api/data/metar?ids=KJFK&format=json");
}

}  // namespace
}  // namespace aislewing::destination

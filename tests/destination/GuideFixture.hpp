#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "destination/DestinationFakes.hpp"
#include "destination/GuideFakes.hpp"
#include "destination/GuideService.hpp"
#include "pois/RouteGate.hpp"
#include "support/CapturedLog.hpp"
#include "support/ManualClock.hpp"
#include "support/TempDir.hpp"

namespace aislewing::destination::test {

/// A paragraph of `count` letters: the overview counts its characters.
inline std::string Letters(std::size_t count) {
  return std::string(count, 'x');
}

/// The guide service over fakes, a manual clock and a captured log; the gate logs its reasons
/// into the same log.
class GuideFixture : public ::testing::Test {
 protected:
  static constexpr std::int32_t StartVersion = 100;

  ~GuideFixture() override { service_.Stop(); }

  bool Logged(std::string_view message) const {
    for (const auto& line : log_.Messages()) {
      if (line == message) return true;
    }
    return false;
  }
  std::vector<std::string> Lines(std::string_view containing) const {
    std::vector<std::string> lines;
    for (const auto& line : log_.Messages()) {
      if (line.find(containing) != std::string::npos) lines.push_back(line);
    }
    return lines;
  }

  aislewing::test::TempDir temp_;
  aislewing::test::CapturedLog log_;
  aislewing::test::ManualClock clock_;
  FakeGuideSource source_;
  FakePoiSource pois_;
  FakeGuidePhotos photos_;
  pois::RouteGate gate_{clock_, log_.MakeLogger("Gate")};
  GuideService::CountryLookup countryOf_;
  GuideService service_{
      source_,
      pois_,
      photos_,
      gate_,
      temp_.Path() / "guides",
      clock_,
      StartVersion,
      log_.MakeLogger("Guide"),
      [this](const std::string& icao) { return countryOf_ ? countryOf_(icao) : std::nullopt; }};
};

}  // namespace aislewing::destination::test

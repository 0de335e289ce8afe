/*
 * Checks the version texts and the start version that ProtocolInfo gives out.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "hub/ProtocolInfo.hpp"

namespace aislewing::hub {
namespace {

TEST(ProtocolInfo, BridgeVersionIsTheBuildsThreeFieldVersion) {
  const auto& version = ProtocolInfo::BridgeVersion();
  // FormatVersion gives 0.0.0 for empty or unreadable text, so a real build version must differ
  // from it.
  EXPECT_NE(version, "0.0.0");
  EXPECT_EQ(std::count(version.begin(), version.end(), '.'), 2) << version;
  EXPECT_EQ(ProtocolInfo::BridgeVersion(), version);
}

TEST(ProtocolInfo, FormatVersionKeepsMajorMinorAndBuild) {
  // A fourth field is dropped, and a missing third one becomes 0.
  const struct {
    const char* Given;
    const char* Expected;
  } cases[] = {
      {"2.3.4.5", "2.3.4"}, {"1.4.2", "1.4.2"}, {"1.4", "1.4.0"}, {"", "0.0.0"}, {"dev", "0.0.0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ProtocolInfo::FormatVersion(c.Given), c.Expected) << c.Given;
  }
}

TEST(ProtocolInfo, StartVersionIsDrawnOnceInRange) {
  const auto start = ProtocolInfo::StartVersion();
  EXPECT_GE(start, 1);
  EXPECT_LE(start, ProtocolInfo::MaxStartVersion);
  // A second call must give the same number, not a new draw.
  EXPECT_EQ(ProtocolInfo::StartVersion(), start);
}

}  // namespace
}  // namespace aislewing::hub

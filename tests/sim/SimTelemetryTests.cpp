/*
 * Pins down how SimTelemetry and SimAircraft compare, print and convert to JSON. A sample holds
 * its arrays and its LVars map through shared pointers, and equality looks at those pointers, not
 * at what they point to. A sample read back from JSON therefore has to be compared by its members'
 * content or by its JSON text.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>

#include "common/JsonBind.hpp"
#include "sim/SimAircraft.hpp"
#include "sim/SimTelemetry.hpp"

namespace aislewing::sim {
namespace {

template <typename T>
std::string Printed(const T& value) {
  std::ostringstream os;
  os << value;
  return os.str();
}

TEST(SimTelemetry, DefaultSampleHasTheSharedEmptyLVarsAndNoArrays) {
  const SimTelemetry sample;
  ASSERT_NE(sample.LVars, nullptr);
  EXPECT_TRUE(sample.LVars->empty());
  // Separately built samples point at one shared empty map. Since equality compares the map by
  // identity, two default samples would otherwise differ.
  EXPECT_EQ(sample.LVars, SimTelemetry{}.LVars);
  EXPECT_EQ(sample.EngineCombustion, nullptr);
  EXPECT_EQ(sample.DoorsOpen, nullptr);
  EXPECT_FALSE(sample.GearHandleDown.has_value());
}

TEST(SimTelemetry, EqualityComparesNumbersByValueAndArraysByIdentity) {
  SimTelemetry a;
  // The built-in comparison says NaN differs from itself, which would make a sample unequal to its
  // own copy.
  a.Lat = std::numeric_limits<double>::quiet_NaN();
  a.EngineCombustion = std::make_shared<const std::vector<bool>>(std::vector<bool>{true, false});
  SimTelemetry b = a;
  EXPECT_EQ(a, b) << "NaN equals NaN and the same array object is equal";

  b.EngineCombustion = std::make_shared<const std::vector<bool>>(*a.EngineCombustion);
  EXPECT_NE(a, b) << "equal content in another array object";

  SimTelemetry c = a;
  c.LVars = std::make_shared<const LVarMap>();
  EXPECT_NE(a, c) << "another empty map is another object";
}

TEST(SimTelemetry, AbsentGearHandleDiffersFromUpAndPrintsAsNothing) {
  SimTelemetry absent;
  SimTelemetry up;
  up.GearHandleDown = false;
  EXPECT_NE(absent, up);
  // Nothing stands between the equals sign and the comma, so absent stays distinct from False in
  // the text too.
  EXPECT_NE(Printed(absent).find("GearHandleDown = , "), std::string::npos);
  EXPECT_NE(Printed(up).find("GearHandleDown = False, "), std::string::npos);
}

TEST(SimTelemetry, PrintsTheRecordNameAndMembersInOrder) {
  SimTelemetry sample;
  sample.SimTimeUtc = DateTimeOffset::FromParts(2024, 6, 1, 8, 5, 0);
  sample.Lat = 54.5;
  sample.DoorsOpen = std::make_shared<const std::vector<double>>(std::vector<double>{0, 0.5});
  sample.LVars = std::make_shared<const LVarMap>(LVarMap{{"L:A", 1}});
  const std::string text = Printed(sample);
  EXPECT_TRUE(text.starts_with("SimTelemetry { SimTimeUtc = ")) << text;
  EXPECT_NE(text.find(", Lat = 54.5, Lon = 0, AltFt = 0,"), std::string::npos) << text;
  EXPECT_NE(text.find(", DoorsOpen = [0, 0.5], "), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with(", NewFlight = False, LVars = { L:A = 1 } }")) << text;
}

TEST(SimTelemetry, JsonFormLeavesOutNewFlightUnlessTrueAndReadsBack) {
  SimTelemetry sample;
  sample.DoorsOpen = std::make_shared<const std::vector<double>>(std::vector<double>{1, 0});
  // Inserted against alphabetical order, so a map that sorted its keys would write L:A first and
  // fail.
  sample.LVars = std::make_shared<const LVarMap>(LVarMap{{"L:B", 2}, {"L:A", 1}});
  const std::string text = ToJson(sample);
  EXPECT_EQ(text.find("newFlight"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("engineCombustion":null,"doorsOpen":[1,0],)"), std::string::npos);
  EXPECT_TRUE(text.ends_with(R"("flapsHandleIndex":null,"lVars":{"L:B":2,"L:A":1}})")) << text;

  // Now the key must be written as well, or the flag would read back as false.
  sample.NewFlight = true;
  const auto back = FromJson<SimTelemetry>(ToJson(sample));
  EXPECT_TRUE(back.NewFlight);
  EXPECT_EQ(back.EngineCombustion, nullptr);
  EXPECT_EQ(*back.DoorsOpen, *sample.DoorsOpen);
  EXPECT_EQ(*back.LVars, *sample.LVars) << "the map keeps its order";
  // Text is compared because reading back creates new array objects, which would make the samples
  // themselves unequal.
  EXPECT_EQ(ToJson(back), ToJson(sample));
}

TEST(SimAircraft, ComparesAllSixMembersCaseSensitively) {
  const SimAircraft a{"Title", "A320", "SP-MCK", "Livery", 2, std::nullopt};
  SimAircraft b = a;
  EXPECT_EQ(a, b);
  b.AtcId = "sp-mck";
  EXPECT_NE(a, b);
  b = a;
  b.Path = "C:/aircraft";
  EXPECT_NE(a, b);
  // The absent path prints as nothing, which leaves two spaces before the closing brace.
  EXPECT_EQ(Printed(a),
            "SimAircraft { Title = Title, AtcModel = A320, AtcId = SP-MCK, Livery = Livery, "
            "Engines = 2, Path =  }");
}

}  // namespace
}  // namespace aislewing::sim

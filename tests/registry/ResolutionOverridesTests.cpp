/*
 * Checks how resolution overrides are read from JSON, written back and printed, and when they
 * count as empty.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "common/JsonBind.hpp"
#include "registry/ResolutionOverrides.hpp"

namespace aislewing::registry {
namespace {

TEST(ResolutionOverrides, ReadsNamesInAnyCaseAndSkipsIsEmpty) {
  // The written "isEmpty" is ignored, since the answer follows from the three values: one is set
  // here, so IsEmpty is false.
  const auto read = FromJson<ResolutionOverrides>(
      R"({"AirlineIcao":" abc ","IFESYSTEMID":null,"isEmpty":true,"other":[1]})");
  EXPECT_EQ(read, (ResolutionOverrides{" abc ", std::nullopt, std::nullopt}));
  EXPECT_FALSE(read.IsEmpty());
  EXPECT_EQ(ToJson(read), R"({"airlineIcao":" abc ","ifeSystemId":null,"guiId":null})");

  const auto none = FromJson<ResolutionOverrides>("{}");
  EXPECT_TRUE(none.IsEmpty());
  EXPECT_EQ(ToJson(none), R"({"airlineIcao":null,"ifeSystemId":null,"guiId":null})");
  EXPECT_FALSE((ResolutionOverrides{std::nullopt, std::nullopt, ""}).IsEmpty());
  std::ostringstream printed;
  printed << none;
  EXPECT_EQ(printed.str(),
            "ResolutionOverrides { AirlineIcao = , IfeSystemId = , GuiId = , IsEmpty = True }");

  // Reading is strict here, unlike for registry files: a trailing comma throws, as do an array
  // root and values that are not text.
  for (const char* bad : {R"({"guiId":5})", R"({"guiId":{}})", R"({"airlineIcao":true})",
                          R"({"guiId":"a",})", "[]"}) {
    EXPECT_THROW(FromJson<ResolutionOverrides>(bad), JsonError) << bad;
  }
}

}  // namespace
}  // namespace aislewing::registry

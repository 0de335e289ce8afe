/*
 * Checks how the resolver finds a map product in a presentation object by following screens, map
 * and product, with a table of JSON texts and the product expected, or none.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "registry/RegistryJson.hpp"
#include "registry/Resolver.hpp"

namespace aislewing::registry {
namespace {

TEST(Resolver, PresentationMapProductReadsScreensMapProduct) {
  struct Case {
    const char* presentation;
    std::optional<std::string> product;
  };
  // A found product is returned with its spaces, " m1 ", but one made only of spaces counts as
  // none, as does a value that is not text.
  const Case cases[] = {
      {R"({"screens":{"map":{"product":" m1 "}}})", " m1 "},
      // The resolver's own path uses exact names.
      {R"({"Screens":{"MAP":{"Product":"m2"}}})", std::nullopt},
      {R"({"screens":{"Map":{"product":"m2"}}})", std::nullopt},
      {R"({"screens":{"map":{"Product":"m2"},"Map":{"product":"m3"}}})", std::nullopt},
      {R"({"screens":{"map":{"product":"a","product":"b"}}})", "b"},
      {R"({"screens":{"map":{"product":"  "}}})", std::nullopt},
      {R"({"screens":{"map":{"product":5}}})", std::nullopt},
      {R"({"screens":{"map":{"product":null}}})", std::nullopt},
      {R"({"screens":{"map":"m3"}})", std::nullopt},
      {R"({"screens":[{"map":{"product":"m4"}}]})", std::nullopt},
      {R"({"map":{"product":"m5"}})", std::nullopt},
  };
  for (const auto& c : cases) {
    // Kept in a named variable because the call receives a pointer into this tree.
    const JsonValue json = RegistryJson::Parse(c.presentation);
    EXPECT_EQ(Resolver::PresentationMapProduct(&json.AsObject()), c.product) << c.presentation;
  }
  // Having no presentation is allowed and gives no product.
  EXPECT_EQ(Resolver::PresentationMapProduct(nullptr), std::nullopt);
}

}  // namespace
}  // namespace aislewing::registry

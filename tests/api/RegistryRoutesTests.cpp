/*
 * Runs the package, registry, resolution and network routes against real package and resolution
 * services instead of doubles. The fixture's constructor writes two small packages to a temporary
 * folder, and Mapped() then loads them, starts the resolution service over them and adds the
 * routes to the shared table. Requests go through the inherited Get and Post, so a test checks the
 * exact JSON as well as the state left in the services, settings and log. A test calls Mapped()
 * before its first request, because until then neither the services nor these routes exist.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "api/CoreRoutesFixture.hpp"
#include "api/PackageRoutes.hpp"
#include "api/RegistryRoutes.hpp"
#include "contract/ResolutionText.hpp"
#include "ife/PackageService.hpp"
#include "ife/ResolutionService.hpp"
#include "support/PackageWriter.hpp"

namespace aislewing::api::test {
namespace {

using aislewing::test::PackageWriter;

/// The core routes plus the package, registry and network routes over a shipped folder of
/// packages the test writes before the first request.
class RegistryRoutesTest : public CoreRoutesFixture {
 protected:
  RegistryRoutesTest() {
    PackageWriter("core", "core")
        .Registry("systems.json", "systems", R"([{"id":"generic","name":"Generic"}])")
        .WriteFolder(Shipped() / "core");
    PackageWriter("lot", "airline")
        .Registry("airlines.json", "airlines",
                  R"([{"icao":"LOT","name":"LOT","network":{"hubs":["EPWA"],)"
                  R"("destinations":["EHAM"]}}])")
        .WriteFolder(Shipped() / "lot");
  }
  // Ends the resolution service while the package service it was built over still exists.
  ~RegistryRoutesTest() override { resolution.reset(); }

  std::filesystem::path Shipped() const { return temp.Path() / "shipped"; }

  // Builds services and routes on the first call. The filled packages member is the guard, so a
  // later call returns the same table without mapping twice.
  RouteTable& Mapped() {
    if (!packages) {
      ife::PackageService::Configuration configuration;
      configuration.ShippedPackages = Shipped().string();
      configuration.BridgeVersion = "1.0.0";
      packages.emplace(configuration, settings, log.MakeLogger("Packages"));
      // Loading comes before the resolution service is built and started, so it starts over filled
      // registries.
      packages->Load();
      resolution.emplace(
          *packages, flight, simHub, settings,
          [](const registry::Resolution& r) { return contract::ResolutionText(r); },
          log.MakeLogger("Resolution"));
      resolution->Start();
      auto& routes = Routes();
      auto admin = routes.MapGroup(std::string(AdminGroup));
      PackageRoutes::Map(admin, *packages, waiting);
      RegistryRoutes::Map(admin, *packages, *resolution);
      // The network route goes on the root table, not the admin group, which is why its path has
      // no admin prefix.
      RegistryRoutes::MapNetwork(routes, *packages, *resolution);
    }
    return Routes();
  }

  std::optional<ife::PackageService> packages;
  // Declared after packages, which it refers to, so that it is also destroyed first.
  std::optional<ife::ResolutionService> resolution;
};

TEST_F(RegistryRoutesTest, OverridesReadAndSetWithGoldenBodies) {
  Mapped();
  const auto first = Get("/api/admin/resolution/overrides");
  EXPECT_EQ(first.Status, 200);
  EXPECT_EQ(first.Body, R"({"airlineIcao":null,"ifeSystemId":null,"guiId":null})");

  // Member names match in any case. " lot " is trimmed and upper-cased to "LOT", a blank value
  // becomes null, and "g1" keeps its case.
  const auto set = Post("/api/admin/resolution/overrides",
                        R"({"AIRLINEICAO":" lot ","ifeSystemId":"  ","guiid":"g1"})");
  EXPECT_EQ(set.Status, 200);
  EXPECT_EQ(set.Body, R"({"ok":true,"message":null})");
  EXPECT_EQ(Get("/api/admin/resolution/overrides").Body,
            R"({"airlineIcao":"LOT","ifeSystemId":null,"guiId":"g1"})");
}

TEST_F(RegistryRoutesTest, AirlineChoiceAnswersTheServicesRefusalOrDone) {
  Mapped();
  struct Case {
    std::string Body;
    int Status;
    std::string Answer;
  };
  // Codes and keys are trimmed and the code is upper-cased, so the second refusal names "XYZ" and
  // "LOT". A blank code is refused, but a blank key is accepted.
  const Case cases[] = {
      {R"({"code":" ","key":"LOT"})", 400, R"({"ok":false,"message":"No airline code."})"},
      {R"({"code":"lot","key":" XYZ "})", 400,
       R"({"ok":false,"message":"XYZ isn't one of the airlines for LOT."})"},
      {R"({"code":"lot","key":"lot"})", 200, R"({"ok":true,"message":null})"},
      {R"({"code":"lot","key":"  "})", 200, R"({"ok":true,"message":null})"},
  };
  for (const auto& c : cases) {
    const auto answer = Post("/api/admin/resolution/airline-choice", c.Body);
    EXPECT_EQ(answer.Status, c.Status) << c.Body;
    EXPECT_EQ(answer.Body, c.Answer) << c.Body;
  }
  // The cases share one settings store. After the last one, with its blank key, the whole map is
  // unset rather than left empty.
  EXPECT_FALSE(settings.Get()->AirlineChoices);
}

TEST_F(RegistryRoutesTest, OptionsAndReloadAnswerTheLoadedRegistries) {
  Mapped();
  EXPECT_EQ(Get("/api/admin/registry/options").Body,
            R"({"airlines":[{"id":"LOT","name":"LOT","note":"LOT"}],)"
            R"("systems":[{"id":"generic","name":"Generic","note":null}],"guis":[]})");
  const auto reload = Post("/api/admin/packages/reload");
  EXPECT_EQ(reload.Status, 200);
  // The minimal content lacks reference data, which the checks report.
  const auto summary = packages->Summary();
  // Makes sure the error count compared below isn't trivially zero. The expected text takes its
  // counts from the summary, so a change in the checks doesn't break it.
  EXPECT_GT(summary.Errors, 0);
  EXPECT_EQ(reload.Body, R"({"ok":true,"message":"2 of 2 packages loaded, )" +
                             std::to_string(summary.Errors) + " errors, " +
                             std::to_string(summary.Warnings) + R"( warnings"})");
  const auto list = Get("/api/admin/packages");
  EXPECT_EQ(list.Status, 200);
  const auto json = JsonReader::Parse(list.Body);
  EXPECT_EQ(json.AsObject().Find("packages")->AsArray().size(), 2u);
  EXPECT_EQ(json.AsObject().Find("roots")->AsArray().size(), 2u);
}

TEST_F(RegistryRoutesTest, AReloadReadAfterItsClientLeftIsNotRunAndTheLogSaysSo) {
  Mapped();
  PackageWriter("air.two", "airline")
      .Registry("airlines.json", "airlines", R"([{"icao":"TWO","name":"Two"}])")
      .WriteFolder(Shipped() / "two");
  // A token that is already stopped plays a client that left before its request was handled.
  std::stop_source client;
  client.request_stop();
  clientAbort = client.get_token();
  EXPECT_EQ(Post("/api/admin/packages/reload").Status, 503);
  // The third package is on disk by now, so a count still at 2 shows that nothing was reloaded.
  EXPECT_EQ(packages->Summary().Packages, 2);
  EXPECT_TRUE(log.Contains("Package reload not run: its client left before it started"));
  // A default token can't be stopped, so the same request now runs and finds the third package.
  clientAbort = {};
  EXPECT_EQ(Post("/api/admin/packages/reload").Status, 200);
  EXPECT_EQ(packages->Summary().Packages, 3);
}

TEST_F(RegistryRoutesTest, NetworkIsMissingWithoutAnAirlineOrAirportData) {
  Mapped();
  // No plan: no airline.
  auto answer = Get("/api/network");
  EXPECT_EQ(answer.Status, 404);
  EXPECT_EQ(answer.Body, "");
  // An airline with a network, but no airport reference data is installed.
  Post("/api/admin/resolution/overrides", R"({"airlineIcao":"LOT"})");
  // Proves the airline was resolved, so the 404 below comes from the absent airport data and not
  // from the first case again.
  EXPECT_EQ(resolution->Current()->Airline->Icao, "LOT");
  answer = Get("/api/network");
  EXPECT_EQ(answer.Status, 404);
  EXPECT_EQ(answer.Body, "");
}

}  // namespace
}  // namespace aislewing::api::test

/*
 * Checks installing and removing packages over HTTP with a real package service and installer
 * working in a temporary folder. Requests are matched, bound and handled as in the server, and
 * answers that come later are settled before they are compared. The tests pin down the order of
 * the checks: for an install the sender's address comes before the size and content of the upload,
 * while for a removal the JSON body is bound before the address is looked at.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "api/CoreRoutes.hpp"
#include "api/PackageRoutes.hpp"
#include "api/RequestBinder.hpp"
#include "api/RouteTable.hpp"
#include "api/SettledAnswer.hpp"
#include "api/WaitingWork.hpp"
#include "flight/BridgeSettingsStore.hpp"
#include "ife/PackageInstaller.hpp"
#include "ife/PackageService.hpp"
#include "support/CapturedLog.hpp"
#include "support/PackageWriter.hpp"
#include "support/TempDir.hpp"

namespace aislewing::api::test {
namespace {

using aislewing::test::PackageWriter;

/// The install and remove routes over a real installer in a temporary data folder, called the
/// way the pipeline calls them: match, then bind and handle (a refused body reaches the handler).
class PackageInstallRoutesTest : public ::testing::Test {
 protected:
  PackageInstallRoutesTest() {
    // The shipped package has to be on disk before Load() runs below.
    PackageWriter("core", "core")
        .Registry("systems.json", "systems", R"([{"id":"generic","name":"Generic"}])")
        .WriteFolder(temp.Path() / "shipped" / "core");
    ife::PackageService::Configuration configuration;
    configuration.ShippedPackages = (temp.Path() / "shipped").string();
    configuration.BridgeVersion = "1.0.0";
    packages.emplace(configuration, settings, log.MakeLogger("Packages"));
    packages->Load();
    // The installer is given the loaded package service, so it is built after it, and the routes
    // that use the installer are mapped last.
    installer.emplace(*packages, settings, log.MakeLogger("Installer"));
    auto admin = routes.MapAdminGroup(std::string(AdminGroup));
    PackageRoutes::MapInstaller(admin, *installer, waiting);
  }

  struct Answer {
    int Status = 0;
    std::string Body;
  };

  Answer Post(std::string path, std::string body, std::string remote,
              std::optional<int> refused = std::nullopt,
              std::optional<std::string> contentType = std::nullopt) {
    Request request;
    request.Method = "POST";
    request.Target = request.Path = std::move(path);
    request.Body = std::move(body);
    // A refused body arrives empty but still counts as sent, so a refused status sets HasBody even
    // without text.
    request.HasBody = !request.Body.empty() || refused;
    request.BodyRefusedStatus = refused;
    if (contentType) request.Headers.Set("Content-Type", *contentType);
    // An empty remote leaves the request without an address, which the routes must treat as not
    // local.
    if (!remote.empty()) request.Remote = IpAddress::Parse(remote);
    const auto match = routes.Match(request.Method, request.Path, request.Header("Content-Type"));
    EXPECT_EQ(match.Outcome, RouteMatch::Outcomes::Matched);
    // Each route posted to here must either answer refused bodies itself or accept JSON.
    EXPECT_TRUE(match.Route->AnswersRefusedBody || match.Route->AcceptsJsonBody());
    const auto result = SettledAnswer(binder.Invoke(*match.Route, request));
    return {result.Status, result.Body};
  }

  aislewing::test::TempDir temp;
  aislewing::test::CapturedLog log;
  flight::BridgeSettingsStore settings{temp.Path() / "data"};
  // Optional because it can only be built in the constructor body, once the shipped files exist.
  // Members are destroyed in reverse order, so the installer goes before the package service it
  // was given, and the temporary folder goes after both.
  std::optional<ife::PackageService> packages;
  std::optional<ife::PackageInstaller> installer;
  WaitingWork waiting;
  RouteTable routes;
  RequestBinder binder{log.MakeLogger("Binding")};
};

// Shared by both routes. Unlike the other install answers, it has no installed or skipped lists.
constexpr std::string_view LocalOnly =
    R"({"ok":false,"message":"Packages can be installed and removed only in the bridge window )"
    R"(on the PC that runs Aislewing."})";

TEST_F(PackageInstallRoutesTest, TheUploadIsHandedToTheInstallerNotCopied) {
  // A package is held once: the request holds its body no more once the installer has it.
  Request request;
  // Built by hand rather than through Post(), whose request is local to it, because the test has
  // to look at the request's body after the call.
  request.Method = "POST";
  request.Target = request.Path = "/api/admin/packages/install";
  // One mebibyte of 'x' is no zip, so the install fails with 400, yet the body must have been
  // moved out all the same.
  request.Body = std::string(1 << 20, 'x');
  request.HasBody = true;
  request.Remote = IpAddress::Parse("127.0.0.1");
  const auto match = routes.Match(request.Method, request.Path, std::nullopt);
  ASSERT_EQ(match.Outcome, RouteMatch::Outcomes::Matched);
  const auto result = SettledAnswer(binder.Invoke(*match.Route, request));
  EXPECT_EQ(result.Status, 400);
  EXPECT_NE(result.Body.find("That file isn't a zip."), std::string::npos) << result.Body;
  EXPECT_TRUE(request.Body.empty());
}

TEST_F(PackageInstallRoutesTest, OnlyThePcItselfInstallsAndTooLargeIsToldAfterThatCheck) {
  const std::string tooLarge =
      R"({"ok":false,"message":"The file is larger than 50 MB.","installed":[],"skipped":[]})";
  const std::string notZip =
      R"({"ok":false,"message":"That file isn't a zip.","installed":[],"skipped":[]})";
  struct Case {
    std::string Label;
    std::string Remote;
    std::string Body;
    std::optional<int> Refused;
    int Status;
    std::string Json;
  };
  // The limit is 50 * 1024 * 1024 = 52,428,800 bytes. A body of exactly that size passes the size
  // check and fails only as a zip, while one more byte is too large. A body refused with 413 is
  // answered as a 400 with the same message, but a LAN sender gets 403 even then, because the
  // address is checked first.
  const Case cases[] = {
      {"LAN", "192.168.1.20", "x", std::nullopt, 403, std::string(LocalOnly)},
      {"LAN, refused body", "192.168.1.20", "", 413, 403, std::string(LocalOnly)},
      {"no address", "", "x", std::nullopt, 403, std::string(LocalOnly)},
      {"IPv4-mapped loopback", "::ffff:127.0.0.1", "", std::nullopt, 400, notZip},
      {"exactly 52,428,800 bytes", "127.0.0.1", std::string(52428800, 'x'), std::nullopt, 400,
       notZip},
      {"52,428,801 bytes", "::1", std::string(52428801, 'x'), std::nullopt, 400, tooLarge},
      {"over the route's limit", "127.0.0.1", "", 413, 400, tooLarge},
  };
  for (const auto& c : cases) {
    const auto answer = Post("/api/admin/packages/install", c.Body, c.Remote, c.Refused);
    EXPECT_EQ(answer.Status, c.Status) << c.Label;
    EXPECT_EQ(answer.Body, c.Json) << c.Label;
  }
  EXPECT_EQ(routes.Match("POST", "/api/admin/packages/install", std::nullopt).Route->MaxBodyBytes,
            52428800u);
}

TEST_F(PackageInstallRoutesTest, InstalledOrSkippedIs200AndRemoveAnswersTheInstaller) {
  const auto zipPath = temp.Path() / "lot.zip";
  PackageWriter("lot", "airline").Member("name", R"("LOT")").WriteZip(zipPath);
  // Read into memory now, because the same path is overwritten by the next package below.
  const auto zip = aislewing::test::ReadFile(zipPath);
  auto installed =
      Post("/api/admin/packages/install", zip, "127.0.0.1", std::nullopt, "application/zip");
  EXPECT_EQ(installed.Status, 200);
  EXPECT_EQ(installed.Body,
            R"({"ok":true,"message":"Installed 1 package.","installed":[{"id":"lot","name":"LOT",)"
            R"("version":"1.0.0","action":"installed"}],"skipped":[]})");

  PackageWriter("sys", "system").WriteZip(zipPath);
  const auto skipped =
      Post("/api/admin/packages/install", aislewing::test::ReadFile(zipPath), "127.0.0.1");
  // A package that is skipped still answers 200; only "ok":false and the skipped list tell that
  // nothing was installed.
  EXPECT_EQ(skipped.Status, 200);
  EXPECT_EQ(skipped.Body,
            R"({"ok":false,"message":"Nothing installed: 1 package skipped.","installed":[],)"
            R"("skipped":[{"what":"The zip's package","reason":"it's a system package; only )"
            R"(airline packages can be installed here"}]})");

  const std::string json = "application/json";
  const auto path = (temp.Path() / "data" / "packages" / "lot").string();
  // The refusal leaves the package in place, which the last removal in this test relies on.
  EXPECT_EQ(Post("/api/admin/packages/remove", R"({"path":")" + path + R"("})", "192.168.1.20",
                 std::nullopt, json)
                .Body,
            LocalOnly);
  // The body is bound first: a missing one is refused before the address is looked at.
  EXPECT_EQ(Post("/api/admin/packages/remove", "", "192.168.1.20", std::nullopt, json).Status, 400);
  // The property name may have any case. A path of blanks binds, so unlike a missing body it
  // reaches the handler and gets a message.
  const auto blank =
      Post("/api/admin/packages/remove", R"({"PATH":" "})", "127.0.0.1", std::nullopt, json);
  EXPECT_EQ(blank.Status, 400);
  EXPECT_EQ(blank.Body, R"({"ok":false,"message":"Which package?"})");
  // An IPv4-mapped loopback address counts as the PC itself here too. The answer uses the
  // package's name, LOT, not its id or folder.
  const auto removed = Post("/api/admin/packages/remove", R"({"path":")" + path + R"("})",
                            "::ffff:127.0.0.1", std::nullopt, json);
  EXPECT_EQ(removed.Status, 200);
  EXPECT_EQ(removed.Body, R"({"ok":true,"message":"Removed LOT."})");
}

}  // namespace
}  // namespace aislewing::api::test

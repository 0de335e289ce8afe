#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "host/TestBridge.hpp"
#include "support/LoopbackClient.hpp"
#include "support/PackageWriter.hpp"
#include "support/TempDir.hpp"

namespace aislewing::host {
namespace {

using namespace std::chrono_literals;
using aislewing::test::PackageWriter;
using test::Message;
using test::TestSocket;

/// Reads messages of `type` until one satisfies `wanted`; false when none does in time.
bool WaitUntil(TestSocket& socket, const std::string& type,
               const std::function<bool(const JsonObject& body)>& wanted) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto message = socket.Next(1500ms);
    if (!message) return false;
    if (message->Type != type) continue;
    if (wanted(message->Tree.AsObject().Find("body")->AsObject())) return true;
  }
  return false;
}

std::string AirlinePacks(const JsonObject& adminState) {
  return adminState.Find("registry")->AsObject().Find("airlinePacks")->NumberText();
}

/// The package the seat's resolved airline comes from, or "" when none is resolved.
std::string AirlinePackage(const JsonObject& snapshot) {
  const auto* airline = snapshot.Find("fit")->AsObject().Find("airline");
  if (airline == nullptr || airline->IsNull()) return "";
  return airline->AsObject().Find("package")->AsString();
}

/// The bridge with the core package shipped and an airline package ready as a zip upload.
struct PackageBridge {
  PackageBridge() {
    PackageWriter("core", "core")
        .Registry("systems.json", "systems", R"([{"id":"generic","name":"Generic"}])")
        .WriteFolder(bridge.folder.Path() / "program" / "packages" / "core");
    PackageWriter("lot", "airline")
        .Member("name", R"("LOT")")
        .Registry("airlines.json", "airlines", R"([{"icao":"LOT","name":"LOT Polish Airlines"}])")
        .WriteZip(zipPath, "lot/");
  }

  test::BridgeFolder bridge;
  std::filesystem::path zipPath = bridge.folder.Path() / "lot.zip";
};

TEST(PackageInstallEndToEnd, AnUploadedPackageChangesTheRegistryAndTheFitAndIsRemovedAgain) {
  PackageBridge packages;
  auto& bridge = packages.bridge;
  const auto& zipPath = packages.zipPath;
  Program program(bridge.Context());
  ASSERT_TRUE(program.Start());
  const auto port = program.Endpoints().at(0).Port;

  const auto overrides = test::HttpExchange(port, "POST", "/api/admin/resolution/overrides",
                                            {{"Content-Type", "application/json"}},
                                            R"({"airlineIcao":"LOT"})");
  ASSERT_EQ(overrides.Status, 200);
  TestSocket admin(port, "/ws/admin");
  ASSERT_TRUE(WaitUntil(admin, "admin-state", [](const JsonObject& body) {
    return AirlinePacks(body) == "0";
  }));
  // The seat's fit names no airline package while none is installed.
  TestSocket seat(port, "/ws");
  const auto first = seat.WaitFor("snapshot");
  ASSERT_TRUE(first);
  EXPECT_EQ(AirlinePackage(first->Tree.AsObject().Find("body")->AsObject()), "") << first->Text;

  const auto installed = test::HttpExchange(port, "POST", "/api/admin/packages/install",
                                            {{"Content-Type", "application/zip"}},
                                            aislewing::test::ReadFile(zipPath));
  EXPECT_EQ(installed.Status, 200);
  EXPECT_EQ(installed.Body,
            R"({"ok":true,"message":"Installed 1 package.","installed":[{"id":"lot","name":"LOT",)"
            R"("version":"1.0.0","action":"installed"}],"skipped":[]})");
  EXPECT_TRUE(WaitUntil(admin, "admin-state", [](const JsonObject& body) {
    return AirlinePacks(body) == "1";
  }));
  // The seat receives the fit again, now with the installed airline.
  EXPECT_TRUE(WaitUntil(seat, "snapshot", [](const JsonObject& body) {
    return AirlinePackage(body) == "lot";
  }));

  const auto path = (bridge.folder.Path() / "data" / "packages" / "lot").string();
  const auto removed = test::HttpExchange(port, "POST", "/api/admin/packages/remove",
                                          {{"Content-Type", "application/json"}},
                                          R"({"path":")" + path + R"("})");
  EXPECT_EQ(removed.Status, 200);
  EXPECT_EQ(removed.Body, R"({"ok":true,"message":"Removed LOT."})");
  EXPECT_TRUE(WaitUntil(admin, "admin-state", [](const JsonObject& body) {
    return AirlinePacks(body) == "0";
  }));
  EXPECT_TRUE(WaitUntil(seat, "snapshot", [](const JsonObject& body) {
    return AirlinePackage(body).empty();
  }));
  EXPECT_FALSE(std::filesystem::exists(path));

  // A body declared past what the installer takes is not read, not even one byte over: the
  // size refusal, with the connection closed. Only the heads are sent, so an answer that waited
  // for the body would not come.
  const std::string install = "POST /api/admin/packages/install HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (const char* length : {"52428801", "60000000"}) {
    const auto raw =
        aislewing::test::RawExchange(port, install + "Content-Length: " + length + "\r\n\r\n");
    EXPECT_TRUE(raw.starts_with("HTTP/1.1 400")) << length << ": " << raw;
    EXPECT_NE(raw.find(R"({"ok":false,"message":"The file is larger than 50 MB.")"),
              std::string::npos)
        << raw;
  }
  // Exactly what the installer takes is admitted for reading.
  aislewing::test::RawConnection largest(port);
  largest.Write(install + "Content-Length: 52428800\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_EQ(largest.ReadUntil("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
}

TEST(PackageInstallEndToEnd, ReloadsRacingAnInstallNeverLeaveTheOlderCatalog) {
  PackageBridge packages;
  Program program(packages.bridge.Context());
  ASSERT_TRUE(program.Start());
  const auto port = program.Endpoints().at(0).Port;
  const auto upload = aislewing::test::ReadFile(packages.zipPath);

  // The bridge window reloads over and over while the upload installs.
  std::atomic<bool> installed = false;
  std::vector<std::jthread> reloads;
  for (int i = 0; i < 3; ++i) {
    reloads.emplace_back([&] {
      do {
        EXPECT_EQ(test::HttpExchange(port, "POST", "/api/admin/packages/reload").Status, 200);
      } while (!installed);
    });
  }
  const auto answer = test::HttpExchange(port, "POST", "/api/admin/packages/install",
                                         {{"Content-Type", "application/zip"}}, upload);
  installed = true;
  reloads.clear();
  EXPECT_EQ(answer.Status, 200) << answer.Body;

  // Whichever load ran last, it saw the installed package.
  const auto list = test::HttpGet(port, "/api/admin/packages");
  EXPECT_NE(list.Body.find(R"("id":"lot")"), std::string::npos) << list.Body;
  TestSocket admin(port, "/ws/admin");
  const auto state = admin.WaitFor("admin-state");
  ASSERT_TRUE(state);
  EXPECT_EQ(AirlinePacks(state->Tree.AsObject().Find("body")->AsObject()), "1");
}

}  // namespace
}  // namespace aislewing::host

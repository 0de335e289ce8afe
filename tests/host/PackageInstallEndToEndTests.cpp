#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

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

TEST(PackageInstallEndToEnd, AnUploadedPackageChangesTheRegistryAndIsRemovedAgain) {
  test::BridgeFolder bridge;
  PackageWriter("core", "core")
      .Registry("systems.json", "systems", R"([{"id":"generic","name":"Generic"}])")
      .WriteFolder(bridge.folder.Path() / "program" / "packages" / "core");
  const auto zipPath = bridge.folder.Path() / "lot.zip";
  PackageWriter("lot", "airline")
      .Member("name", R"("LOT")")
      .Registry("airlines.json", "airlines", R"([{"icao":"LOT","name":"LOT Polish Airlines"}])")
      .WriteZip(zipPath, "lot/");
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

  const auto path = (bridge.folder.Path() / "data" / "packages" / "lot").string();
  const auto removed = test::HttpExchange(port, "POST", "/api/admin/packages/remove",
                                          {{"Content-Type", "application/json"}},
                                          R"({"path":")" + path + R"("})");
  EXPECT_EQ(removed.Status, 200);
  EXPECT_EQ(removed.Body, R"({"ok":true,"message":"Removed LOT."})");
  EXPECT_TRUE(WaitUntil(admin, "admin-state", [](const JsonObject& body) {
    return AirlinePacks(body) == "0";
  }));
  EXPECT_FALSE(std::filesystem::exists(path));

  // A body past the route's limit is not read: the size refusal, with the connection closed.
  const auto raw = aislewing::test::RawExchange(
      port, "POST /api/admin/packages/install HTTP/1.1\r\nHost: 127.0.0.1\r\n"
            "Content-Length: 60000000\r\n\r\n");
  EXPECT_TRUE(raw.starts_with("HTTP/1.1 400")) << raw;
  EXPECT_NE(raw.find(R"({"ok":false,"message":"The file is larger than 50 MB.")"), std::string::npos)
      << raw;
}

}  // namespace
}  // namespace aislewing::host

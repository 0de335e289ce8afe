/*
 * Checks how the bridge learns which client build it serves and which addresses it offers for
 * joining. ClientBuild takes the module script's path from index.html under its root and keeps it
 * until the file's time stamp changes or the root is set again. The join test builds the list from
 * a fixed set of interfaces, so it does not depend on the machine's network.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "host/ClientBuild.hpp"
#include "host/JoinInfo.hpp"
#include "support/TempDir.hpp"

namespace aislewing::host {
namespace {

TEST(ClientBuild, ParseModuleScriptTakesTheAssetsPathOfTheModuleTag) {
  struct Case {
    const char* Html;
    std::optional<std::string> Build;
  };
  // The rejected tags set the limits: type must stand before src, the path must begin with
  // /assets/, and neither scripts nor datatype passes for the real word. In the third case the
  // plain script is skipped and the module script after it gives /assets/b.js.
  const Case cases[] = {
      {R"(<script type="module" crossorigin src="/assets/index-abc123.js"></script>)",
       "/assets/index-abc123.js"},
      {R"(<SCRIPT TYPE="module" SRC="/assets/x.js">)", "/assets/x.js"},
      {R"(<script src="/assets/a.js"></script><script type="module" src="/assets/b.js">)",
       "/assets/b.js"},
      {R"(<script src="/assets/index.js" type="module"></script>)", std::nullopt},
      {R"(<script type="module" src="assets/index.js"></script>)", std::nullopt},
      {R"(<script type="module" src="/static/index.js"></script>)", std::nullopt},
      {R"(<script type="module" src="/assets/"></script>)", "/assets/"},
      {R"(<scripts type="module" src="/assets/x.js">)", std::nullopt},
      {R"(<script datatype="module" src="/assets/x.js">)", std::nullopt},
      {R"(<script type="module" data-src="/assets/x.js">)", "/assets/x.js"},  // \b before src
      {R"(<script type="module" xsrc="/assets/x.js">)", std::nullopt},
      {"<html></html>", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ClientBuild::ParseModuleScript(c.Html), c.Build) << c.Html;
}

TEST(ClientBuild, RereadsIndexOnlyWhenItsTimeChanges) {
  test::TempDir root;
  const auto index = root.Write("index.html", R"(<script type="module" src="/assets/one.js">)");
  ClientBuild build;
  EXPECT_FALSE(build.Current());
  build.SetRoot(root.Path());
  EXPECT_EQ(build.Current(), "/assets/one.js");

  const auto time = std::filesystem::last_write_time(index);
  root.Write("index.html", R"(<script type="module" src="/assets/two.js">)");
  // Writing moved the time stamp, so it is put back to make the new content look unchanged.
  std::filesystem::last_write_time(index, time);
  EXPECT_EQ(build.Current(), "/assets/one.js");  // same time stamp: not read again

  // Five whole seconds make the stamps differ even on a file system with coarse times.
  std::filesystem::last_write_time(index, time + std::chrono::seconds(5));
  EXPECT_EQ(build.Current(), "/assets/two.js");

  std::filesystem::remove(index);
  EXPECT_EQ(build.Current(), "/assets/two.js");  // unreadable: the last build stays
  // Setting the root, even to the same path, forgets the kept build, and with the file gone there
  // is none to read.
  build.SetRoot(root.Path());
  EXPECT_FALSE(build.Current());
}

TEST(ClientBuild, SpecialFileAsIndexGivesNoBuildWithoutBlocking) {
  test::TempDir root;
  // The publisher asks for the build on every tick: a FIFO must not hold it up.
  ASSERT_EQ(::mkfifo((root.Path() / "index.html").c_str(), 0600), 0);
  ClientBuild build;
  build.SetRoot(root.Path());
  // Opening a FIFO for reading normally waits for a writer, and none comes here, so a plain open
  // would hang the test.
  EXPECT_FALSE(build.Current());
}

TEST(JoinInfo, ListsTheLocalNameThenEachUpIpv4AddressOnce) {
  const auto v4 = [](const char* text) { return *api::IpAddress::Parse(text); };
  // Only two entries survive: eth0's first address and tun0's. The loopback, the IPv6 address and
  // wlan0, which is down, are left out, and br0 repeats eth0's address.
  const std::vector<InterfaceAddress> addresses{
      {"lo", true, true, v4("127.0.0.1")},     {"eth0", true, false, v4("192.168.1.5")},
      {"eth0", true, false, v4("fe80::1")},    {"wlan0", false, false, v4("10.0.0.4")},
      {"br0", true, false, v4("192.168.1.5")}, {"tun0", true, false, v4("10.8.0.2")},
  };
  const auto info = BuildJoinInfo(7328, "Cockpit-PC", addresses);
  // The name is lower-cased in the URL only; the hostname field keeps the spelling it was given.
  EXPECT_EQ(info, (JoinInfo{{"http://cockpit-pc.local:7328/", "http://192.168.1.5:7328/",
                             "http://10.8.0.2:7328/"},
                            "Cockpit-PC",
                            7328}));
  EXPECT_EQ(ToJson(info, {JsonEscaping::Relaxed, false}),
            R"({"urls":["http://cockpit-pc.local:7328/","http://192.168.1.5:7328/",)"
            R"("http://10.8.0.2:7328/"],"hostname":"Cockpit-PC","port":7328})");
}

}  // namespace
}  // namespace aislewing::host

#include <gtest/gtest.h>

#include "host/AdminNetworkGuard.hpp"

namespace aislewing::host {
namespace {

api::Request Make(const char* path, const char* remote, const char* host,
                  const char* origin = nullptr) {
  api::Request request;
  request.Method = "GET";
  request.Path = path;
  if (remote) request.Remote = api::IpAddress::Parse(remote);
  if (host) request.Headers.Add("Host", host);
  if (origin) request.Headers.Add("Origin", origin);
  return request;
}

TEST(AdminNetworkGuard, AdminPathsAreWholeLeadingSegmentsIgnoringCase) {
  struct Case {
    const char* Path;
    bool Admin;
  };
  const Case cases[] = {
      {"/bridge", true},      {"/BRIDGE/x", true},    {"/Bridge.HTML", true},
      {"/bridge.html", true}, {"/api/admin", true},   {"/API/ADMIN/settings", true},
      {"/ws/admin", true},    {"/ws/admin/", true},   {"/bridges", false},
      {"/bridgeX", false},    {"/bridgework", false}, {"/api/administrator", false},
      {"/ws", false},         {"/api/health", false}, {"/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(AdminNetworkGuard::IsAdminPath(c.Path), c.Admin) << c.Path;
}

TEST(AdminNetworkGuard, AdminSurfaceNeedsLocalPeerOwnHostAndMatchingOrigin) {
  const AdminNetworkGuard guard("Cockpit-PC");
  struct Case {
    const char* Name;
    api::Request Request;
    bool Allowed;
  };
  const Case cases[] = {
      {"lan peer", Make("/api/admin/settings", "192.168.1.20", "192.168.1.5:7328"), true},
      {"mapped lan peer", Make("/api/admin/join", "::ffff:10.0.0.7", "10.0.0.1:7328"), true},
      {"loopback", Make("/bridge", "127.0.0.1", "localhost:7328"), true},
      {"cgnat peer", Make("/api/admin/settings", "100.64.0.5", "192.168.1.5:7328"), false},
      {"public peer", Make("/api/admin/settings", "203.0.113.9", "192.168.1.5:7328"), false},
      {"172.32 peer", Make("/ws/admin", "172.32.0.1", "192.168.1.5:7328"), false},
      {"no peer", Make("/api/admin/settings", nullptr, "localhost"), false},
      {"upper-case path", Make("/Bridge.HTML", "203.0.113.9", "localhost"), false},
      {"public on open path", Make("/api/health", "203.0.113.9", "evil.example"), true},
      {"open look-alike", Make("/bridgeX", "203.0.113.9", "evil.example"), true},
      {"machine name", Make("/bridge", "192.168.1.20", "cockpit-pc:7328"), true},
      {"machine.local", Make("/bridge", "192.168.1.20", "COCKPIT-PC.local:7328"), true},
      {"ipv6 literal", Make("/bridge", "fe80::2", "[fe80::1]:7328"), true},
      {"rebound name", Make("/api/admin/settings", "127.0.0.1", "attacker.example:7328"), false},
      {"other .local", Make("/bridge", "127.0.0.1", "printer.local:7328"), false},
      {"no host", Make("/bridge", "127.0.0.1", nullptr), false},
      {"bad port", Make("/bridge", "127.0.0.1", "localhost:99999"), false},
      {"same origin", Make("/ws/admin", "127.0.0.1", "localhost:7328", "http://localhost:7328"),
       true},
      {"origin case", Make("/ws/admin", "127.0.0.1", "LOCALHOST:7328", "http://localhost:7328"),
       true},
      {"default port", Make("/api/admin/x", "127.0.0.1", "localhost", "http://localhost"), true},
      {"cross site", Make("/api/admin/x", "127.0.0.1", "localhost:7328", "http://evil.example"),
       false},
      {"other port", Make("/api/admin/x", "127.0.0.1", "localhost:7328", "http://localhost:8080"),
       false},
      {"null origin", Make("/api/admin/x", "127.0.0.1", "localhost:7328", "null"), false},
      {"https origin", Make("/api/admin/x", "127.0.0.1", "localhost:7328", "https://localhost"),
       false},
  };
  for (const auto& c : cases) EXPECT_EQ(guard.Allows(c.Request), c.Allowed) << c.Name;
}

}  // namespace
}  // namespace aislewing::host

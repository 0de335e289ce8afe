/*
 * Checks who may reach the admin pages, routes and sockets, and what the bridge settles from a
 * request's head before it reads a body. Requests are built in memory and handed to the guard or
 * the pipeline, so no socket is opened. The guard weighs the peer's address, the Host and the
 * Origin; the pipeline applies it to whatever the router or the file server matched. Admission
 * then yields a refusal or a body limit, and tells whether the answer needs the body. The last
 * tests parse raw request heads, since the path and Host found there are what the other checks
 * work on.
 */
#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>

#include "api/BridgePageRoute.hpp"
#include "host/AdminNetworkGuard.hpp"
#include "host/RequestPipeline.hpp"
#include "host/detail/RequestHead.hpp"
#include "support/TempDir.hpp"

namespace aislewing::host {
namespace {

// A null remote, host or origin leaves that part out of the request, which is a different case
// from an empty value.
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

TEST(AdminNetworkGuard, BridgeWindowPagesAreTheTopEntriesItServes) {
  struct Case {
    const char* File;
    bool Admin;
  };
  // The first segment of the relative file name decides, whatever its case: "bridge/index.html"
  // counts through its folder, while "bridges/index.html" is another name and "assets/bridge.html"
  // has the page too deep.
  const Case cases[] = {
      {"bridge.html", true},
      {"bridge/index.html", true},
      {"Bridge.HTML", true},
      {"bridges/index.html", false},
      {"bridgeX", false},
      {"index.html", false},
      {"assets/bridge.html", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AdminNetworkGuard::IsAdminPage(c.File), c.Admin) << c.File;
  }
}

/// The whole admin decision through the pipeline: what the router and the file server matched.
class AdminDecisionTest : public ::testing::Test {
 protected:
  AdminDecisionTest() {
    client.Write("index.html", "<html>seat</html>");
    client.Write("bridge.html", "<html>window</html>");
    client.Write("bridge/index.html", "<html>window</html>");
    routes.MapGet("/api/health", {}, [](const api::BoundRequest&) { return api::Result::Ok(1); });
    api::BridgePageRoute::Map(routes);
    routes.MapWebSocket("/ws", [](std::shared_ptr<hub::WebSocket>, const api::Request&) {});
    // The group's prefix and the route join to "/ws/admin", right beneath the open "/ws". The two
    // differ by the group they were mapped in, so a guard that went by the "/ws" prefix would get
    // one of them wrong.
    routes.MapAdminGroup("/ws").MapWebSocket(
        "/admin", [](std::shared_ptr<hub::WebSocket>, const api::Request&) {});
    auto admin = routes.MapAdminGroup("/api/admin");
    admin.MapGet("/settings", {}, [](const api::BoundRequest&) { return api::Result::Ok(2); });
    admin.MapGet("/tracks", {}, [](const api::BoundRequest&) { return api::Result::Ok(3); });
  }

  /// The status answered, or 101 when the pipeline hands the socket to a websocket route.
  int Status(const char* path, const char* remote, bool upgrade = false,
             const char* method = "GET") {
    RequestPipeline pipeline(routes, AdminNetworkGuard("pc"),
                             StaticFileServer::ForClient(client.Path()), std::nullopt);
    // Host and Origin are foreign here as well as the peer, so an admin match is refused on every
    // count, while an open route must answer all the same.
    auto request = Make(path, remote, "attacker.example", "http://attacker.example");
    request.Method = method;
    const auto outcome = pipeline.Handle(request, upgrade);
    // An outcome carries either a websocket route or an answer, so the answer is read only when
    // there is no route.
    return outcome.WebSocketRoute ? 101 : outcome.Answer->Status;
  }

  test::TempDir client;
  api::RouteTable routes;
};

TEST_F(AdminDecisionTest, EveryRequestTheRouterMatchedToAnAdminRouteIsGuarded) {
  struct Case {
    const char* Path;
    bool Upgrade;
    const char* Method;
    int Status;
  };
  // The long s matches because its upper case is a plain "S"; the Kelvin sign is already upper
  // case, so it doesn't become "K" and no route is found. A wrong method on an admin route gives
  // 403 rather than 405, and a missing handshake 403 rather than 400: the guard comes before those
  // checks. "/Bridge.HTML" gives 404 because no file matched, which leaves nothing to guard.
  const Case cases[] = {
      // U+017F (long s, upper case "S") and U+212A (Kelvin sign, lower case "k").
      {"/w\xC5\xBF/admin", true, "GET", 403},
      {"/W\xC5\xBF/ADMIN/", true, "GET", 403},
      {"/api/admin/\xC5\xBF"
       "ettings",
       false, "GET", 403},
      {"/api/admin/tracks", false, "GET", 403},
      {"/api/admin/trac\xE2\x84\xAAs", false, "GET", 404},  // the router sees no route either
      {"/api/admin/settings", false, "POST", 403},
      {"/ws/admin", false, "GET", 403},
      {"/bridge.html", false, "GET", 403},
      {"/bridge", false, "GET", 403},
      {"/BRIDGE", false, "HEAD", 403},
      {"/bridge/", false, "HEAD", 403},
      {"/Bridge.HTML", false, "GET", 404},  // file names are case-sensitive: nothing is served
      {"/ws", true, "GET", 101},
      {"/api/health", false, "GET", 200},
      {"/index.html", false, "GET", 200},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Status(c.Path, "203.0.113.9", c.Upgrade, c.Method), c.Status) << c.Path;
  }
  // The guard lets a local peer naming this machine through.
  RequestPipeline pipeline(routes, AdminNetworkGuard("pc"),
                           StaticFileServer::ForClient(client.Path()), std::nullopt);
  // The same odd spelling as in the table, now from a local peer. That it reaches the websocket
  // route shows that the 403 above came from the guard and not from a failed match.
  auto local = Make("/w\xC5\xBF/admin", "192.168.1.20", "pc:7328");
  EXPECT_NE(pipeline.Handle(local, true).WebSocketRoute, nullptr);
  local = Make("/bridge.html", "192.168.1.20", "pc:7328");
  EXPECT_EQ(pipeline.Handle(local, false).Answer->Status, 200);
}

TEST(AdminNetworkGuard, AdminSurfaceNeedsLocalPeerOwnHostAndMatchingOrigin) {
  // The name given here is compared without regard to case, and the Host may carry it plain or
  // with ".local" added.
  const AdminNetworkGuard guard("Cockpit-PC");
  struct Case {
    const char* Name;
    api::Request Request;
    bool Allowed;
  };
  // All three tests must pass: a loopback or private peer, a Host that is an address or this
  // machine's name, and an Origin, if sent, that equals the Host. A mapped IPv4 peer is judged by
  // its IPv4 part. The 172.32 peer lies just past the private block, which ends at 172.31, and the
  // carrier range 100.64 isn't local either. A missing Origin is accepted, the text "null" isn't.
  // Without a port, Host and an http origin both mean 80, so they match.
  const Case cases[] = {
      {"lan peer", Make("/api/admin/settings", "192.168.1.20", "192.168.1.5:7328"), true},
      {"mapped lan peer", Make("/api/admin/join", "::ffff:10.0.0.7", "10.0.0.1:7328"), true},
      {"loopback", Make("/bridge", "127.0.0.1", "localhost:7328"), true},
      {"cgnat peer", Make("/api/admin/settings", "100.64.0.5", "192.168.1.5:7328"), false},
      {"public peer", Make("/api/admin/settings", "203.0.113.9", "192.168.1.5:7328"), false},
      {"172.32 peer", Make("/ws/admin", "172.32.0.1", "192.168.1.5:7328"), false},
      {"no peer", Make("/api/admin/settings", nullptr, "localhost"), false},
      {"upper-case path", Make("/Bridge.HTML", "203.0.113.9", "localhost"), false},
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
  // Allows is asked directly here, without routing, so a path that no route has, such as
  // "/api/admin/x", is judged like the others.
  for (const auto& c : cases) EXPECT_EQ(guard.Allows(c.Request), c.Allowed) << c.Name;
}

// Admit sees only the head, so these outcomes stand before a byte of the body is read.
TEST(RequestAdmission, RefusesOnTheHeadAndRaisesTheBodyLimitOnlyForCallersTheRouteTakes) {
  // 50 MiB is 52'428'800 bytes, so with the one added the limit is 52'428'801. It has to differ
  // from the default, or the rows below couldn't tell which limit was applied.
  constexpr std::size_t UploadLimit = 50 * 1024 * 1024 + 1;
  constexpr std::size_t DefaultLimit = api::RouteTable::DefaultMaxBodyBytes;
  api::RouteTable routes;
  const auto none = [](const api::BoundRequest&) { return api::Result::StatusOnly(204); };
  routes.MapGet("/api/health", {}, none);
  routes.MapPost("/api/reports", {}, none).MaxBodyBytes = 4096;
  auto admin = routes.MapAdminGroup("/api/admin");
  auto& upload = admin.MapPost("/packages/install", {}, none);
  upload.MaxBodyBytes = UploadLimit;
  // The raised limit holds only for callers that pass this check, here those on the same machine.
  // Being let through by the guard isn't enough.
  upload.BodyLimitCheck = api::IsLoopbackRequest;
  // This flag decides what a caller who fails the check gets: with it the limit is 0, because the
  // route answers without the body; without it, as on the next route, the default limit stays.
  upload.AnswersRefusedBody = true;
  auto& checked = admin.MapPost("/packages/check", {}, none);
  checked.MaxBodyBytes = UploadLimit;
  checked.BodyLimitCheck = api::IsLoopbackRequest;
  // A route that binds a JSON body gets the smaller JSON limit with no setting of its own, as the
  // last row expects.
  admin.MapPost("/playback", {api::Parameter::Body<int>("req", "int")}, none);
  const RequestPipeline pipeline(routes, AdminNetworkGuard("pc"), std::nullopt, std::nullopt);

  struct Case {
    const char* Name;
    const char* Path;
    const char* Remote;
    std::vector<std::pair<const char*, const char*>> Headers;
    // Empty means the head is admitted. Limit is compared only then, so the 0 in rows with a
    // refusal is a filler, while the 0 of "lan device" is a real expectation.
    std::optional<int> Refusal;
    std::size_t Limit;
  };
  const char* install = "/api/admin/packages/install";
  // Two Host fields give 400 even when their values agree and the names differ in case, and also
  // on an open route. For "/api/health" that comes ahead of the 405 a POST would otherwise earn.
  const Case cases[] = {
      {"this pc", install, "127.0.0.1", {{"Host", "localhost:7328"}}, std::nullopt, UploadLimit},
      {"mapped loopback",
       install,
       "::ffff:127.0.0.1",
       {{"Host", "127.0.0.1:7328"}},
       std::nullopt,
       UploadLimit},
      // The guard lets a device on the local network through; the route itself will refuse it
      // before its body, so none of that is read.
      {"lan device", install, "192.168.1.20", {{"Host", "192.168.1.5:7328"}}, std::nullopt, 0},
      // A route that leaves refused bodies to the server keeps the default for such a caller.
      {"lan device, other route",
       "/api/admin/packages/check",
       "192.168.1.20",
       {{"Host", "192.168.1.5:7328"}},
       std::nullopt,
       DefaultLimit},
      {"outside peer", install, "203.0.113.9", {{"Host", "192.168.1.5:7328"}}, 403, 0},
      {"no peer", install, nullptr, {{"Host", "localhost"}}, 403, 0},
      {"foreign host", install, "127.0.0.1", {{"Host", "attacker.example:7328"}}, 403, 0},
      {"foreign origin",
       install,
       "127.0.0.1",
       {{"Host", "localhost:7328"}, {"Origin", "http://attacker.example"}},
       403,
       0},
      {"own host twice",
       install,
       "127.0.0.1",
       {{"Host", "localhost"}, {"host", "localhost"}},
       400,
       0},
      {"foreign second host",
       "/api/health",
       "127.0.0.1",
       {{"Host", "localhost:7328"}, {"Host", "attacker.example"}},
       400,
       0},
      {"smaller limit", "/api/reports", "203.0.113.9", {{"Host", "x.example"}}, std::nullopt, 4096},
      {"no route", "/nothing", "203.0.113.9", {{"Host", "x.example"}}, std::nullopt, DefaultLimit},
      // A command of the bridge window is a few hundred bytes of JSON.
      {"json command",
       "/api/admin/playback",
       "192.168.1.20",
       {{"Host", "192.168.1.5:7328"}},
       std::nullopt,
       api::RouteTable::DefaultMaxJsonBodyBytes},
  };
  for (const auto& c : cases) {
    api::Request head;
    head.Method = "POST";
    head.Path = c.Path;
    if (c.Remote) head.Remote = api::IpAddress::Parse(c.Remote);
    // Add keeps a repeated name as a second field, which the rows with two hosts depend on.
    for (const auto& [name, value] : c.Headers) head.Headers.Add(name, value);
    const auto admission = pipeline.Admit(head);
    // This must be fatal: the branch below reads the refusal whenever one is expected, and it has
    // to be there.
    ASSERT_EQ(admission.Refusal.has_value(), c.Refusal.has_value()) << c.Name;
    if (c.Refusal) {
      EXPECT_EQ(admission.Refusal->Status, *c.Refusal) << c.Name;
      EXPECT_TRUE(admission.Refusal->Body.empty()) << c.Name;
    } else {
      EXPECT_EQ(admission.MaxBodyBytes, c.Limit) << c.Name;
    }
  }
}

TEST(RequestAdmission, TellsWhenTheAnswerDoesNotDependOnTheBody) {
  api::RouteTable routes;
  const auto none = [](const api::BoundRequest&) { return api::Result::StatusOnly(204); };
  routes.MapGet("/api/health", {}, none);
  routes.MapPost("/api/reports", {}, none).MaxBodyBytes = 4096;
  // The declared body parameter is what sets this route apart from "/api/reports". Its content
  // type is checked, so "text/plain" is settled from the head, while the reports route takes any
  // type and needs the bytes.
  routes.MapPost("/api/settings", {api::Parameter::Body<int>("req", "int")}, none);
  routes.MapWebSocket("/ws", [](std::shared_ptr<hub::WebSocket>, const api::Request&) {});
  const RequestPipeline pipeline(routes, AdminNetworkGuard("pc"), std::nullopt, std::nullopt);

  struct Case {
    const char* Method;
    const char* Path;
    const char* ContentType;
    bool WithoutBody;
  };
  const Case cases[] = {
      {"POST", "/nothing", nullptr, true},                   // 404, or a file
      {"POST", "/api/health", nullptr, true},                // 405
      {"POST", "/api/settings", "text/plain", true},         // 415 from matching
      {"POST", "/api/settings", nullptr, true},              // 415 from binding
      {"POST", "/api/settings", "application/json", false},  // the body is the answer's
      {"POST", "/api/reports", "text/plain", false},         // read whole by the route
      {"GET", "/api/health", "application/json", true},      // the route takes none
      {"GET", "/ws", nullptr, false},                        // the handshake reads it whole
  };
  for (const auto& c : cases) {
    api::Request head;
    head.Method = c.Method;
    head.Path = c.Path;
    // The head has no length field, so this flag alone tells the pipeline that a body follows.
    head.HasBody = true;
    head.Remote = api::IpAddress::Parse("127.0.0.1");
    head.Headers.Add("Host", "localhost");
    // A null type leaves the field out, so the row tests a missing Content-Type and not an empty
    // one.
    if (c.ContentType) head.Headers.Add("Content-Type", c.ContentType);
    const auto admission = pipeline.Admit(head);
    // Loopback peer and own Host mean that nothing is refused, not even for a path without a
    // route: the 404 or 405 is left to the later answer.
    EXPECT_FALSE(admission.Refusal) << c.Method << " " << c.Path;
    EXPECT_EQ(admission.AnswerWithoutBody, c.WithoutBody)
        << c.Method << " " << c.Path << " " << (c.ContentType ? c.ContentType : "");
  }
}

/// The request the server builds from `text`, a whole head.
std::optional<api::Request> RequestOfText(std::string_view text) {
  detail::RequestParser parser;
  // Without eager parsing the parser stops once the header is complete, which is all that is
  // needed here.
  parser.eager(false);
  boost::beast::error_code error;
  parser.put(boost::asio::buffer(text.data(), text.size()), error);
  // The error is only shown as a hint; what counts is that the header was completed. A target the
  // bridge won't take is a separate matter, reported by the empty result of the next call.
  EXPECT_TRUE(parser.is_header_done()) << text << ": " << error.message();
  return detail::RequestOfHead(parser);
}

/// The values of every Host field of `request`, in order.
std::vector<std::string> HostValues(const api::Request& request) {
  std::vector<std::string> hosts;
  for (const auto& [name, value] : request.Headers.Fields()) {
    // Field names keep the spelling they were sent with. Only the two spellings used in the tests
    // are looked for.
    if (name == "Host" || name == "host") hosts.push_back(value);
  }
  return hosts;
}

TEST(RequestHead, AnAbsoluteFormTargetStandsForItsPathWithItsAuthorityAsTheHost) {
  struct Case {
    const char* Target;
    const char* Fields;
    const char* Path;
    const char* Query;
    std::vector<std::string> Hosts;
  };
  const Case cases[] = {
      {"/api/health?lang=pl", "Host: pc\r\n", "/api/health", "lang=pl", {"pc"}},
      {"http://192.168.1.5:7328/api/pois/Q1?lang=pl",
       "Host: pc\r\n",
       "/api/pois/Q1",
       "lang=pl",
       {"192.168.1.5:7328"}},
      {"HTTP://[::1]:7328", "", "/", "", {"[::1]:7328"}},
      {"http://pc?x=%2F", "", "/", "x=%2F", {"pc"}},
      {"http://pc/a/../b/%2e%2e/c", "", "/c", "", {"pc"}},
      // A "#" is part of what it stands in, as in a path: it can't end the authority early.
      {"http://pc#@x/ws/admin", "", "/ws/admin", "", {""}},
      {"http://pc#x/ws", "", "/ws", "", {"pc#x"}},
      // Every Host field names the authority, so two stay two.
      {"http://localhost/", "Host: a\r\nhost: b\r\n", "/", "", {"localhost", "localhost"}},
      // No host the bridge can use: empty.
      {"https://localhost/api/admin/settings",
       "Host: localhost\r\n",
       "/api/admin/settings",
       "",
       {""}},
      {"ws://localhost/ws/admin", "", "/ws/admin", "", {""}},
      {"http://me@localhost/", "", "/", "", {""}},
      {"http:///api/admin/settings", "", "/api/admin/settings", "", {""}},
  };
  for (const auto& c : cases) {
    // The fields bring their own line endings, so the last CR LF is the blank line that ends the
    // head.
    const auto request =
        RequestOfText(std::string("GET ") + c.Target + " HTTP/1.1\r\n" + c.Fields + "\r\n");
    ASSERT_TRUE(request) << c.Target;
    EXPECT_EQ(request->Path, c.Path) << c.Target;
    EXPECT_EQ(request->Query, c.Query) << c.Target;
    // The stored target is rewritten too: it begins with the path, and the scheme and authority
    // are gone.
    EXPECT_EQ(request->Target.substr(0, 1), "/") << c.Target;
    EXPECT_EQ(HostValues(*request), c.Hosts) << c.Target;
  }
  // Targets that are no path stay refused.
  for (const char* target : {"*", "localhost:7328", "http:/api/health", "1http://pc/", "http//pc/",
                             "mailto:me@pc", "http://pc/../%00"}) {
    // The near misses each break one rule: "http:/api/health" has one slash too few, "1http"
    // starts a scheme with a digit, "http//pc/" lacks the colon, and "mailto:me@pc" has no
    // authority. The last one is well formed up to its path, which is refused for the escaped zero
    // byte.
    EXPECT_FALSE(RequestOfText(std::string("GET ") + target + " HTTP/1.1\r\n\r\n")) << target;
  }
}

}  // namespace
}  // namespace aislewing::host

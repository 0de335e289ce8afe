/*
 * Pins down how the API judges where a request comes from and what it asks for. Address text is
 * parsed, classed by network and reduced to a client key; paths and query strings are decoded into
 * the form the rest of the API sees. The table-driven tests assert that parsing gave a value
 * before they dereference it, and print the raw input on failure. The tests share no state.
 */
#include <gtest/gtest.h>

#include <string_view>

#include "api/IpAddress.hpp"
#include "api/Request.hpp"
#include "api/RequestPath.hpp"
#include "common/ThisPc.hpp"

namespace aislewing::api {
namespace {

TEST(IpAddress, PrivateNetworkRuleFollowsTheLocalNetworkRanges) {
  // Loopback (the package routes' guard: any program of this machine) takes all of 127.0.0.0/8;
  // this PC's share only its browser's and tools' two addresses, which a program sending from
  // ever new loopback addresses could not multiply.
  struct Case {
    const char* Address;
    bool Private;
    bool Loopback;
    bool ThisPc = false;
  };
  const Case cases[] = {
      {"127.0.0.1", true, true, true}, {"127.255.0.9", true, true},
      {"::1", true, true, true},       {"::ffff:127.0.0.1", true, true, true},
      {"127.0.0.2", true, true},       {"::ffff:127.0.0.2", true, true},
      {"10.0.0.7", true, false},       {"::ffff:10.0.0.7", true, false},
      {"172.16.0.1", true, false},     {"172.31.255.255", true, false},
      {"172.32.0.1", false, false},    {"172.15.0.1", false, false},
      {"192.168.1.20", true, false},   {"::ffff:192.168.1.20", true, false},
      {"169.254.3.4", true, false},    {"100.64.0.5", false, false},
      {"100.64.0.1", false, false},    {"8.8.8.8", false, false},
      {"fe80::1", true, false},        {"febf::1", true, false},
      {"fec0::1", false, false},       {"fc00::1", true, false},
      {"fdff::1", true, false},        {"2001:db8::1", false, false},
      {"::2", false, false},
  };
  for (const auto& c : cases) {
    const auto address = IpAddress::Parse(c.Address);
    ASSERT_TRUE(address) << c.Address;
    EXPECT_EQ(IsPrivateNetworkAddress(*address), c.Private) << c.Address;
    EXPECT_EQ(IsLoopbackAddress(*address), c.Loopback) << c.Address;
    EXPECT_EQ(IsThisPc(ClientKey(*address)), c.ThisPc) << c.Address;
  }
}

TEST(IpAddress, MappedAddressKeepsItsMappedTextForm) {
  const auto mapped = IpAddress::Parse("::ffff:192.168.1.5");
  ASSERT_TRUE(mapped);
  EXPECT_EQ(mapped->ToString(), "::ffff:192.168.1.5");
  EXPECT_EQ(mapped->Unmapped().ToString(), "192.168.1.5");
  // Host names are not resolved; only literal addresses parse.
  EXPECT_FALSE(IpAddress::Parse("localhost"));
}

TEST(IpAddress, ClientKeyIsTheWholeAddressWithAMappedOneAsIpv4) {
  const struct {
    const char* Address;
    const char* Key;
  } cases[] = {
      {"192.168.1.5", "192.168.1.5"},
      {"::ffff:192.168.1.5", "192.168.1.5"},
      // The seats of one LAN share its /64, link-local ones fe80::/64: each is a client of its own.
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2:aaaa:bbbb:cccc:dddd"},
      {"2001:DB8:1:2:0:0:0:1", "2001:db8:1:2::1"},
      {"fe80::1", "fe80::1"},
      {"fe80::2", "fe80::2"},
      {"::1", "::1"},
  };
  for (const auto& c : cases) {
    const auto address = IpAddress::Parse(c.Address);
    ASSERT_TRUE(address) << c.Address;
    EXPECT_EQ(ClientKey(*address), c.Key) << c.Address;
  }
}

TEST(IpAddress, ParseTakesTheWholeTextOrNothing) {
  using namespace std::string_view_literals;
  // The sv suffix keeps the embedded NUL and what follows it. As plain C strings these would end
  // at the NUL and look like valid addresses.
  for (const auto text : {"127.0.0.1\0.rebind.example"sv, "::ffff:7f00:1\0"sv}) {
    EXPECT_FALSE(IpAddress::Parse(text)) << text.substr(0, text.find('\0'));
  }
}

TEST(IpAddress, RequestWithoutRemoteIsNeitherLocalNorLoopback) {
  Request request;
  // With no known remote address both checks must answer no, so missing information never grants
  // local access.
  EXPECT_FALSE(IsLocalNetworkRequest(request));
  EXPECT_FALSE(IsLoopbackRequest(request));
  request.Remote = IpAddress::V4(192, 168, 0, 2);
  EXPECT_TRUE(IsLocalNetworkRequest(request));
  EXPECT_FALSE(IsLoopbackRequest(request));
  // Any loopback address is a program of this machine, though not this PC's share.
  request.Remote = IpAddress::V4(127, 0, 0, 2);
  EXPECT_TRUE(IsLoopbackRequest(request));
}

TEST(RequestPath, NormalizeDecodesOnceAndResolvesDotSegments) {
  struct Case {
    const char* Raw;
    const char* Normal;
  };
  // Percent escapes are decoded before dot segments are resolved, so "/a/%2e%2e%2f%2e%2e%2fsecret"
  // becomes "/a/../../secret" and then "/secret", without climbing above the root. Malformed
  // escapes stay as literal text, and a byte that is not valid UTF-8 becomes U+FFFD.
  const Case cases[] = {
      {"/", "/"},
      {"/index.html", "/index.html"},
      {"/a/b/", "/a/b/"},
      {"/a/./b", "/a/b"},
      {"/a/../b", "/b"},
      {"/../../etc/passwd", "/etc/passwd"},
      {"/%2e%2e/%2E%2E/etc/passwd", "/etc/passwd"},
      {"/assets%2Fapp.js", "/assets/app.js"},
      {"/ws%2fadmin", "/ws/admin"},
      {"/a/%2e%2e%2f%2e%2e%2fsecret", "/secret"},
      {"/%252e%252e/x", "/%2e%2e/x"},  // decoded once only
      {"/a/.", "/a/"},
      {"/a/..", "/"},
      {"/100%", "/100%"},
      {"/%zz", "/%zz"},
      {"/caf%C3%A9", "/caf\xC3\xA9"},
      {"/bad%FF", "/bad\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    const auto normal = RequestPath::Normalize(c.Raw);
    ASSERT_TRUE(normal) << c.Raw;
    EXPECT_EQ(*normal, c.Normal) << c.Raw;
  }
  // A path without a leading slash or with a decoded NUL gives no value at all.
  EXPECT_FALSE(RequestPath::Normalize("relative"));
  EXPECT_FALSE(RequestPath::Normalize("/a%00b"));
}

TEST(Request, QueryValuesAreDecodedAndRepeatedNamesJoined) {
  Request request;
  request.Query = "lang=en&LANG=de&x=a+b%2Bc&empty=&flag";
  // Names match regardless of case, and the values are joined in query order.
  EXPECT_EQ(request.QueryValue("lang"), "en,de");
  EXPECT_EQ(request.QueryValue("x"), "a b+c");
  EXPECT_EQ(request.QueryValue("empty"), "");
  EXPECT_EQ(request.QueryValue("flag"), "");
  // A missing name gives no value, unlike a name present with an empty one.
  EXPECT_FALSE(request.QueryValue("missing"));
}

}  // namespace
}  // namespace aislewing::api

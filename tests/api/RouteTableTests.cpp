/*
 * Checks which route a method and path lead to, without running any handler. The fixture fills one
 * table with overlapping, constrained, WebSocket and admin routes, and the tests call Match on it
 * and read the outcome, the route, the captured values, the Allow text and the admin flag. The
 * admin flag has its own test because it must follow from the route the table matched, not from
 * the spelling of the path.
 */
#include <gtest/gtest.h>

#include "api/RouteTable.hpp"

namespace aislewing::api {
namespace {

struct Sample {
  int Value = 0;
  friend bool operator==(const Sample&, const Sample&) = default;
};
AISLEWING_JSON_FIELDS(Sample, Value)

RouteHandler Named(std::string name) {
  // The name is captured by copy, because the handler outlives this call inside the table.
  return [name](const BoundRequest&) { return Result::Ok(name); };
}

class RouteTableTest : public ::testing::Test {
 protected:
  RouteTableTest() {
    // This literal path also fits the {id} pattern mapped next, so the pair shows which of the two
    // wins.
    routes.MapGet("/api/pois/corridor", {}, Named("corridor"));
    routes.MapGet("/api/pois/{id}", {Parameter::RequiredText("id")}, Named("poi"));
    routes.MapGet("/api/guide/photos/{index:int}", {Parameter::RequiredInt32("index")},
                  Named("guide-photo"));
    routes.MapGet("/api/health", {}, Named("health"));
    routes.MapWebSocket("/ws", [](std::shared_ptr<hub::WebSocket>, const Request&) {});
    // The group adds the admin mark to a path below an ordinary one: /ws/admin is admin while /ws
    // is not.
    routes.MapAdminGroup("/ws").MapWebSocket(
        "/admin", [](std::shared_ptr<hub::WebSocket>, const Request&) {});
    auto admin = routes.MapAdminGroup("/api/admin");
    admin.MapGet("/settings", {}, Named("get-settings"));
    admin.MapPost("/settings", {Parameter::Body<Sample>("req", "Sample")}, Named("post-settings"));
    admin.MapPost("/clients/{deviceId}/assign", {Parameter::RequiredText("deviceId")},
                  Named("assign"));
  }

  RouteTable routes;
};

TEST_F(RouteTableTest, MatchesByPathAndMethod) {
  using Outcomes = RouteMatch::Outcomes;
  struct Case {
    const char* Method;
    const char* Path;
    Outcomes Outcome;
    const char* Pattern;  // matched pattern, or the Allow header
  };
  // Literal segments win over parameters, and case and a trailing slash don't matter. 2147483648
  // is one above the 32-bit range, so the int constraint fails and there is no match at all. The
  // empty segment in "clients//assign" can't fill {deviceId}; if it could, GET would give
  // MethodNotAllowed, as that route is POST only. HEAD isn't served by a GET route. DELETE on the
  // corridor fits two patterns but lists GET once. The WebSocket route matches POST too.
  const Case cases[] = {
      {"GET", "/api/pois/corridor", Outcomes::Matched, "/api/pois/corridor"},
      {"GET", "/API/POIS/Corridor", Outcomes::Matched, "/api/pois/corridor"},
      {"GET", "/api/pois/Q42", Outcomes::Matched, "/api/pois/{id}"},
      {"GET", "/api/health/", Outcomes::Matched, "/api/health"},
      {"GET", "/api/guide/photos/3", Outcomes::Matched, "/api/guide/photos/{index:int}"},
      {"GET", "/api/guide/photos/-2147483648", Outcomes::Matched, "/api/guide/photos/{index:int}"},
      {"GET", "/api/guide/photos/1.5", Outcomes::NoMatch, ""},
      {"GET", "/api/guide/photos/abc", Outcomes::NoMatch, ""},
      {"GET", "/api/guide/photos/2147483648", Outcomes::NoMatch, ""},
      {"GET", "/api/admin/clients//assign", Outcomes::NoMatch, ""},
      {"GET", "/api/nothing", Outcomes::NoMatch, ""},
      {"POST", "/api/health", Outcomes::MethodNotAllowed, "GET"},
      {"HEAD", "/api/health", Outcomes::MethodNotAllowed, "GET"},
      {"PUT", "/api/admin/settings", Outcomes::MethodNotAllowed, "GET, POST"},
      {"DELETE", "/api/pois/corridor", Outcomes::MethodNotAllowed, "GET"},
      {"POST", "/ws", Outcomes::Matched, "/ws"},
      {"POST", "/api/admin/clients/dev-1/assign", Outcomes::Matched,
       "/api/admin/clients/{deviceId}/assign"},
  };
  for (const auto& c : cases) {
    const auto match = routes.Match(c.Method, c.Path, std::nullopt);
    EXPECT_EQ(match.Outcome, c.Outcome) << c.Method << " " << c.Path;
    if (c.Outcome == Outcomes::Matched) {
      // An assertion, since the next line reads through the pointer.
      ASSERT_NE(match.Route, nullptr);
      EXPECT_EQ(match.Route->Pattern, c.Pattern) << c.Path;
    } else if (c.Outcome == Outcomes::MethodNotAllowed) {
      EXPECT_EQ(match.Allow, c.Pattern) << c.Path;
    }
  }
}

TEST_F(RouteTableTest, RouteValuesComeFromThePath) {
  const auto match = routes.Match("POST", "/api/admin/clients/seat-7/assign", std::nullopt);
  ASSERT_EQ(match.Outcome, RouteMatch::Outcomes::Matched);
  // Only the parameter is captured; the literal segments leave no values.
  ASSERT_EQ(match.Values.size(), 1u);
  EXPECT_EQ(match.Values[0].first, "deviceId");
  EXPECT_EQ(match.Values[0].second, "seat-7");
}

TEST_F(RouteTableTest, BodyRoutesAcceptOnlyJsonOrNoContentType) {
  struct Case {
    std::optional<std::string_view> ContentType;
    bool Matched;
  };
  // JSON is recognised by the exact media type or a "+json" suffix, in any case and with
  // parameters allowed. "application/jsonx" shows that a mere prefix isn't enough, and "text/json"
  // isn't accepted either.
  const Case cases[] = {
      {std::nullopt, true},
      {"application/json", true},
      {"application/json; charset=utf-8", true},
      {"Application/JSON", true},
      {"application/vnd.example+json", true},
      {"text/json", false},
      {"text/plain", false},
      {"application/jsonx", false},
  };
  for (const auto& c : cases) {
    const auto match = routes.Match("POST", "/api/admin/settings", c.ContentType);
    EXPECT_EQ(match.Outcome, c.Matched ? RouteMatch::Outcomes::Matched
                                       : RouteMatch::Outcomes::UnsupportedMediaType)
        << c.ContentType.value_or("(none)");
  }
  // A route without a body does not care about the content type.
  EXPECT_EQ(routes.Match("GET", "/api/admin/settings", "text/plain").Outcome,
            RouteMatch::Outcomes::Matched);
}

TEST_F(RouteTableTest, AdminIsWhatTheRouterMatchedWhateverTheSpelling) {
  // In the mixed-spelling rows the bytes C5 BF encode U+017F. The "ettings" literal is split off
  // because its "e" would otherwise be read as part of the hex escape. The last row uses U+212A,
  // which doesn't fold to "s", so it matches nothing and isn't admin.
  struct Case {
    const char* Method;
    const char* Path;
    bool Admin;
  };
  // U+017F LATIN SMALL LETTER LONG S has the simple upper case "S": the router matches
  // "/w\u017f/admin" as "/ws/admin", so it must be just as much an admin request.
  const Case cases[] = {
      {"GET", "/ws/admin", true},
      {"GET", "/w\xC5\xBF/admin", true},
      {"GET", "/WS/ADMIN/", true},
      {"GET",
       "/api/admin/\xC5\xBF"
       "ettings",
       true},
      {"PUT", "/api/admin/settings", true},  // 405 for an admin path is still admin
      {"POST", "/api/admin/settings", true},
      {"GET", "/ws", false},
      {"GET", "/api/health", false},
      {"GET", "/api/admin/nothing", false},  // no route: nothing to guard
      {"GET", "/w\xE2\x84\xAA/admin", false},
  };
  for (const auto& c : cases) {
    const auto match = routes.Match(c.Method, c.Path, std::nullopt);
    EXPECT_EQ(match.Admin, c.Admin) << c.Method << " " << c.Path;
    // A 405 or an unknown path may come without a route, so the route's own flag is compared only
    // when there is one.
    if (match.Route) {
      EXPECT_EQ(match.Route->Admin, c.Admin) << c.Path;
    }
  }
}

// A pattern without a leading slash, or with a constraint the table doesn't know, throws while it
// is being mapped instead of becoming a route that silently never matches.
TEST(RouteTable, RejectsPatternsItCannotMatch) {
  RouteTable routes;
  EXPECT_THROW(routes.MapGet("api/x", {}, {}), std::invalid_argument);
  EXPECT_THROW(routes.MapGet("/api/{x:guid}", {}, {}), std::invalid_argument);
}

}  // namespace
}  // namespace aislewing::api

/*
 * Checks how RequestBinder turns a matched request into typed handler arguments, and what it
 * answers and logs when it can't. Each test maps its own routes, and Run passes the request
 * through RouteTable::Match and then the binder, so both stages take part in the result. A
 * capturing sink collects the log messages, which the tests compare with the count before each
 * request. Handlers count their calls or store what they got, which shows whether a refusal came
 * before them.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "api/RequestBinder.hpp"
#include "support/CapturingSink.hpp"

namespace aislewing::api {
namespace {

struct SourceRequest {
  std::string Source;
  std::int32_t Speed = 0;
  friend bool operator==(const SourceRequest&, const SourceRequest&) = default;
};
// Makes the struct readable and writable as JSON. The answers below show its members written in
// camel case, as "source" and "speed".
AISLEWING_JSON_FIELDS(SourceRequest, Source, Speed)

using aislewing::test::CapturingSink;

class RequestBinderTest : public ::testing::Test {
 protected:
  RequestBinderTest() {
    manager.AddSink(sink);
    // Lets messages down to Debug level reach the sink, so that a low-level report isn't filtered
    // out before the tests count it.
    manager.SetMinimumLevel(LogLevel::Debug);
  }

  /// Matches like the server does, then binds.
  Result Run(const RouteTable& routes, Request request) {
    const auto match = routes.Match(request.Method, request.Path, request.Header("Content-Type"));
    // The table itself turns away a content type that isn't JSON, so the binder never runs and
    // nothing is logged. An absent content type does match, and the binder then refuses it with a
    // report.
    if (match.Outcome == RouteMatch::Outcomes::UnsupportedMediaType) return Result::StatusOnly(415);
    EXPECT_EQ(match.Outcome, RouteMatch::Outcomes::Matched);
    // The binder looks up route values in the request, so the match has to be copied there before
    // Invoke.
    request.RouteValues = match.Values;
    return binder.Invoke(*match.Route, request);
  }

  static Request Post(std::string path, std::optional<std::string> body,
                      std::optional<std::string> contentType = "application/json") {
    Request request;
    request.Method = "POST";
    request.Path = std::move(path);
    if (body) {
      request.Body = *body;
      // Kept apart from the text, so that an empty body and no body at all are different requests.
      request.HasBody = true;
    }
    if (contentType) request.Headers.Set("Content-Type", *contentType);
    return request;
  }

  // Declared before binder, whose initializer builds a logger on it; members are initialized in
  // this order.
  LogManager manager;
  std::shared_ptr<CapturingSink> sink = std::make_shared<CapturingSink>();
  RequestBinder binder{Logger("Binding", manager)};
  int calls = 0;
};

TEST_F(RequestBinderTest, JsonBodyRefusalsAnswerBeforeTheHandler) {
  RouteTable routes;
  routes.MapPost("/api/admin/source", {Parameter::Body<SourceRequest>("req", "SourceRequest")},
                 [this](const BoundRequest& bound) {
                   ++calls;
                   return Result::Ok(bound.Body<SourceRequest>("req"));
                 });
  struct Case {
    const char* Name;
    Request Input;
    int Status;
    std::string Report;
  };
  Request refused = Post("/api/admin/source", "");
  // Stands for a body that was refused while being read. The binder answers with this status
  // instead of treating the empty text as a missing body.
  refused.BodyRefusedStatus = 413;
  const std::string noBody =
      "Implicit body inferred for parameter \"req\" but no body was provided. Did you mean to use "
      "a Service instead?";
  // An absent body and a JSON null give the same report, and so do broken JSON and JSON that
  // doesn't fit the type. An empty Report means that nothing may be logged.
  const Case cases[] = {
      {"no body", Post("/api/admin/source", std::nullopt), 400, noBody},
      {"JSON null", Post("/api/admin/source", "null"), 400, noBody},
      {"no content type", Post("/api/admin/source", "{}", std::nullopt), 415,
       "Expected a supported JSON media type but got \"(none)\"."},
      {"text/plain", Post("/api/admin/source", "{}", "text/plain"), 415, ""},
      {"too large", refused, 413, "Reading the request body failed with an IOException."},
      {"not JSON", Post("/api/admin/source", "{oops"), 400,
       "Failed to read parameter \"SourceRequest req\" from the request body as JSON."},
      {"unfit JSON", Post("/api/admin/source", "{\"speed\":\"fast\"}"), 400,
       "Failed to read parameter \"SourceRequest req\" from the request body as JSON."},
  };
  for (const auto& c : cases) {
    const auto before = sink->Messages().size();
    const auto result = Run(routes, c.Input);
    EXPECT_EQ(result.Status, c.Status) << c.Name;
    EXPECT_TRUE(result.Body.empty()) << c.Name;
    const auto messages = sink->Messages();
    if (c.Report.empty()) {
      EXPECT_EQ(messages.size(), before) << c.Name;
    } else {
      // Stops the test if no message came, because back() on the next line needs one.
      ASSERT_EQ(messages.size(), before + 1) << c.Name;
      EXPECT_EQ(messages.back(), c.Report) << c.Name;
    }
  }
  EXPECT_EQ(calls, 0);

  // The counterpart to the refusals: a name in another case binds, and the string "2" is taken as
  // the number 2, whereas "fast" above was refused.
  const auto ok = Run(routes, Post("/api/admin/source", "{\"SOURCE\":\"mock\",\"speed\":\"2\"}",
                                   "application/json; charset=utf-8"));
  EXPECT_EQ(ok.Status, 200);
  EXPECT_EQ(ok.Body, "{\"source\":\"mock\",\"speed\":2}");
  EXPECT_EQ(ok.Headers.Find("Content-Type"), "application/json; charset=utf-8");
}

TEST_F(RequestBinderTest, IntegerQueryValuesBindOrRefuse) {
  RouteTable routes;
  std::optional<std::int32_t> lead;
  std::optional<std::int64_t> at;
  routes.MapPost("/latency",
                 {Parameter::OptionalInt32("lead"), Parameter::OptionalInt64("at"),
                  Parameter::OptionalText("v")},
                 [&](const BoundRequest& bound) {
                   ++calls;
                   lead = bound.OptionalInt32("lead");
                   at = bound.OptionalInt64("at");
                   return Result::StatusOnly(200);
                 });
  struct Case {
    const char* Query;
    int Status;
    std::optional<std::int32_t> Lead;
    std::optional<std::int64_t> At;
  };
  // Values are decoded and trimmed first, so "%2B20" is "+20" and gives 20. An empty value counts
  // as absent, not as an error. 3000000000 is above the 32-bit maximum of 2147483647, so it is
  // refused for lead but accepted for at. Exponents, hexadecimal and fractions are refused.
  const Case cases[] = {
      {"lead=%2B20", 200, 20, std::nullopt},
      {"lead=%2020%20", 200, 20, std::nullopt},
      {"lead=", 200, std::nullopt, std::nullopt},
      {"", 200, std::nullopt, std::nullopt},
      {"lead=-7&at=3000000000", 200, -7, 3000000000},
      {"lead=1e3", 400, std::nullopt, std::nullopt},
      {"lead=3000000000", 400, std::nullopt, std::nullopt},
      {"lead=abc", 400, std::nullopt, std::nullopt},
      {"lead=0x10", 400, std::nullopt, std::nullopt},
      {"at=1.5", 400, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    calls = 0;
    // The handler writes these only when it runs. Without the reset, the refused "lead=1e3" would
    // still show the -7 of the case before it.
    lead.reset();
    at.reset();
    Request request = Post("/latency", std::nullopt, std::nullopt);
    request.Query = c.Query;
    const auto before = sink->Messages().size();
    EXPECT_EQ(Run(routes, request).Status, c.Status) << c.Query;
    EXPECT_EQ(calls, c.Status == 200 ? 1 : 0) << c.Query;
    EXPECT_EQ(lead, c.Lead) << c.Query;
    EXPECT_EQ(at, c.At) << c.Query;
    // Optional integers refuse without a report.
    EXPECT_EQ(sink->Messages().size(), before) << c.Query;
  }
}

TEST_F(RequestBinderTest, RequiredRouteValuesReachTheHandler) {
  RouteTable routes;
  routes.MapGet("/api/guide/photos/{index:int}", {Parameter::RequiredInt32("index")},
                [](const BoundRequest& bound) {
                  return Result::Ok(std::vector<std::int32_t>{bound.Int32("index")});
                });
  Request request;
  request.Method = "GET";
  // The int constraint accepts a leading plus sign, and the handler receives the number 12 rather
  // than the text.
  request.Path = "/api/guide/photos/+12";
  EXPECT_EQ(Run(routes, request).Body, "[12]");
}

TEST(Result, JsonAnswersUseTheRequestedEscaping) {
  const std::string text = "Caf\xC3\xA9 <b>";
  EXPECT_EQ(Result::Ok(text).Body, "\"Caf\xC3\xA9 <b>\"");
  EXPECT_EQ(Result::Json(text, 201, JsonEscaping::Strict).Body, "\"Caf\\u00E9 \\u003Cb\\u003E\"");
  EXPECT_EQ(Result::Json(text, 201, JsonEscaping::Strict).Status, 201);
  const auto redirect = Result::Redirect("/bridge.html");
  EXPECT_EQ(redirect.Status, 302);
  EXPECT_EQ(redirect.Headers.Find("Location"), "/bridge.html");
  EXPECT_TRUE(redirect.Body.empty());
}

}  // namespace
}  // namespace aislewing::api

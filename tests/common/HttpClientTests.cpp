/*
 * Checks the HTTP code from the encoding of a single value up to whole exchanges over real
 * sockets. Where just the request matters, HttpClient runs on a fake transport that records what
 * it is given; otherwise CurlHttpTransport talks to a scripted loopback server, or to a Unix
 * socket server that sends exact bytes. Send returns the body in its result, Stream passes it to a
 * sink, and both report failure as an HttpError with a kind, a message and whether the host was
 * reached. Tests that release or stop a stalled answer first wait until the server has stalled, so
 * their order doesn't hang on sleeps.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "common/HttpClient.hpp"
#include "support/DroppingListener.hpp"
#include "support/FakeHttpTransport.hpp"
#include "support/LoopbackClient.hpp"
#include "support/LoopbackHttpServer.hpp"
#include "support/TempDir.hpp"

namespace aislewing {
namespace {

using namespace std::chrono_literals;
using test::FakeHttpTransport;
using test::LoopbackAnswer;
using test::LoopbackFault;
using test::LoopbackHttpServer;
using test::LoopbackRequest;

// Guards requests that should succeed against a hung test; never reached when all is well.
constexpr auto HungTestGuard = std::chrono::milliseconds(10s);
// The only real wait: how long a stalled answer is given before the client gives up.
constexpr auto ShortTimeout = std::chrono::milliseconds(100);

TEST(UrlEncodeQueryValue, EncodesEveryByteButTheUnreservedOnes) {
  struct Case {
    std::string Value;
    std::string Expected;
  };
  // Encoding works on the UTF-8 bytes, not on characters: "ü" is the two bytes C3 BC and gives
  // "%C3%BC". A byte that is not valid UTF-8 is first replaced by U+FFFD, whose bytes are EF BF
  // BD, so the lone FF does not come out as "%FF". A space becomes "%20", not "+", and a plus sign
  // is itself encoded.
  const std::vector<Case> cases = {
      {"", ""},
      {"AZaz09-._~", "AZaz09-._~"},
      {"Jane Doe", "Jane%20Doe"},
      {"a&userid=1#x", "a%26userid%3D1%23x"},
      {"/?+%", "%2F%3F%2B%25"},
      {"line\r\nbreak\t", "line%0D%0Abreak%09"},
      {"Zürich", "Z%C3%BCrich"},
      {"\xF0\x9F\x98\x80", "%F0%9F%98%80"},
      {"bad\xFFutf8", "bad%EF%BF%BDutf8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(UrlEncodeQueryValue(c.Value), c.Expected) << c.Value;
  }
}

TEST(FormUrlEncode, JoinsEncodedNamesAndValues) {
  // Names are encoded just as values are. In "1%262" the "%26" is the ampersand and the last 2 is
  // the digit after it. An empty value keeps its name and equals sign, so the receiver can tell an
  // empty field from an absent one.
  EXPECT_EQ(FormUrlEncode({{"a b", "1&2"}, {"city", "Zürich"}, {"empty", ""}}),
            "a%20b=1%262&city=Z%C3%BCrich&empty=");
  EXPECT_EQ(FormUrlEncode({}), "");
}

TEST(HttpHeaders, FindsNamesIgnoringCaseAndSetReplacesEveryField) {
  HttpHeaders headers{{"Set-Cookie", "a"}, {"set-cookie", "b"}, {"Retry-After", "120"}};
  EXPECT_EQ(headers.Find("SET-COOKIE"), "a");
  EXPECT_EQ(headers.Find("retry-after"), "120");
  EXPECT_EQ(headers.Find("Location"), std::nullopt);

  // Both cookie fields go, whatever their case, and one new field with the spelling given here is
  // added at the end. That is why Retry-After comes first in the expected list.
  headers.Set("SET-COOKIE", "c");
  EXPECT_EQ(headers, (HttpHeaders{{"Retry-After", "120"}, {"SET-COOKIE", "c"}}));
}

TEST(HttpClient, AddsTheSharedTimeOutAndUserAgentUnlessTheRequestHasItsOwn) {
  auto transport = std::make_shared<FakeHttpTransport>();
  transport->AnswerUrl("https://example.test/a", FakeHttpTransport::Response(200, "a"));
  HttpClient client(transport, "1.4.2");

  const HttpResult result = client.Get("https://example.test/a", {});
  HttpRequest own = HttpRequest::Get("https://example.test/b");
  own.Timeout = 3s;
  own.Headers.Add("user-agent", "Other/1");
  // The fake has an answer set for "/a" alone, and what this call returns is dropped: the test
  // judges the second request by what the transport recorded, not by its result.
  client.Send(own, {});

  ASSERT_TRUE(result.Ok()) << result;
  EXPECT_EQ(result.Response().Body, "a");

  const auto requests = transport->Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].Timeout, std::chrono::milliseconds(20s));
  // The comparison covers the whole list, so it also shows that the client adds no other field.
  // For the second request the name "user-agent" in lower case must count as a User-Agent already
  // present; a lookup that minded case would send two of them.
  EXPECT_EQ(requests[0].Headers, (HttpHeaders{{"User-Agent", "Aislewing/1.4.2"}}));
  EXPECT_EQ(requests[1].Timeout, std::chrono::milliseconds(3s));
  EXPECT_EQ(requests[1].Headers, (HttpHeaders{{"user-agent", "Other/1"}}));
}

// GoogleTest builds a new fixture for each test, so recorded requests and set answers don't carry
// over from one test to the next. Within a test they do add up, which is why loops over cases look
// at the last request or at the growth of the count.
class CurlHttpTransportTest : public ::testing::Test {
 protected:
  // Requests that go straight to the transport don't pass through HttpClient and so don't get its
  // shared time-out. The guard is set here instead; a test that wants a real time-out overwrites
  // it.
  HttpRequest Get(const std::string& target) {
    HttpRequest request = HttpRequest::Get(server_.Url(target));
    request.Timeout = HungTestGuard;
    return request;
  }

  // The default token has no stop source behind it, so a request sent without one can't be
  // cancelled.
  HttpResult Send(const HttpRequest& request, std::stop_token stop = {}) {
    return transport_->Send(request, std::move(stop));
  }

  // Members are destroyed in reverse order, so the transport lets go of its connections before the
  // server they lead to is taken down.
  LoopbackHttpServer server_;
  std::shared_ptr<CurlHttpTransport> transport_ = std::make_shared<CurlHttpTransport>();
};

TEST_F(CurlHttpTransportTest, GetSendsItsQueryAndHeadersAndReadsTheWholeAnswer) {
  server_.Handle("/api/xml.fetcher.php", [](const LoopbackRequest&) {
    LoopbackAnswer answer = LoopbackAnswer::Json(200, R"({"fetch":{"status":"Success"}})");
    answer.Headers.Add("X-Trace", "abc");
    return answer;
  });
  HttpClient client(transport_, "1.2.3");
  HttpRequest request =
      Get("/api/xml.fetcher.php?json=1&username=" + UrlEncodeQueryValue("Jane Doe&userid=1"));
  request.Headers.Add("Accept", "application/json");

  const HttpResult result = client.Send(request, {});

  ASSERT_TRUE(result.Ok()) << result;
  EXPECT_EQ(result.Response().Status, 200);
  EXPECT_EQ(result.Response().Body, R"({"fetch":{"status":"Success"}})");
  EXPECT_EQ(result.Response().Headers.Find("x-trace"), "abc");
  EXPECT_EQ(result.Response().Headers.Find("content-type"), "application/json; charset=utf-8");
  // With no redirect on the way, the address reported with the answer is the one that was asked
  // for; after a redirect it is the last hop's.
  EXPECT_EQ(result.Response().Url, request.Url);
  const auto received = server_.Requests();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].Method, "GET");
  // The ampersand and equals sign inside the user name arrive as "%26" and "%3D", so the server
  // sees one odd user name rather than a second field called userid.
  EXPECT_EQ(received[0].Target, "/api/xml.fetcher.php?json=1&username=Jane%20Doe%26userid%3D1");
  EXPECT_EQ(received[0].Headers.Find("Accept"), "application/json");
  EXPECT_EQ(received[0].Headers.Find("User-Agent"), "Aislewing/1.2.3");
}

TEST_F(CurlHttpTransportTest, PostsFormAndJsonBodiesWithTheirContentTypes) {
  server_.Answer("/post", LoopbackAnswer::Text(200, "ok"));
  struct Case {
    HttpRequest Request;
    std::string ContentType;
    std::string Body;
  };
  const std::vector<Case> cases = {
      {HttpRequest::PostForm(server_.Url("/post"), {{"query", "SELECT ?x"}, {"format", "json"}}),
       "application/x-www-form-urlencoded", "query=SELECT%20%3Fx&format=json"},
      {HttpRequest::PostJson(server_.Url("/post"), R"({"a":[1,2]})"),
       "application/json; charset=utf-8", R"({"a":[1,2]})"},
  };
  for (const auto& c : cases) {
    HttpRequest request = c.Request;
    request.Timeout = HungTestGuard;
    const HttpResult result = Send(request);
    ASSERT_TRUE(result.Ok()) << result;
    // The server keeps the requests of earlier rounds too, so the one just answered is the last in
    // the list.
    const LoopbackRequest received = server_.Requests().back();
    EXPECT_EQ(received.Method, "POST");
    EXPECT_EQ(received.Headers.Find("Content-Type"), c.ContentType);
    EXPECT_EQ(received.Body, c.Body);
  }
}

TEST_F(CurlHttpTransportTest, PassesEveryStatusAndItsBodyThrough) {
  LoopbackAnswer busy = LoopbackAnswer::Text(503, "busy");
  busy.Headers.Add("Retry-After", "120");
  const std::vector<LoopbackAnswer> answers = {
      LoopbackAnswer::Text(201, "made"),
      LoopbackAnswer::Json(404, R"({"fetch":{"status":"Error: Unknown UserID"}})"),
      LoopbackAnswer::Text(500, "<html>oops</html>"),
      busy,
  };
  for (const auto& answer : answers) {
    server_.Answer("/status", answer);
    const HttpResult result = Send(Get("/status"));
    // Ok means that an answer arrived, whatever its status: a 404 or a 503 is a Response and not
    // an Error. Callers have to ask IsSuccess as well, which here is true for the 201 and false
    // for the 404, the 500 and the 503.
    ASSERT_TRUE(result.Ok()) << result;
    EXPECT_EQ(result.Response().Status, answer.Status);
    EXPECT_EQ(result.Response().IsSuccess(), answer.Status < 300);
    EXPECT_EQ(result.Response().Body, answer.Body);
  }
  // Each round replaced the answer at "/status", so the last one, the 503 with its Retry-After
  // field, is still in place here. Reordering the list above would break this line.
  EXPECT_EQ(Send(Get("/status")).Response().Headers.Find("retry-after"), "120");
  EXPECT_EQ(Send(Get("/nothing-here")).Response().Status, 404);
}

TEST_F(CurlHttpTransportTest, FollowsRedirectsOnlyToHttpAddresses) {
  auto redirect = [](std::string location) {
    LoopbackAnswer answer = LoopbackAnswer::Text(302, "");
    answer.Headers.Add("Location", std::move(location));
    return answer;
  };
  server_.Answer("/old", redirect("/new"));
  server_.Answer("/new", LoopbackAnswer::Text(200, "moved here"));
  server_.Answer("/to-file", redirect("file:///etc/passwd"));
  server_.Answer("/to-ftp", redirect("ftp://127.0.0.1/x"));

  const HttpResult moved = Send(Get("/old"));
  ASSERT_TRUE(moved.Ok()) << moved;
  EXPECT_EQ(moved.Response().Body, "moved here");
  EXPECT_EQ(moved.Response().Url, server_.Url("/new"));
  // The fields belong to the last answer alone: the Location line of the 302 that led here must
  // not be mixed in with those of the 200.
  EXPECT_EQ(moved.Response().Headers.Find("Location"), std::nullopt);

  for (const char* target : {"/to-file", "/to-ftp"}) {
    const HttpResult refused = Send(Get(target));
    ASSERT_FALSE(refused.Ok()) << target;
    // The request itself was valid and was sent; what fails is the address the answer named. So
    // the kind is Network, whereas asking for a file or ftp address directly gives InvalidRequest.
    EXPECT_EQ(refused.Error().Kind, HttpErrorKind::Network) << refused;
  }
}

TEST_F(CurlHttpTransportTest, AnAllowListFollowsRedirectsOnlyToItsOrigins) {
  auto redirect = [](int status, std::string location) {
    LoopbackAnswer answer = LoopbackAnswer::Text(status, "");
    answer.Headers.Add("Location", std::move(location));
    return answer;
  };
  const std::string elsewhere = "http://localhost:" + std::to_string(server_.Port()) + "/new";
  server_.Answer("/same", redirect(302, "/new"));
  server_.Answer("/post-see-other", redirect(303, "/new"));
  server_.Answer("/other-host", redirect(302, elsewhere));
  server_.Answer("/other-port", redirect(302, "http://127.0.0.1:1/new"));
  server_.Answer("/new", LoopbackAnswer::Text(200, "moved here"));
  const std::vector<std::string> allow = {"http://127.0.0.1:" + std::to_string(server_.Port())};

  struct Case {
    const char* Target;
    HttpMethod Method;
    bool Followed;
  };
  for (const Case& c :
       {Case{"/same", HttpMethod::Get, true}, Case{"/post-see-other", HttpMethod::Post, true},
        Case{"/other-host", HttpMethod::Get, false}, Case{"/other-port", HttpMethod::Get, false}}) {
    // Requests of earlier cases stay in the server's list, so each case is judged by growth. A
    // followed redirect adds two, the first address and "/new"; a refused one adds just the first.
    const std::size_t before = server_.Requests().size();
    HttpRequest request = c.Method == HttpMethod::Post
                              ? HttpRequest::PostForm(server_.Url(c.Target), {{"a", "1"}})
                              : Get(c.Target);
    request.Timeout = HungTestGuard;
    request.RedirectAllowList = allow;
    const HttpResult result = Send(request);
    const auto received = server_.Requests();
    if (c.Followed) {
      ASSERT_TRUE(result.Ok()) << c.Target << ": " << result;
      EXPECT_EQ(result.Response().Body, "moved here");
      EXPECT_EQ(result.Response().Url, server_.Url("/new"));
      ASSERT_EQ(received.size(), before + 2) << c.Target;
      // This matters for the POST case: a 303 tells the client to fetch the new address with GET,
      // so the form must not be posted a second time.
      EXPECT_EQ(received.back().Method, "GET") << c.Target;
    } else {
      ASSERT_FALSE(result.Ok()) << c.Target;
      EXPECT_EQ(result.Error().Kind, HttpErrorKind::Network);
      EXPECT_TRUE(result.Error().Message.starts_with("redirect refused")) << result;
      EXPECT_TRUE(result.Error().Connected) << "the redirect was the host's answer";
      EXPECT_EQ(received.size(), before + 1) << c.Target << ": the new address is never asked";
    }
  }
}

TEST_F(CurlHttpTransportTest, ARedirectCheckIsAskedAtEveryHopBeforeTheHopIsContacted) {
  auto redirect = [](std::string location) {
    LoopbackAnswer answer = LoopbackAnswer::Text(302, "");
    answer.Headers.Add("Location", std::move(location));
    return answer;
  };
  const std::string elsewhere = "http://localhost:" + std::to_string(server_.Port()) + "/new";
  server_.Answer("/first", redirect("/second"));
  server_.Answer("/second", redirect("/new"));
  server_.Answer("/away", redirect("/second-away"));
  server_.Answer("/second-away", redirect(elsewhere));
  server_.Answer("/new", LoopbackAnswer::Text(200, "moved here"));

  struct Case {
    const char* Target;
    std::vector<std::string> Asked;
    bool Followed;
  };
  const std::vector<Case> cases = {
      {"/first", {server_.Url("/second"), server_.Url("/new")}, true},
      {"/away", {server_.Url("/second-away"), elsewhere}, false},
  };
  for (const auto& c : cases) {
    const std::size_t before = server_.Requests().size();
    std::vector<std::string> asked;
    HttpRequest request = Get(c.Target);
    request.Timeout = HungTestGuard;
    // The check is handed absolute addresses even where the Location line is relative: "/second"
    // is asked about as the server's full address. Allowing just what begins with the server's own
    // address lets its paths through and turns down the "localhost" one.
    request.RedirectCheck = HttpRedirectCheck([&](std::string_view url) {
      asked.emplace_back(url);
      return url.starts_with(server_.Url(""));
    });
    const HttpResult result = Send(request);
    EXPECT_EQ(asked, c.Asked) << c.Target;
    // For "/first" the server sees "/first", "/second" and "/new", so three more requests. For
    // "/away" it sees "/away" and "/second-away", so two: the third address was put to the check,
    // as `asked` shows, but was turned down before being contacted.
    EXPECT_EQ(server_.Requests().size(), before + 3 - (c.Followed ? 0 : 1)) << c.Target;
    ASSERT_EQ(result.Ok(), c.Followed) << c.Target << ": " << result;
    if (c.Followed) {
      EXPECT_EQ(result.Response().Body, "moved here");
    } else {
      EXPECT_EQ(result.Error().Message, "redirect refused: " + elsewhere);
    }
  }
}

TEST(RedirectAllowed, MatchesSchemeHostAndPort) {
  const std::vector<std::string> allow = {"https://upload.wikimedia.org", "https://*.wikipedia.org",
                                          "http://127.0.0.1:8080"};
  struct Case {
    const char* Url;
    bool Allowed;
  };
  // The table pins the edges of a match. Port 443 is the default of https, so naming it changes
  // nothing, while 8443 is another origin, and an http address without a port means 80 and not
  // 8080. The wildcard stands for a label and its dot: "de.wikipedia.org" fits, but neither the
  // bare "wikipedia.org" nor "dewikipedia.org" does. A listed host found in the path, or at the
  // front of a longer host name, is no match.
  for (const Case& c :
       {Case{"https://upload.wikimedia.org/a.jpg", true},
        Case{"https://UPLOAD.wikimedia.org:443/a.jpg", true},
        Case{"http://upload.wikimedia.org/a.jpg", false},
        Case{"https://upload.wikimedia.org:8443/a.jpg", false},
        Case{"https://evil.example/upload.wikimedia.org", false},
        Case{"https://upload.wikimedia.org.evil.example/", false},
        Case{"https://de.wikipedia.org/wiki/X", true}, Case{"https://wikipedia.org/", false},
        Case{"https://dewikipedia.org/", false}, Case{"http://127.0.0.1:8080/x", true},
        Case{"http://127.0.0.1/x", false}, Case{"not an address", false}}) {
    EXPECT_EQ(RedirectAllowed(c.Url, allow), c.Allowed) << c.Url;
  }
  // The host comes back in lower case and without its port, so it can be compared directly. Text
  // that isn't an address gives an empty string rather than an error.
  EXPECT_EQ(UrlHost("https://EN.wikipedia.org:443/w/api.php?x=1"), "en.wikipedia.org");
  EXPECT_EQ(UrlHost("garbage"), "");
}

TEST_F(CurlHttpTransportTest, TheHeadNoticeComesBeforeASlowBodyEnds) {
  LoopbackAnswer answer = LoopbackAnswer::Text(200, std::string(5000, 'y'));
  answer.Fault = LoopbackFault::StallMidBody;
  server_.Answer("/slow", answer);
  std::promise<int> noticed;
  HttpRequest request = Get("/slow");
  // A promise takes a value once and throws on the second try, so this notice has to come a single
  // time for the request.
  request.OnHead = HttpHeadNotice([&](int status) { noticed.set_value(status); });
  // Send can't return before the server is released further down, so it needs a thread of its own.
  // If an assertion leaves the test early, the destructor of `pending` waits for that thread, and
  // since it is declared last of the objects the thread uses, they are still alive then. The
  // request's time-out bounds that wait.
  auto pending = std::async(std::launch::async, [&] { return Send(request); });

  auto head = noticed.get_future();
  ASSERT_EQ(head.wait_for(HungTestGuard), std::future_status::ready);
  EXPECT_EQ(head.get(), 200);
  ASSERT_TRUE(server_.WaitForStalled(1)) << "the body is still held back";
  // Releasing comes after the notice was received and the stall confirmed. The other way round,
  // the body could have ended before the notice, and the test would prove nothing about their
  // order.
  server_.ReleaseStalled();

  const HttpResult result = pending.get();
  ASSERT_TRUE(result.Ok()) << result;
  EXPECT_EQ(result.Response().Body, answer.Body);
}

TEST_F(CurlHttpTransportTest, TheHeadNoticeSkipsFollowedRedirectsAndNeverComesWithoutAnAnswer) {
  LoopbackAnswer redirect = LoopbackAnswer::Text(302, "");
  redirect.Headers.Add("Location", "/new");
  server_.Answer("/old", redirect);
  server_.Answer("/new", LoopbackAnswer::Text(404, "gone"));
  LoopbackAnswer garbage = LoopbackAnswer::Text(200, "");
  garbage.Fault = LoopbackFault::GarbageStatusLine;
  server_.Answer("/garbage", garbage);

  // Both ways of following a redirect are covered: without a rule libcurl follows it inside one
  // transfer, and with an allow-list the transport goes hop by hop. The 302 has to stay
  // unannounced in both, and the 404 at the end is announced like any other status.
  for (bool allowList : {false, true}) {
    std::vector<int> statuses;
    HttpRequest request = Get("/old");
    request.OnHead = HttpHeadNotice([&](int status) { statuses.push_back(status); });
    if (allowList) request.RedirectAllowList = std::vector<std::string>{server_.Url("")};
    ASSERT_TRUE(Send(request).Ok());
    EXPECT_EQ(statuses, std::vector<int>{404}) << "allow-list " << allowList;

    statuses.clear();
    // The same request is sent again with its notice still attached. An answer without a readable
    // status line has no status to announce, so the list cleared just before must stay empty.
    request.Url = server_.Url("/garbage");
    EXPECT_FALSE(Send(request).Ok());
    EXPECT_TRUE(statuses.empty());
  }
}

TEST_F(CurlHttpTransportTest, RefusesRequestsThatOutsideTextCouldRedirectOrExtend) {
  auto withHeader = [&](std::string name, std::string value) {
    HttpRequest request = Get("/x");
    request.Headers.Add(std::move(name), std::move(value));
    return request;
  };
  HttpRequest badContentType = HttpRequest::PostJson(server_.Url("/x"), "{}");
  badContentType.ContentType = "application/json\r\nX-Injected: 1";
  // Each of these would change the shape of the message if it were written out as it is. A line
  // break ends a field and begins another one, a space ends the target in the request line, and a
  // colon inside a name moves the point where the value starts. The content type is a separate
  // member of the request, so it needs the same check as the header list.
  const std::vector<HttpRequest> requests = {
      HttpRequest::Get("file:///etc/passwd"),
      HttpRequest::Get("ftp://127.0.0.1/x"),
      Get("/x y"),
      Get("/x\r\nX-Injected: 1"),
      withHeader("Accept", "text/plain\r\nX-Injected: 1"),
      withHeader("Bad:Name", "1"),
      badContentType,
  };
  for (const auto& request : requests) {
    const HttpResult result = Send(request);
    ASSERT_FALSE(result.Ok()) << request;
    EXPECT_EQ(result.Error().Kind, HttpErrorKind::InvalidRequest) << request;
  }
  // An empty list shows that the refusal comes before sending; an error found after the request
  // had left would carry the same kind but leave an entry here.
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(CurlHttpTransportTest, ATimeOutEndsAStalledAnswer) {
  // The limit covers the whole exchange, so it must strike both while waiting for the head and
  // after part of the body has come in. In the second case the part already received is not handed
  // out as a short answer.
  for (auto fault : {LoopbackFault::StallBeforeHead, LoopbackFault::StallMidBody}) {
    LoopbackAnswer answer = LoopbackAnswer::Text(200, std::string(1000, 'x'));
    answer.Fault = fault;
    server_.Answer("/slow", answer);
    HttpRequest request = Get("/slow");
    request.Timeout = ShortTimeout;

    const HttpResult result = Send(request);

    ASSERT_FALSE(result.Ok()) << result;
    EXPECT_EQ(result.Error().Kind, HttpErrorKind::Timeout) << result;
  }
}

TEST_F(CurlHttpTransportTest, AStopRequestEndsAStalledAnswerAtOnce) {
  LoopbackAnswer answer = LoopbackAnswer::Text(200, "late");
  answer.Fault = LoopbackFault::StallBeforeHead;
  server_.Answer("/slow", answer);
  std::stop_source stop;
  auto pending =
      std::async(std::launch::async, [&] { return Send(Get("/slow"), stop.get_token()); });
  // Waiting for the stall makes sure that the request has reached the server and is waiting for
  // its answer. Without it the stop could come before Send begins, which is the case the next test
  // covers.
  ASSERT_TRUE(server_.WaitForStalled(1));

  stop.request_stop();
  const HttpResult result = pending.get();

  ASSERT_FALSE(result.Ok()) << result;
  // The guard of 10 s is also running, so the kind tells which of the two ended the request:
  // Timeout here would mean that the stop went unheard.
  EXPECT_EQ(result.Error().Kind, HttpErrorKind::Cancelled) << result;
}

TEST_F(CurlHttpTransportTest, AStoppedTokenSendsNothing) {
  std::stop_source stop;
  stop.request_stop();
  const HttpResult result = Send(Get("/x"), stop.get_token());
  ASSERT_FALSE(result.Ok());
  EXPECT_EQ(result.Error().Kind, HttpErrorKind::Cancelled);
  // The token is looked at before anything is sent: the server must not see even a request whose
  // answer would then be thrown away.
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(CurlHttpTransportTest, ConcurrentRequestsStalledMidBodyAnswerInFullOnceReleased) {
  LoopbackAnswer answer = LoopbackAnswer::Text(200, std::string(5000, 'y'));
  answer.Fault = LoopbackFault::StallMidBody;
  server_.Answer("/slow", answer);
  std::vector<std::future<HttpResult>> pending;
  for (int i = 0; i < 3; ++i) {
    pending.push_back(std::async(std::launch::async, [&] { return Send(Get("/slow")); }));
  }
  // Three answers can be stalled together just when three requests are under way at once on the
  // one shared transport. If it handled them one after another, the first would hold up the rest
  // and this wait would fail.
  ASSERT_TRUE(server_.WaitForStalled(3));

  server_.ReleaseStalled();

  for (auto& one : pending) {
    const HttpResult result = one.get();
    ASSERT_TRUE(result.Ok()) << result;
    EXPECT_EQ(result.Response().Body, answer.Body);
  }
}

TEST_F(CurlHttpTransportTest, CapsTheAnswerSizeWhetherAnnouncedOrNot) {
  struct Case {
    std::size_t BodyBytes;
    bool Chunked;
    std::size_t MaxBytes;
    bool Fits;
  };
  // The cap itself is still allowed: 100 bytes pass a cap of 100 and 101 do not. A chunked answer
  // doesn't announce its length, so there the bytes must be counted as they arrive. The last case
  // goes far past its cap, with a body too large to be expected in one read.
  const std::vector<Case> cases = {
      {100, false, 100, true},     {100, true, 100, true},
      {101, false, 100, false},  // refused on its Content-Length
      {101, true, 100, false},   // refused while reading
      {300000, true, 1000, false},
  };
  for (const auto& c : cases) {
    LoopbackAnswer answer = LoopbackAnswer::Text(200, std::string(c.BodyBytes, 'z'));
    answer.Chunked = c.Chunked;
    server_.Answer("/big", answer);
    HttpRequest request = Get("/big");
    request.MaxResponseBytes = c.MaxBytes;

    const HttpResult result = Send(request);

    SCOPED_TRACE(testing::Message() << c.BodyBytes << " bytes, chunked " << c.Chunked);
    if (c.Fits) {
      ASSERT_TRUE(result.Ok()) << result;
      EXPECT_EQ(result.Response().Body.size(), c.BodyBytes);
    } else {
      ASSERT_FALSE(result.Ok()) << result;
      EXPECT_EQ(result.Error().Kind, HttpErrorKind::TooLarge);
    }
  }
}

TEST_F(CurlHttpTransportTest, BrokenAnswersAndUnreachableServersAreNetworkErrors) {
  for (auto fault : {LoopbackFault::CloseMidBody, LoopbackFault::GarbageStatusLine}) {
    LoopbackAnswer answer = LoopbackAnswer::Text(200, std::string(1000, 'b'));
    answer.Fault = fault;
    server_.Answer("/broken", answer);
    const HttpResult result = Send(Get("/broken"));
    ASSERT_FALSE(result.Ok()) << result;
    EXPECT_EQ(result.Error().Kind, HttpErrorKind::Network) << result;
    EXPECT_FALSE(result.Error().Message.empty());
    // Connected separates a host that answered badly from one that was never reached. Both have
    // the kind Network, so the kind alone doesn't tell them apart.
    EXPECT_TRUE(result.Error().Connected) << "the server was reached";
  }

  std::string goneUrl;
  {
    // The server lives for this block just to be given a free port. Once it is gone nothing
    // listens there, and a connection to the address is refused instead of timing out.
    LoopbackHttpServer gone;
    goneUrl = gone.Url("/x");
  }
  HttpRequest request = HttpRequest::Get(goneUrl);
  request.Timeout = HungTestGuard;
  const HttpResult result = Send(request);
  ASSERT_FALSE(result.Ok()) << result;
  EXPECT_EQ(result.Error().Kind, HttpErrorKind::Network) << result;
  EXPECT_FALSE(result.Error().Connected) << "nothing listens there";
}

// Keeps what a streamed answer delivers; refuses further bytes once it holds `RefuseAfter`.
struct RecordingSink final : IHttpBodySink {
  std::vector<std::string> Events;
  std::string Body;
  std::size_t RefuseAfter = std::numeric_limits<std::size_t>::max();
  bool OnHead(const HttpResponse& head) override {
    // The event is the status, a space and the Content-Range value if there is one: "head 206
    // bytes 0-4/9", or "head 200 " with its space at the end. Tests compare against that trailing
    // space.
    Events.push_back("head " + std::to_string(head.Status) + " " +
                     std::string(head.Headers.Find("Content-Range").value_or("")));
    // A streamed head must come without a body, since the bytes follow through OnChunk. A head
    // that carried some would be refused, and the exchange would then fail.
    return head.Body.empty();
  }
  bool OnChunk(std::string_view bytes) override {
    // A first chunk without a head leaves a mark of its own, so a wrong order shows in Events
    // instead of passing unseen.
    if (Events.empty()) Events.push_back("body before head");
    Body.append(bytes);
    // The bytes are kept before the answer is given, so the refused chunk is in Body too. With
    // RefuseAfter at 1, the first chunk that isn't empty is stored and then refused; with the
    // default, chunks keep being accepted.
    return Body.size() < RefuseAfter;
  }
};

TEST_F(CurlHttpTransportTest, StreamsTheHeadThenTheBodyAndServesRangesThroughHandlers) {
  std::string whole(300000, '\0');
  // The pattern repeats after 251 bytes, so a piece that is lost, doubled or out of place shows up
  // in the comparison, unless it is off by an exact multiple of 251. A body of one repeated letter
  // would hide all of these.
  for (std::size_t i = 0; i < whole.size(); ++i) whole[i] = static_cast<char>(i * 7 % 251);
  server_.Handle("/file", [&whole](const LoopbackRequest& request) {
    const auto range = request.Headers.Find("Range");
    if (!range) return LoopbackAnswer::Text(200, whole, "application/octet-stream");
    // Skips the six characters of "bytes=", and stoul stops at the dash: "bytes=123457-" gives
    // 123457. The field that goes back is then "bytes 123457-299999/300000", as the last position
    // is counted from zero and included.
    const std::size_t from = std::stoul(std::string(range->substr(6)));
    LoopbackAnswer answer =
        LoopbackAnswer::Text(206, whole.substr(from), "application/octet-stream");
    answer.Headers.Add("Content-Range", "bytes " + std::to_string(from) + "-" +
                                            std::to_string(whole.size() - 1) + "/" +
                                            std::to_string(whole.size()));
    return answer;
  });
  HttpClient client(transport_, "1.0.0");
  for (std::size_t from : {std::size_t{0}, std::size_t{123457}}) {
    HttpRequest request = Get("/file");
    request.MaxResponseBytes = 1000;  // a stream is not capped by the whole-answer limit
    if (from > 0) request.Headers.Add("Range", "bytes=" + std::to_string(from) + "-");
    RecordingSink sink;
    const HttpResult result = client.Stream(request, sink, {});
    ASSERT_TRUE(result.Ok()) << result;
    EXPECT_EQ(result.Response().Status, from > 0 ? 206 : 200);
    // The bytes went to the sink, so the result carries the status and the fields without a copy
    // of the body.
    EXPECT_TRUE(result.Response().Body.empty());
    ASSERT_FALSE(sink.Events.empty());
    // The first eight characters are "head" and the status; cutting there leaves out the
    // Content-Range, which the ranged answer has and the full one lacks.
    EXPECT_EQ(sink.Events[0].substr(0, 8), from > 0 ? "head 206" : "head 200");
    EXPECT_TRUE(sink.Body == whole.substr(from)) << sink.Body.size();
  }
  EXPECT_EQ(server_.Requests().back().Headers.Find("User-Agent"), "Aislewing/1.0.0");
}

TEST_F(CurlHttpTransportTest, AStreamEndsOnAStallAClosedConnectionARefusalOrAStop) {
  const std::string body(200000, 'z');
  // The stall limit runs in real time from the request's start. Where the answer must come in
  // part first, it is long enough for a slow core to deliver that part well within it; where the
  // answer ends by itself, it is only a guard against a hung test.
  struct Case {
    const char* Name;
    LoopbackFault Fault;
    std::size_t RefuseAfter;
    HttpErrorKind Kind;
    std::chrono::milliseconds StallLimit;
  };
  const std::vector<Case> cases = {
      {"stall before the head", LoopbackFault::StallBeforeHead, SIZE_MAX, HttpErrorKind::Stalled,
       200ms},
      {"stall mid-body", LoopbackFault::StallMidBody, SIZE_MAX, HttpErrorKind::Stalled, 2000ms},
      {"closed mid-body", LoopbackFault::CloseMidBody, SIZE_MAX, HttpErrorKind::Network,
       HungTestGuard},
      {"sink refuses", LoopbackFault::None, 1, HttpErrorKind::Cancelled, HungTestGuard},
  };
  for (const auto& c : cases) {
    LoopbackAnswer answer = LoopbackAnswer::Text(200, body);
    answer.Fault = c.Fault;
    server_.Answer("/file", answer);
    HttpRequest request = Get("/file");
    request.StallLimit = c.StallLimit;
    RecordingSink sink;
    sink.RefuseAfter = c.RefuseAfter;
    const auto started = std::chrono::steady_clock::now();
    const HttpResult result = transport_->Stream(request, sink, {});
    ASSERT_FALSE(result.Ok()) << c.Name;
    EXPECT_EQ(result.Error().Kind, c.Kind) << c.Name << " " << result;
    if (c.Kind == HttpErrorKind::Stalled) {
      // The message names the limit that was set, not the time that really passed. The clock was
      // started before the request, so the time measured can't be less than the limit.
      EXPECT_EQ(result.Error().Message,
                "No data arrived for " + std::to_string(c.StallLimit.count()) + " ms");
      EXPECT_GE(std::chrono::steady_clock::now() - started, c.StallLimit);
    }
    if (c.Fault == LoopbackFault::StallMidBody || c.Fault == LoopbackFault::CloseMidBody) {
      // Some of the body must have reached the sink before the failure, and not all of it: bytes
      // are passed on as they come, and those already handed over are not taken back when the
      // stream fails.
      EXPECT_GT(sink.Body.size(), 0u) << c.Name;
      EXPECT_LT(sink.Body.size(), body.size()) << c.Name;
    }
    // Lets the server finish the answer it is still holding, so that the next round doesn't start
    // with a stalled one left over.
    server_.ReleaseStalled();
  }

  LoopbackAnswer stalled = LoopbackAnswer::Text(200, body);
  stalled.Fault = LoopbackFault::StallMidBody;
  server_.Answer("/file", stalled);
  std::stop_source stop;
  // The other thread writes to the sink, so the test must not read it before pending.get() has
  // returned. Being declared before `pending`, it also outlives the wait in that future's
  // destructor.
  RecordingSink sink;
  auto pending = std::async(
      std::launch::async, [&] { return transport_->Stream(Get("/file"), sink, stop.get_token()); });
  ASSERT_TRUE(server_.WaitForStalled(1));
  stop.request_stop();
  const HttpResult result = pending.get();
  ASSERT_FALSE(result.Ok());
  EXPECT_EQ(result.Error().Kind, HttpErrorKind::Cancelled);
}

TEST(HttpTransportStream, ATransportThatHoldsAnswersHandsThemOverInPieces) {
  auto transport = std::make_shared<FakeHttpTransport>();
  transport->AnswerUrl("https://x.test/f",
                       FakeHttpTransport::Response(200, std::string(150000, 'q')));
  RecordingSink sink;
  // The fake has no connection to read from, just a finished answer. Stream must still keep the
  // sink's contract: one head with an empty body, then the bytes in order. The full 150000 must
  // arrive, so cutting the body into pieces may not lose the last, shorter one.
  const HttpResult result = transport->Stream(HttpRequest::Get("https://x.test/f"), sink, {});
  ASSERT_TRUE(result.Ok());
  EXPECT_EQ(sink.Events, std::vector<std::string>{"head 200 "});
  EXPECT_EQ(sink.Body, std::string(150000, 'q'));
  // The sink now refuses at its first piece, and that has to end the stream as Cancelled, the same
  // kind the libcurl transport reports for a refusing sink.
  sink.RefuseAfter = 1;
  sink.Body.clear();
  EXPECT_EQ(transport->Stream(HttpRequest::Get("https://x.test/f"), sink, {}).Error().Kind,
            HttpErrorKind::Cancelled);
}

// Answers each connection on a Unix socket with the next of its answers, byte for byte, then ends
// its side: the transport reads exactly what an odd or broken server sends. Keeps the head of
// each request it is sent.
//
// Threading: one thread of its own accepts and answers; one mutex guards the requests.
class RawAnswerServer {
 public:
  explicit RawAnswerServer(std::vector<std::string> answers)
      : answers_(std::move(answers)), path_((folder_.Path() / "answers.sock").string()) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address was zeroed above and at most all but its last byte is filled, so the path stays
    // terminated.
    path_.copy(address.sun_path, sizeof address.sun_path - 1);
    // Binding and listening are finished before the constructor returns. A client may therefore
    // connect at once: the system queues the connection even if the thread has not reached its
    // first accept.
    if (::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 8) != 0) {
      throw std::runtime_error("RawAnswerServer: no socket");
    }
    thread_ = std::thread([this] { Serve(); });
  }
  ~RawAnswerServer() {
    ::shutdown(listener_, SHUT_RDWR);  // wakes the accept
    // The thread uses the listener and the members, so it must have ended before either goes.
    // Closing the listener before the join could also let the system give its number to another
    // descriptor while the thread still calls accept on it.
    thread_.join();
    ::close(listener_);
  }
  // The thread holds a pointer to this object, which therefore has to stay where it was built.
  RawAnswerServer(const RawAnswerServer&) = delete;
  RawAnswerServer& operator=(const RawAnswerServer&) = delete;

  const std::string& Path() const { return path_; }
  // Returns a copy made under the lock, so a caller can go through it while the thread adds
  // further requests.
  std::vector<std::string> Requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  // Runs on the server's thread until accept fails, which the destructor brings about. Connections
  // are handled strictly one after another, and the position in the answer list moves on with each
  // one, so the order in which a client connects decides which answer it gets.
  void Serve() {
    std::vector<int> open;
    for (std::size_t next = 0;; ++next) {
      const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) break;
      std::string head;
      char buffer[1024];
      // Reads up to the blank line that ends a request head. A body would not be waited for, so
      // this serves requests without one. If the client closes early, what has come in so far is
      // recorded as it is.
      while (head.find("\r\n\r\n") == std::string::npos) {
        const auto got = ::recv(connection, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        head.append(buffer, static_cast<std::size_t>(got));
      }
      {
        // The request is recorded before its answer goes out. A test that already holds the answer
        // can thus rely on finding the request in Requests() without waiting. The lock covers just
        // this step and not the sending.
        std::lock_guard lock(mutex_);
        requests_.push_back(head);
      }
      // A client that connects more often than there are answers gets an empty one, the end of the
      // stream, rather than being left waiting.
      if (next < answers_.size()) {
        ::send(connection, answers_[next].data(), answers_[next].size(), MSG_NOSIGNAL);
      }
      ::shutdown(connection, SHUT_WR);
      // Just the sending side has been ended, which is how the client sees where an answer without
      // a length stops. The descriptor is kept until the server shuts down, so the client can
      // still send without meeting a closed connection.
      open.push_back(connection);
    }
    for (const int connection : open) ::close(connection);
  }

  const std::vector<std::string> answers_;
  // Members are set up in the order they are declared, and path_ is made from the folder, so
  // folder_ has to come before it.
  test::TempDir folder_;
  std::string path_;
  int listener_ = -1;
  // The thread is started in the constructor's body, when the mutex and the list declared below it
  // already exist. Starting it in the initializer list would let it run before they do.
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;  ///< guarded by mutex_
};

// What a whole and a streamed exchange with the same answers made of them.
struct RawExchange {
  HttpResult Whole;
  std::vector<int> Noticed;
  HttpResult Streamed;
  std::vector<std::string> SinkEvents;
  std::string SinkBody;
};

// Runs the same answers through Send and through Stream. Each gets a server and a transport of its
// own, because a server hands out each answer once and a connection kept from the first exchange
// must not serve the second. The results are put side by side, so that a test can check that both
// read the same bytes alike.
RawExchange ExchangeRaw(const std::vector<std::string>& answers, bool allowList = false) {
  const auto request = [&] {
    HttpRequest get = HttpRequest::Get("http://answers.invalid/w/api.php");
    get.Timeout = HungTestGuard;
    if (allowList) get.RedirectAllowList = std::vector<std::string>{"http://answers.invalid"};
    return get;
  };
  std::vector<int> noticed;
  HttpRequest whole = request();
  whole.OnHead = HttpHeadNotice([&noticed](int status) { noticed.push_back(status); });
  RawAnswerServer wholeServer(answers);
  HttpResult wholeResult = CurlHttpTransport(wholeServer.Path()).Send(whole, {});
  RecordingSink sink;
  RawAnswerServer streamServer(answers);
  HttpResult streamed = CurlHttpTransport(streamServer.Path()).Stream(request(), sink, {});
  return {std::move(wholeResult), noticed, std::move(streamed), sink.Events, sink.Body};
}

TEST(CurlHttpTransportOnAUnixSocket, ReachesEveryAddressThroughTheSocketWithoutLookingUpNames) {
  // Names under ".invalid" are reserved and never resolve, so an answer can come just by way of
  // the socket. The host and port of the address still matter to the server: they are sent in the
  // Host field, port included.
  RawAnswerServer server({"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"});
  HttpRequest request = HttpRequest::Get("http://no-such-host.invalid:8443/a?b=1");
  request.Timeout = HungTestGuard;

  const HttpResult result = CurlHttpTransport(server.Path()).Send(request, {});

  ASSERT_TRUE(result.Ok()) << result;
  EXPECT_EQ(result.Response().Body, "hello");
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].starts_with("GET /a?b=1 HTTP/1.1\r\n")) << requests[0];
  EXPECT_NE(requests[0].find("Host: no-such-host.invalid:8443\r\n"), std::string::npos);
}

TEST(CurlHttpTransportOnAUnixSocket, EveryStatusLineLibcurlTakesReachesTheNoticeAndTheSink) {
  // The second line has two spaces before the status and the third spells the protocol in lower
  // case. libcurl accepts both, so the notice and the sink have to accept them too; a stricter
  // reading of their own would return an answer that was never announced.
  for (const std::string line : {"HTTP/1.1 200 OK", "HTTP/1.1  200 OK", "http/1.1 200 OK"}) {
    const auto exchange = ExchangeRaw({line + "\r\nContent-Length: 5\r\n\r\nhello"});
    SCOPED_TRACE(line);
    ASSERT_TRUE(exchange.Whole.Ok()) << exchange.Whole;
    EXPECT_EQ(exchange.Whole.Response().Body, "hello");
    EXPECT_EQ(exchange.Noticed, std::vector<int>{200});
    ASSERT_TRUE(exchange.Streamed.Ok()) << exchange.Streamed;
    EXPECT_EQ(exchange.SinkEvents, std::vector<std::string>{"head 200 "});
    EXPECT_EQ(exchange.SinkBody, "hello");
  }
}

TEST(CurlHttpTransportOnAUnixSocket, AFoldedLineDoesNotEndTheHead) {
  const auto exchange =
      ExchangeRaw({"HTTP/1.1 206 Partial Content\r\nX-Note: a\r\n folded on\r\n"
                   "Content-Range: bytes 0-4/9\r\nContent-Length: 5\r\n\r\nhello"});
  ASSERT_TRUE(exchange.Streamed.Ok()) << exchange.Streamed;
  // Content-Range stands after the folded line, so finding it shows that the head was read on to
  // its blank line. The line " folded on" begins with a space and so continues X-Note.
  EXPECT_EQ(exchange.SinkEvents, std::vector<std::string>{"head 206 bytes 0-4/9"});
  EXPECT_EQ(exchange.SinkBody, "hello");
}

TEST(CurlHttpTransportOnAUnixSocket, TrailersAreNeitherFieldsNorLengthsOfTheAnswer) {
  RawAnswerServer server(
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n"
       "Content-Length: 999999\r\nX-Trailer: t\r\n\r\n"});
  HttpRequest request = HttpRequest::Get("http://answers.invalid/a");
  request.Timeout = HungTestGuard;
  // The trailer names a length of 999999, far above this cap. Were it taken for the length of the
  // answer, the request would fail as too large although the body is five bytes.
  request.MaxResponseBytes = 100;

  const HttpResult result = CurlHttpTransport(server.Path()).Send(request, {});

  ASSERT_TRUE(result.Ok()) << result;
  EXPECT_EQ(result.Response().Body, "hello");
  EXPECT_EQ(result.Response().Headers, (HttpHeaders{{"Transfer-Encoding", "chunked"}}));
}

TEST(CurlHttpTransportOnAUnixSocket, AnAnswerWithoutACompleteFinalHeadIsANetworkError) {
  for (const std::string answer : {
           "HTTP/1.1 303 See Other\r\nLocation: /elsewhere",  // cut off inside its head
           "HTTP/20 11.0 OK\r\nX: y\r\n\r\nok",               // libcurl reads it as status 0
       }) {
    const auto exchange = ExchangeRaw({answer});
    SCOPED_TRACE(answer);
    ASSERT_FALSE(exchange.Whole.Ok()) << exchange.Whole;
    EXPECT_EQ(exchange.Whole.Error().Kind, HttpErrorKind::Network);
    // A notice can't be taken back, so neither it nor the sink may hear of a head before it has
    // proved complete and usable. The result then carries the error alone.
    EXPECT_TRUE(exchange.Noticed.empty());
    ASSERT_FALSE(exchange.Streamed.Ok()) << exchange.Streamed;
    EXPECT_EQ(exchange.Streamed.Error().Kind, HttpErrorKind::Network);
    EXPECT_TRUE(exchange.SinkEvents.empty());
  }
}

TEST(CurlHttpTransportOnAUnixSocket, TheNoticeAndTheSinkGetTheAnswerLibcurlEndsWith) {
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  struct Case {
    std::string First;
    int Status;
  };
  const std::vector<Case> cases = {
      // libcurl follows every 3xx with a Location line...
      {"HTTP/1.1 300 Multiple Choices\r\nLocation: /next\r\nContent-Length: 0\r\n\r\n", 200},
      // ... but only a line that begins with the name, and not an empty one.
      {"HTTP/1.1 303 See Other\r\nLocation : /next\r\nContent-Length: 0\r\n\r\n", 303},
      {"HTTP/1.1 302 Found\r\nLocation:  \r\nContent-Length: 0\r\n\r\n", 302},
  };
  for (const auto& c : cases) {
    // The server ends its side after each answer, so a followed redirect needs a new connection
    // and is given `ok`. Where libcurl doesn't follow, the second answer is never asked for, and
    // the 303 or 302 is itself the final answer, with an empty body.
    const auto exchange = ExchangeRaw({c.First, ok});
    SCOPED_TRACE(c.First);
    ASSERT_TRUE(exchange.Whole.Ok()) << exchange.Whole;
    EXPECT_EQ(exchange.Whole.Response().Status, c.Status);
    EXPECT_EQ(exchange.Noticed, std::vector<int>{c.Status});
    ASSERT_TRUE(exchange.Streamed.Ok()) << exchange.Streamed;
    ASSERT_FALSE(exchange.SinkEvents.empty());
    EXPECT_EQ(exchange.SinkEvents[0], "head " + std::to_string(c.Status) + " ");
    EXPECT_EQ(exchange.SinkBody, c.Status == 200 ? "ok" : "");
  }
}

// Hosts that drop packets: a connection that is never made is told apart from an answer that
// never comes, within the connect time-out.

// Takes any streamed answer.
struct RecordingSinkForConnect final : IHttpBodySink {
  bool OnHead(const HttpResponse&) override { return true; }
  bool OnChunk(std::string_view) override { return true; }
};

TEST(HttpClient, AddsItsConnectTimeOutToSentAndStreamedRequestsUnlessTheyHaveTheirOwn) {
  auto transport = std::make_shared<FakeHttpTransport>();
  transport->SetFallback(
      [](const HttpRequest&, std::stop_token) { return FakeHttpTransport::Response(200, "ok"); });
  const HttpClient shared(transport, "1.4.2");
  const HttpClient own(transport, HttpClientOptions{5s, "", 2s});
  RecordingSinkForConnect sink;

  shared.Get("https://example.test/a", {});
  HttpRequest asks = HttpRequest::Get("https://example.test/b");
  asks.ConnectTimeout = 1s;
  shared.Send(asks, {});
  own.Stream(HttpRequest::Get("https://example.test/c"), sink, {});

  // The three requests show the three sources in turn: the client's default of 10 s, the request's
  // own 1 s, which wins over it, and the 2 s from the client's options. The last one goes through
  // Stream, which has to fill in the value just as Send does.
  const auto requests = transport->Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].ConnectTimeout, std::chrono::milliseconds(10s));
  EXPECT_EQ(requests[1].ConnectTimeout, std::chrono::milliseconds(1s));
  EXPECT_EQ(requests[2].ConnectTimeout, std::chrono::milliseconds(2s));
}

TEST(CurlHttpTransportOnASilentHost, NoConnectionInTimeIsANetworkErrorOfAHostNotReached) {
  const test::DroppingListener silent;
  const std::string silentUrl = "http://127.0.0.1:" + std::to_string(silent.Port()) + "/silent";
  CurlHttpTransport transport;
  struct Case {
    std::optional<std::chrono::milliseconds> Connect;
    std::chrono::milliseconds Whole;
    std::string Message;
  };
  // The connect time-out strikes first, or the whole request's when that is the shorter one.
  const std::vector<Case> cases = {
      {ShortTimeout, HungTestGuard, "No connection within 100 ms"},
      {std::nullopt, ShortTimeout, "No connection within 100 ms"},
      {HungTestGuard, ShortTimeout, "No connection within 100 ms"},
  };
  for (const auto& c : cases) {
    HttpRequest request = HttpRequest::Get(silentUrl);
    request.ConnectTimeout = c.Connect;
    request.Timeout = c.Whole;
    const auto began = std::chrono::steady_clock::now();

    const HttpResult result = transport.Send(request, {});

    ASSERT_FALSE(result.Ok()) << result;
    // Comparing the whole error pins the kind, the text and the flag together. The number in the
    // text is the limit that struck, the shorter of the two: 100 ms and 10 s give 100 in the first
    // and third case, and with no connect limit set the whole request's 100 ms is named.
    EXPECT_EQ(result.Error(), (HttpError{HttpErrorKind::Network, c.Message, false}));
    // Half the guard is 5 s: far more than a slow machine needs for a limit of 100 ms, yet short
    // enough to show that the limit of 10 s was not the one waited for.
    EXPECT_LT(std::chrono::steady_clock::now() - began, HungTestGuard / 2);
  }
}

TEST(CurlHttpTransportOnASilentHost, AStalledTlsHandshakeIsTimedOutByTheLimitItsMessageNames) {
  CurlHttpTransport transport;
  struct Case {
    std::chrono::milliseconds Connect;
    std::chrono::milliseconds Whole;
    std::string Message;
  };
  // The connect time-out covers the handshake, unless the whole request's is the shorter.
  const std::vector<Case> cases = {
      {ShortTimeout, HungTestGuard, "No TLS handshake within 100 ms"},
      {HungTestGuard, ShortTimeout, "No answer within 100 ms"},
  };
  for (const auto& c : cases) {
    // The port takes connections (the system completes them) and never says a word, so the TLS
    // handshake stalls once connected.
    const test::HeldPort silent;
    HttpRequest request =
        HttpRequest::Get("https://127.0.0.1:" + std::to_string(silent.Port()) + "/");
    request.ConnectTimeout = c.Connect;
    request.Timeout = c.Whole;

    const HttpResult result = transport.Send(request, {});

    ASSERT_FALSE(result.Ok()) << result;
    // The flag is true in both cases because the TCP connection was made, and that also turns the
    // kind from Network into Timeout. The text follows the limit that struck: the connect limit
    // speaks of the handshake, the whole request's of the answer.
    EXPECT_EQ(result.Error(), (HttpError{HttpErrorKind::Timeout, c.Message, true}));
  }
}

// The hop a redirect leads to is judged by what its own connection reached, not by the hops
// before it, which connected and answered.
TEST(CurlHttpTransportOnASilentHost, AHopAfterARedirectNamesTheLimitWhereItStalled) {
  // The three ways a second host can fail without sending a byte: it takes the connection and
  // stays silent, it lets the attempt go unanswered, or it turns the attempt down at once. Just
  // the first counts as reached.
  enum class Peer { TakesAndIsSilent, DropsConnections, Refuses };
  struct Case {
    const char* What;
    const char* Scheme;
    Peer Second;
    std::chrono::milliseconds Connect;
    std::chrono::milliseconds Whole;
    HttpErrorKind Kind;
    std::optional<std::string> Message;  ///< none: libcurl's own words
    bool Connected;
  };
  const std::vector<Case> cases = {
      {"a stalled TLS handshake strikes at the connect limit", "https", Peer::TakesAndIsSilent,
       ShortTimeout, HungTestGuard, HttpErrorKind::Timeout, "No TLS handshake within 100 ms", true},
      {"unless the whole request's is the shorter", "https", Peer::TakesAndIsSilent, HungTestGuard,
       ShortTimeout, HttpErrorKind::Timeout, "No answer within 100 ms", true},
      {"a plain host that takes the connection and never answers is slow", "http",
       Peer::TakesAndIsSilent, HungTestGuard, ShortTimeout, HttpErrorKind::Timeout,
       "No answer within 100 ms", true},
      {"a host that drops the connection was not reached", "http", Peer::DropsConnections,
       ShortTimeout, HungTestGuard, HttpErrorKind::Network, "No connection within 100 ms", false},
      {"nor was one that refuses it", "http", Peer::Refuses, HungTestGuard, HungTestGuard,
       HttpErrorKind::Network, std::nullopt, false},
  };
  CurlHttpTransport transport;
  LoopbackHttpServer first;
  for (const auto& c : cases) {
    // libcurl follows the redirect itself, or the transport does a hop at a time for a rule.
    for (const bool ruled : {false, true}) {
      SCOPED_TRACE(std::string(c.What) + (ruled ? ", hop by hop" : ", followed by libcurl"));
      // The silent and the dropping peer are built anew for each round, so connections left
      // waiting by one round can't change how they behave in the next. The first server always
      // answers and is shared.
      const test::HeldPort held;
      const test::DroppingListener dropping;
      std::uint16_t refusing = 0;
      {
        // Takes a free port and gives it back at the end of the block, so that connecting to it is
        // refused.
        const LoopbackHttpServer gone;
        refusing = gone.Port();
      }
      const std::uint16_t port = c.Second == Peer::TakesAndIsSilent   ? held.Port()
                                 : c.Second == Peer::DropsConnections ? dropping.Port()
                                                                      : refusing;
      LoopbackAnswer moved = LoopbackAnswer::Text(302, "");
      moved.Headers.Add("Location",
                        std::string(c.Scheme) + "://127.0.0.1:" + std::to_string(port) + "/");
      first.Answer("/moved", moved);
      HttpRequest request = HttpRequest::Get(first.Url("/moved"));
      request.ConnectTimeout = c.Connect;
      request.Timeout = c.Whole;
      // The check allows every address; it is there because having a rule at all makes the
      // transport follow the redirect itself. The expected errors are the same for both ways.
      if (ruled) request.RedirectCheck = HttpRedirectCheck([](std::string_view) { return true; });

      const HttpResult result = transport.Send(request, {});

      ASSERT_FALSE(result.Ok()) << result;
      EXPECT_EQ(result.Error().Kind, c.Kind) << result;
      // A refused connection is reported in libcurl's words, which may differ between its
      // versions, so that case checks the kind and the flag and leaves the text alone.
      if (c.Message) {
        EXPECT_EQ(result.Error().Message, *c.Message);
      }
      EXPECT_EQ(result.Error().Connected, c.Connected) << result;
    }
  }
}

TEST_F(CurlHttpTransportTest, ATimeOutAfterConnectingIsATimeOutOfAHostReached) {
  LoopbackAnswer answer = LoopbackAnswer::Text(200, "late");
  answer.Fault = LoopbackFault::StallBeforeHead;
  server_.Answer("/late", answer);
  HttpRequest request = Get("/late");
  request.Timeout = ShortTimeout;
  // Far longer than the whole request's limit, so it can't be the one that strikes. The loopback
  // server has taken the connection by then, and the text speaks of an answer, not of a
  // connection.
  request.ConnectTimeout = HungTestGuard;

  const HttpResult result = Send(request);

  ASSERT_FALSE(result.Ok()) << result;
  EXPECT_EQ(result.Error(), (HttpError{HttpErrorKind::Timeout, "No answer within 100 ms", true}));
}

// A head read as libcurl reads it: libcurl hands each line of a head to the transport as it is,
// and takes a status line only where a new answer begins. Neither a folded line nor a field or
// trailer that looks like a status line may change the fields, the length or the answer.
TEST(CurlHttpTransportOnAUnixSocket, FoldedLinesAndLinesLikeStatusLinesAreReadAsLibcurlReadsThem) {
  struct Case {
    std::string Name;
    std::vector<std::string> Answers;
    // Chosen so that a length read from the wrong line fails the request as too large: 999999999
    // and 999999 are above 100, and the 99 in the case with a space before the colon is above 64.
    std::size_t Cap;
    int Status;
    std::string Body;
    // The fields expected of the final answer, in order. A folded line is joined to its field with
    // a single space, whether it began with a space or a tab. "Content-Length :99" is still listed
    // under its name without the space, although it doesn't count as a length.
    HttpHeaders Headers;
  };
  const std::vector<Case> cases = {
      {"a folded length is part of the field before it, not a length",
       {"HTTP/1.1 200 OK\r\nX-Note: a\r\n Content-Length: 999999999\r\nX-Tab: b\r\n\t"
        "Content-Length: 999999999\r\nContent-Length: 5\r\n\r\nhello"},
       100,
       200,
       "hello",
       {{"X-Note", "a Content-Length: 999999999"},
        {"X-Tab", "b Content-Length: 999999999"},
        {"Content-Length", "5"}}},
      {"a field that looks like a status line is a field",
       {"HTTP/1.1 200 OK\r\nX-A: 1\r\nHTTP/1.1 404: Not Found\r\nContent-Length: 2\r\n\r\nok"},
       100,
       200,
       "ok",
       {{"X-A", "1"}, {"HTTP/1.1 404", "Not Found"}, {"Content-Length", "2"}}},
      {"a trailer that looks like a status line is a trailer",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n"
        "HTTP/1.1 404: Not Found\r\nContent-Length: 999999\r\n\r\n"},
       100,
       200,
       "hello",
       {{"Transfer-Encoding", "chunked"}}},
      // libcurl takes "HTTP/T" for a 200 and a length only from a line beginning
      // "Content-Length:", so the answer runs to the end of the connection.
      {"a length with a space before its colon is no length",
       {"HTTP/T\nContent-Length :99\nHTTP/:\n\n"},
       64,
       200,
       "",
       {{"Content-Length", "99"}, {"HTTP/", ""}}},
      {"a redirect's trailer that looks like a status line does not start the next answer",
       {"HTTP/1.1 302 Found\r\nLocation: /next\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n"
        "0\r\nHTTP/1.1 500: Trailer\r\n\r\n",
        "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok"},
       100,
       201,
       "ok",
       {{"Content-Length", "2"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    std::vector<int> noticed;
    HttpRequest whole = HttpRequest::Get("http://answers.invalid/a");
    whole.Timeout = HungTestGuard;
    whole.MaxResponseBytes = c.Cap;
    whole.OnHead = HttpHeadNotice([&noticed](int status) { noticed.push_back(status); });
    RawAnswerServer wholeServer(c.Answers);
    const HttpResult wholeResult = CurlHttpTransport(wholeServer.Path()).Send(whole, {});

    ASSERT_TRUE(wholeResult.Ok()) << wholeResult;
    EXPECT_EQ(wholeResult.Response().Status, c.Status);
    EXPECT_EQ(wholeResult.Response().Body, c.Body);
    EXPECT_EQ(wholeResult.Response().Headers, c.Headers);
    // One notice is expected in each case. In the last one the 302 and the interim 100 both come
    // before the 201 and must stay silent, and the 500 in the redirect's trailer must not be taken
    // for a status.
    EXPECT_EQ(noticed, std::vector<int>{c.Status});

    HttpRequest streamed = HttpRequest::Get("http://answers.invalid/a");
    streamed.Timeout = HungTestGuard;
    RecordingSink sink;
    // The first server has used up its answers, so the streamed exchange gets a new one with the
    // same list. Its request sets no cap, since the stream isn't held to the whole-answer limit; a
    // misread length would show in the body or the fields instead.
    RawAnswerServer streamServer(c.Answers);
    const HttpResult streamResult =
        CurlHttpTransport(streamServer.Path()).Stream(streamed, sink, {});

    ASSERT_TRUE(streamResult.Ok()) << streamResult;
    EXPECT_EQ(sink.Events, std::vector<std::string>{"head " + std::to_string(c.Status) + " "});
    EXPECT_EQ(sink.Body, c.Body);
    EXPECT_EQ(streamResult.Response().Headers, c.Headers);
  }
}

}  // namespace
}  // namespace aislewing

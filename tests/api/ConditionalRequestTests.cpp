/*
 * Checks the HTTP date conversion and ApplyConditionalRequest, which changes a finished result in
 * place according to the request's headers. The result starts as a 200 with an ETag and a
 * modification time, and ends as 200, 206, 304, 412 or 416. The table covers bodies held in
 * memory; the later tests cover a result backed by a file and one that has no validators.
 */
#include <gtest/gtest.h>

#include "api/ConditionalRequest.hpp"
#include "common/HttpDate.hpp"

namespace aislewing::api {
namespace {

// 2024-01-02T03:04:05Z
constexpr std::int64_t Modified = 1704164645;

// Each digit equals its own offset, so a slice shows which range was taken: bytes=2-4 gives "234".
Result TenBytes() {
  Result result = Result::FileBytes("0123456789", "image/jpeg", Modified);
  result.ETag = "\"abc\"";
  result.AcceptRanges = true;
  return result;
}

TEST(HttpDate, FormatsAndParsesTheFixedForm) {
  EXPECT_EQ(HttpDate::Format(Modified), "Tue, 02 Jan 2024 03:04:05 GMT");
  EXPECT_EQ(HttpDate::Parse("Tue, 02 Jan 2024 03:04:05 GMT"), Modified);
  // Only the fixed form parses. The older form with the full weekday and a two-digit year gives no
  // value, just as free text does.
  EXPECT_FALSE(HttpDate::Parse("Tuesday, 02-Jan-24 03:04:05 GMT"));
  EXPECT_FALSE(HttpDate::Parse("garbage"));
}

TEST(ConditionalRequest, AnswersByValidatorsAndRanges) {
  struct Case {
    const char* Name;
    const char* Method;
    std::vector<std::pair<const char*, const char*>> Headers;
    int Status;
    std::string Body;
    // Null means the answer must not carry a Content-Range header.
    const char* ContentRange;
  };
  // If-None-Match outranks the date: in "other etag" the date alone would give 304, but the tag
  // differs, so the whole body is sent. With ten bytes, "bytes=-2" starts at 10 - 2 = 8,
  // "bytes=5-99" is cut to end at 9, and "bytes=10-12" starts past the last offset and gives 416.
  // Several ranges at once, or a stale If-Range, fall back to the full 200.
  const Case cases[] = {
      {"plain", "GET", {}, 200, "0123456789", nullptr},
      {"same date",
       "GET",
       {{"If-Modified-Since", "Tue, 02 Jan 2024 03:04:05 GMT"}},
       304,
       "",
       nullptr},
      {"later date",
       "GET",
       {{"If-Modified-Since", "Wed, 03 Jan 2024 00:00:00 GMT"}},
       304,
       "",
       nullptr},
      {"older date",
       "GET",
       {{"If-Modified-Since", "Mon, 01 Jan 2024 00:00:00 GMT"}},
       200,
       "0123456789",
       nullptr},
      {"bad date", "GET", {{"If-Modified-Since", "yesterday"}}, 200, "0123456789", nullptr},
      {"etag", "HEAD", {{"If-None-Match", "W/\"abc\""}}, 304, "", nullptr},
      {"other etag",
       "GET",
       {{"If-None-Match", "\"zzz\""}, {"If-Modified-Since", "Tue, 02 Jan 2024 03:04:05 GMT"}},
       200,
       "0123456789",
       nullptr},
      {"if-match fails", "GET", {{"If-Match", "\"zzz\""}}, 412, "", nullptr},
      {"unmodified fails",
       "GET",
       {{"If-Unmodified-Since", "Mon, 01 Jan 2024 00:00:00 GMT"}},
       412,
       "",
       nullptr},
      {"range", "GET", {{"Range", "bytes=2-4"}}, 206, "234", "bytes 2-4/10"},
      {"open range", "GET", {{"Range", "bytes=7-"}}, 206, "789", "bytes 7-9/10"},
      {"suffix", "GET", {{"Range", "bytes=-2"}}, 206, "89", "bytes 8-9/10"},
      {"past end", "GET", {{"Range", "bytes=5-99"}}, 206, "56789", "bytes 5-9/10"},
      {"outside", "GET", {{"Range", "bytes=10-12"}}, 416, "", "bytes */10"},
      {"several", "GET", {{"Range", "bytes=0-1,4-5"}}, 200, "0123456789", nullptr},
      {"if-range same",
       "GET",
       {{"Range", "bytes=0-0"}, {"If-Range", "\"abc\""}},
       206,
       "0",
       "bytes 0-0/10"},
      {"if-range stale",
       "GET",
       {{"Range", "bytes=0-0"}, {"If-Range", "\"old\""}},
       200,
       "0123456789",
       nullptr},
      {"post",
       "POST",
       {{"If-Modified-Since", "Tue, 02 Jan 2024 03:04:05 GMT"}},
       200,
       "0123456789",
       nullptr},
  };
  for (const auto& c : cases) {
    Request request;
    request.Method = c.Method;
    for (const auto& [name, value] : c.Headers) request.Headers.Add(name, value);
    // Built anew for each case, because the call below rewrites the result it is given.
    Result result = TenBytes();
    ApplyConditionalRequest(request, result);
    EXPECT_EQ(result.Status, c.Status) << c.Name;
    EXPECT_EQ(result.Body, c.Body) << c.Name;
    EXPECT_EQ(result.Headers.Find("Content-Range"),
              c.ContentRange ? std::optional<std::string_view>(c.ContentRange) : std::nullopt)
        << c.Name;
  }
}

TEST(ConditionalRequest, RangeOfAFileMovesTheFilePart) {
  Result result = TenBytes();
  result.Body.clear();
  // The body is empty and the content is described by path, offset and length. For bytes=100-199
  // the offset becomes 100 and the length 199 - 100 + 1 = 100, with nothing read from "/x".
  result.File = FileContent{"/x", 0, 1000};
  Request request;
  request.Method = "GET";
  request.Headers.Add("Range", "bytes=100-199");
  ApplyConditionalRequest(request, result);
  EXPECT_EQ(result.Status, 206);
  EXPECT_EQ(result.File, (FileContent{"/x", 100, 100}));
}

TEST(ConditionalRequest, AnswersWithoutValidatorsStayAsTheyAre) {
  Result result = Result::Ok(1);
  Request request;
  request.Method = "GET";
  // "*" matches whatever exists, yet a result without validators keeps its 200.
  request.Headers.Add("If-None-Match", "*");
  ApplyConditionalRequest(request, result);
  EXPECT_EQ(result.Status, 200);
}

}  // namespace
}  // namespace aislewing::api

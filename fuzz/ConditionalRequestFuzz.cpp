// Conditional and range headers on file answers: the first byte shapes the answer (method,
// body in memory or part of a file, validators, ranges accepted, status), the second its
// length, and the rest are "Name: value" lines of the request. Checked on the outcome:
// - answers that are not a 200 to GET or HEAD with validators are left as they are;
// - 412 comes only with If-Match or If-Unmodified-Since, 304 only with If-None-Match or
//   If-Modified-Since, 206 and 416 only with a Range of an answer that accepts ranges, and these
//   four carry no body beyond the part;
// - a 206 names in its Content-Range a part inside the body, and carries exactly that part; a
//   416 names the body's length.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "api/ConditionalRequest.hpp"
#include "fuzz/FuzzSupport.hpp"

namespace {

using namespace aislewing;

using aislewing::fuzz::Check;

std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::optional<std::uint64_t> Number(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

/// First and last byte of a "bytes a-b/length" Content-Range of a body of `length` bytes.
std::pair<std::uint64_t, std::uint64_t> PartOf(std::string_view contentRange,
                                               std::uint64_t length) {
  Check(contentRange.starts_with("bytes "));
  const auto rest = contentRange.substr(6);
  const auto dash = rest.find('-');
  const auto slash = rest.find('/');
  Check(dash != std::string_view::npos && slash != std::string_view::npos && dash < slash);
  const auto first = Number(rest.substr(0, dash));
  const auto last = Number(rest.substr(dash + 1, slash - dash - 1));
  Check(first && last && Number(rest.substr(slash + 1)) == length);
  Check(*first <= *last && *last < length);
  return {*first, *last};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const unsigned shape = data[0];
  static constexpr const char* Methods[] = {"GET", "HEAD", "POST", "GET"};
  api::Request request;
  request.Method = Methods[shape & 3];
  for (std::string_view lines = fuzz::Text(data + 2, size - 2); !lines.empty();) {
    const auto end = lines.find('\n');
    const auto line = lines.substr(0, end);
    lines = end == std::string_view::npos ? std::string_view() : lines.substr(end + 1);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    request.Headers.Add(std::string(line.substr(0, colon)),
                        std::string(TrimBlanks(line.substr(colon + 1))));
  }

  const std::uint64_t length = std::uint64_t{data[1]} * 3;
  constexpr std::uint64_t FileOffset = 100;
  api::Result original;
  if ((shape & 4) != 0) {
    original.File = api::FileContent{"/srv/client/index.html", FileOffset, length};
  } else {
    for (std::uint64_t i = 0; i < length; ++i)
      original.Body.push_back(static_cast<char>('a' + i % 26));
  }
  if ((shape & 8) != 0) original.LastModifiedUnixSeconds = 1717243200;  // 2024-06-01 12:00 GMT
  switch ((shape >> 4) & 3) {
    case 1:
      original.ETag = "\"5f2a-1717243200\"";
      break;
    case 2:
      original.ETag = "W/\"5f2a\"";
      break;
    case 3:
      original.ETag = "\"\"";
      break;
  }
  original.AcceptRanges = (shape & 64) != 0;
  if ((shape & 128) != 0) original.Status = 404;

  api::Result result = original;
  api::ApplyConditionalRequest(request, result);

  const bool applies = original.Status == 200 && request.IsGetOrHead() &&
                       (original.LastModifiedUnixSeconds || original.ETag);
  if (!applies || result.Status == 200) {
    Check(result == original);
    return 0;
  }
  const auto has = [&](std::string_view name) { return request.Header(name).has_value(); };
  const auto contentRange = result.Headers.Find("Content-Range");
  switch (result.Status) {
    case 412:
      Check(has("If-Match") || has("If-Unmodified-Since"));
      break;
    case 304:
      Check(has("If-None-Match") || has("If-Modified-Since"));
      break;
    case 416:
      Check(has("Range") && original.AcceptRanges);
      Check(contentRange == "bytes */" + std::to_string(length));
      break;
    case 206: {
      Check(has("Range") && original.AcceptRanges && contentRange.has_value());
      const auto [first, last] = PartOf(*contentRange, length);
      if (original.File) {
        Check(result.File && result.File->Offset == FileOffset + first &&
              result.File->Length == last - first + 1 && result.Body.empty());
      } else {
        Check(!result.File && result.Body == original.Body.substr(first, last - first + 1));
      }
      return 0;
    }
    default:
      std::abort();
  }
  Check(result.Body.empty() && !result.File);
  return 0;
}

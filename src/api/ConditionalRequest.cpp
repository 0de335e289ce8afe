/*
 * Rewrites a finished 200 answer in place according to the request's conditional headers. The
 * order matters: the preconditions that give 412 come first, then the freshness check that gives
 * 304, and only an answer that passed both is cut to a range. Each early outcome sets its status,
 * drops the body and returns, so later steps never see a changed answer. Headers that can't be
 * read are mostly ignored, which leaves the full answer standing.
 */
#include "api/ConditionalRequest.hpp"

#include <charconv>
#include <optional>

#include "common/HttpDate.hpp"
#include "common/Text.hpp"

namespace aislewing::api {
namespace {

// Strips the W/ prefix, so W/"a" and "a" compare equal.
std::string_view WithoutWeakMark(std::string_view tag) {
  if (tag.size() >= 2 && (tag[0] == 'W' || tag[0] == 'w') && tag[1] == '/') tag.remove_prefix(2);
  return tag;
}

/// Whether a list of entity tags ("*" or "a", W/"b") holds `tag`; weak comparison unless
/// `strong`, where weak tags never match.
bool TagListMatches(std::string_view list, std::string_view tag, bool strong) {
  while (!list.empty()) {
    const auto comma = list.find(',');
    const std::string_view item = Text::Trim(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    // A star matches whatever the tag is; callers make sure beforehand that the answer has one.
    if (item == "*") return true;
    if (strong && item.size() > 1 && item[0] == 'W' && item[1] == '/') continue;
    if (WithoutWeakMark(item) == WithoutWeakMark(tag)) return true;
  }
  return false;
}

// Both ends are inclusive and counted from 0, as in the header.
struct ByteRange {
  std::uint64_t First = 0;
  std::uint64_t Last = 0;
};

// The whole text must be digits: "12x", a sign, an empty text or a number beyond 64 bits all fail.
bool ParseNumber(std::string_view text, std::uint64_t& out) {
  if (text.empty()) return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
  return error == std::errc() && end == text.data() + text.size();
}

// Whole means the header is ignored and the full body sent; Unsatisfiable means it was understood
// but names no byte of the body.
enum class RangeOutcome { Whole, Part, Unsatisfiable };

/// One "bytes=" range of a body of `length` bytes.
RangeOutcome ReadRange(std::string_view header, std::uint64_t length, ByteRange& range) {
  header = Text::Trim(header);
  if (header.size() < 6 || !Text::EqualsOrdinalIgnoreCase(header.substr(0, 6), "bytes=")) {
    return RangeOutcome::Whole;
  }
  const std::string_view rangeText = Text::Trim(header.substr(6));
  if (rangeText.find(',') != std::string_view::npos) return RangeOutcome::Whole;
  const auto dash = rangeText.find('-');
  if (dash == std::string_view::npos) return RangeOutcome::Whole;
  const std::string_view first = Text::Trim(rangeText.substr(0, dash));
  const std::string_view last = Text::Trim(rangeText.substr(dash + 1));
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  if (first.empty()) {
    // A suffix: the last b bytes.
    if (!ParseNumber(last, b)) return RangeOutcome::Whole;
    if (b == 0 || length == 0) return RangeOutcome::Unsatisfiable;
    // For 1000 bytes, "bytes=-300" gives 700 to 999. A suffix longer than the body gives all of
    // it, and the test avoids an unsigned wrap below 0.
    range = {b >= length ? 0 : length - b, length - 1};
    return RangeOutcome::Part;
  }
  if (!ParseNumber(first, a)) return RangeOutcome::Whole;
  if (!last.empty()) {
    // An end before the start makes the header invalid, not unsatisfiable, so it is ignored.
    if (!ParseNumber(last, b) || b < a) return RangeOutcome::Whole;
  } else {
    // An open end runs to the last byte. The test for 0 keeps the subtraction from wrapping; an
    // empty body is then refused just below.
    b = length == 0 ? 0 : length - 1;
  }
  if (a >= length) return RangeOutcome::Unsatisfiable;
  // The end is cut to the body: "bytes=900-2000" of 1000 bytes gives 900 to 999, while
  // "bytes=1000-" was already refused above.
  range = {a, b >= length ? length - 1 : b};
  return RangeOutcome::Part;
}

// The content can lie in the text or in a file, so both are dropped.
void ClearBody(Result& result) {
  result.Body.clear();
  result.File.reset();
}

}  // namespace

void ApplyConditionalRequest(const Request& request, Result& result) {
  if (result.Status != 200 || !request.IsGetOrHead()) return;
  if (!result.LastModifiedUnixSeconds && !result.ETag) return;

  const auto ifMatch = request.Header("If-Match");
  const auto ifUnmodifiedSince = request.Header("If-Unmodified-Since");
  // If-Match takes precedence: when it is present, If-Unmodified-Since is not looked at, even if
  // the tag matched.
  if (ifMatch) {
    if (!result.ETag || !TagListMatches(*ifMatch, *result.ETag, true)) {
      result.Status = 412;
      ClearBody(result);
      return;
    }
  } else if (ifUnmodifiedSince && result.LastModifiedUnixSeconds) {
    const auto since = HttpDate::Parse(Text::Trim(*ifUnmodifiedSince));
    if (since && *result.LastModifiedUnixSeconds > *since) {
      result.Status = 412;
      ClearBody(result);
      return;
    }
  }

  const auto ifNoneMatch = request.Header("If-None-Match");
  bool current = false;
  // If-None-Match likewise silences If-Modified-Since. If the answer has no tag, the copy counts
  // as outdated and the body is sent.
  if (ifNoneMatch) {
    current = result.ETag && TagListMatches(*ifNoneMatch, *result.ETag, false);
  } else if (const auto ifModifiedSince = request.Header("If-Modified-Since");
             ifModifiedSince && result.LastModifiedUnixSeconds) {
    const auto since = HttpDate::Parse(Text::Trim(*ifModifiedSince));
    // Equal times count as current, since the client echoes the Last-Modified it was given. An
    // unreadable date never does.
    current = since && *result.LastModifiedUnixSeconds <= *since;
  }
  if (current) {
    result.Status = 304;
    ClearBody(result);
    return;
  }

  if (!result.AcceptRanges) return;
  const auto rangeHeader = request.Header("Range");
  if (!rangeHeader) return;
  if (const auto ifRange = request.Header("If-Range")) {
    const std::string_view value = Text::Trim(*ifRange);
    bool same = false;
    // If-Range holds either a tag or a date, told apart by how it starts. A weak tag never passes,
    // because joining parts needs identical bytes.
    if (!value.empty() && (value.front() == '"' || value.starts_with("W/"))) {
      same = result.ETag && !value.starts_with("W/") && value == *result.ETag;
    } else {
      const auto date = HttpDate::Parse(value);
      same = date && result.LastModifiedUnixSeconds && *date == *result.LastModifiedUnixSeconds;
    }
    // The client's part belongs to another version, so it gets the whole new body with 200.
    if (!same) return;
  }
  // Taken before the body is cut, because Content-Range states the full length.
  const std::uint64_t length = result.ContentLength();
  ByteRange range;
  switch (ReadRange(*rangeHeader, length, range)) {
    case RangeOutcome::Whole:
      return;
    case RangeOutcome::Unsatisfiable:
      result.Status = 416;
      result.Headers.Set("Content-Range", "bytes */" + std::to_string(length));
      ClearBody(result);
      return;
    case RangeOutcome::Part:
      break;
  }
  result.Status = 206;
  result.Headers.Set("Content-Range", "bytes " + std::to_string(range.First) + "-" +
                                          std::to_string(range.Last) + "/" +
                                          std::to_string(length));
  // Both ends are inclusive, hence the 1: bytes 0 to 99 are 100 bytes.
  const std::uint64_t partLength = range.Last - range.First + 1;
  if (result.File) {
    // Added, not assigned, so a file answer that already starts at an offset stays relative to it.
    result.File->Offset += range.First;
    result.File->Length = partLength;
  } else {
    result.Body = result.Body.substr(range.First, partLength);
  }
}

}  // namespace aislewing::api

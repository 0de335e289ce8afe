/*
 * Asks SimBrief for a user's latest plan and returns the expected failures as values. FetchLatest
 * builds the address with UrlFor, sends one blocking request and sorts the outcome in order:
 * transport failure, refused status, then the parse of a success body. StatusOf serves the refused
 * answers, quoting the service's own words in place of a bare code.
 */
#include "flight/SimBriefClient.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <ostream>
#include <utility>

#include "common/JsonReader.hpp"
#include "common/Text.hpp"
#include "flight/SimBriefException.hpp"
#include "flight/SimBriefParser.hpp"

namespace aislewing::flight {

std::ostream& operator<<(std::ostream& os, SimBriefErrorKind kind) {
  switch (kind) {
    case SimBriefErrorKind::Rejected:
      return os << "Rejected";
    case SimBriefErrorKind::NotJson:
      return os << "NotJson";
    case SimBriefErrorKind::Unreachable:
      return os << "Unreachable";
    case SimBriefErrorKind::TimedOut:
      return os << "TimedOut";
  }
  return os << static_cast<int>(kind);
}

std::ostream& operator<<(std::ostream& os, const SimBriefError& value) {
  return os << "SimBriefError { Kind = " << value.Kind << ", Message = " << value.Message << " }";
}

// Trailing slashes are cut because UrlFor appends a path that begins with one.
SimBriefClient::SimBriefClient(HttpClient http, std::string baseUrl)
    : http_(std::move(http)), baseUrl_(std::move(baseUrl)) {
  while (!baseUrl_.empty() && baseUrl_.back() == '/') baseUrl_.pop_back();
}

std::string SimBriefClient::UrlFor(std::string_view identity) const {
  const std::string_view trimmed = Text::Trim(identity);
  // "12345" goes out as userid and "pilot12" as username. all_of holds for an empty range, so a
  // blank identity takes the userid form with an empty value.
  const bool pilotId =
      std::all_of(trimmed.begin(), trimmed.end(), [](char c) { return c >= '0' && c <= '9'; });
  return baseUrl_ + "/api/xml.fetcher.php?json=1&" + (pilotId ? "userid" : "username") + "=" +
         UrlEncodeQueryValue(trimmed);
}

std::optional<std::string> SimBriefClient::StatusOf(std::string_view body) {
  try {
    const JsonValue root = JsonReader::Parse(body, JsonReadMode::Strict);
    if (!root.IsObject()) return std::nullopt;
    const JsonValue* fetch = root.AsObject().Find("fetch");
    if (fetch == nullptr || !fetch->IsObject()) return std::nullopt;
    const JsonValue* status = fetch->AsObject().Find("status");
    if (status == nullptr || !status->IsString()) return std::nullopt;
    return status->AsString();
  } catch (const JsonError&) {
    // A refusal need not carry JSON, so a parse failure here just means there is no status text to
    // quote.
    return std::nullopt;
  }
}

SimBriefResult SimBriefClient::FetchLatest(std::string_view identity, std::stop_token stop) const {
  HttpRequest request = HttpRequest::Get(UrlFor(identity));
  request.MaxResponseBytes = MaxAnswerBytes;
  const HttpResult result = http_.Send(std::move(request), std::move(stop));
  if (!result.Ok()) {
    const HttpError& error = result.Error();
    const bool inTime =
        error.Kind != HttpErrorKind::Timeout && error.Kind != HttpErrorKind::Cancelled;
    return SimBriefError{inTime ? SimBriefErrorKind::Unreachable : SimBriefErrorKind::TimedOut,
                         error.Message};
  }

  const HttpResponse& response = result.Response();
  // The body is read as text whatever the status; bytes that aren't UTF-8 become U+FFFD, as
  // for every text from outside.
  const std::string body = Text::SanitizeUtf8(response.Body);
  // Tested before parsing, so a refusal that carries JSON reports its status text and not a
  // missing origin. Without such text, a status of 500 gives "SimBrief answered 500".
  if (!response.IsSuccess()) {
    return SimBriefError{
        SimBriefErrorKind::Rejected,
        StatusOf(body).value_or(fmt::format("SimBrief answered {}", response.Status))};
  }
  try {
    return SimBriefParser::Parse(body);
  } catch (const SimBriefException& e) {
    // The body was valid JSON but lacks a usable airport, hence Rejected and not NotJson.
    return SimBriefError{SimBriefErrorKind::Rejected, e.what()};
  } catch (const JsonError& e) {
    return SimBriefError{SimBriefErrorKind::NotJson, e.what()};
  }
}

}  // namespace aislewing::flight

/*
 * Asks YouTube's oEmbed endpoint whether a video exists and may be embedded, and turns the reply
 * into a VideoCheck. Check sends the request and sorts out cancellations and transport failures;
 * FromAnswer maps the HTTP status and body without any network access. Doubtful outcomes become
 * "unknown", which still lets the video play.
 */
#include "ife/YouTubeOEmbedCheck.hpp"

#include <utility>

#include "common/Json.hpp"
#include "common/JsonReader.hpp"

namespace aislewing::ife {
namespace {

// Also used for a 200 whose body can't be parsed.
constexpr std::string_view Unreachable = "Couldn't reach YouTube to check the video.";
constexpr std::string_view Gone = "The video doesn't exist any more.";

VideoCheck Unknown(std::string message, DateTimeOffset checkedAt) {
  return {"unknown", std::nullopt, std::move(message), checkedAt};
}

}  // namespace

YouTubeOEmbedCheck::YouTubeOEmbedCheck(const HttpClient& client, const Clock& clock,
                                       std::string baseUrl)
    : client_(client), clock_(clock), baseUrl_(std::move(baseUrl)) {}

std::string YouTubeOEmbedCheck::OEmbedUrl(std::string_view videoId) const {
  // The id is encoded here and again with the whole watch address below, because that address is
  // itself a query value.
  const std::string watch = baseUrl_ + "/watch?v=" + UrlEncodeQueryValue(videoId);
  return baseUrl_ + "/oembed?format=json&url=" + UrlEncodeQueryValue(watch);
}

std::optional<VideoCheck> YouTubeOEmbedCheck::Check(std::string_view provider,
                                                    std::string_view videoId,
                                                    std::stop_token stop) {
  // Taken before the request, so a slow answer doesn't make the check look newer than it is.
  const auto checkedAt = clock_.UtcNow().ToUniversalTime();
  if (provider != "youtube") {
    return Unknown("No check for " + std::string(provider) + " videos.", checkedAt);
  }
  auto request = HttpRequest::Get(OEmbedUrl(videoId));
  request.MaxResponseBytes = MaxAnswerBytes;
  const auto result = client_.Send(std::move(request), stop);
  if (!result.Ok()) {
    // Only a cancellation gives no result; the caller then stores nothing, whereas other failures
    // are stored as "unknown".
    if (result.Error().Kind == HttpErrorKind::Cancelled) return std::nullopt;
    return Unknown(std::string(Unreachable), checkedAt);
  }
  return FromAnswer(result.Response().Status, result.Response().Body, checkedAt);
}

VideoCheck YouTubeOEmbedCheck::FromAnswer(int status, std::string_view body,
                                          DateTimeOffset checkedAt) {
  switch (status) {
    case 200: {
      std::optional<std::string> title;
      try {
        const auto answer = JsonReader::Parse(body);
        if (answer.IsObject()) {
          const auto* member = answer.AsObject().Find("title");
          // The title is optional: valid JSON without a text title still gives "ok".
          if (member != nullptr && member->IsString()) title = member->AsString();
        }
      } catch (const JsonError&) {
        return Unknown(std::string(Unreachable), checkedAt);
      }
      return {"ok", std::move(title), std::nullopt, checkedAt};
    }
    case 400:
    case 404:
      return {"unavailable", std::nullopt, std::string(Gone), checkedAt};
    case 401:
      return {"not-embeddable", std::nullopt,
              "The video's owner doesn't allow it to be embedded.", checkedAt};
    case 403:
      return {"unavailable", std::nullopt, "The video is private.", checkedAt};
    // Statuses such as 429 or 500 say nothing about the video itself, so they don't rule it out.
    default:
      return Unknown("YouTube answered " + std::to_string(status) + ".", checkedAt);
  }
}

}  // namespace aislewing::ife

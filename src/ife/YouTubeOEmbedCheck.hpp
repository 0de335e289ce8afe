#pragma once

#include <cstddef>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/Clock.hpp"
#include "common/HttpClient.hpp"
#include "ife/IVideoCheck.hpp"

namespace aislewing::ife {

/// Asks the video site's public oEmbed endpoint about one video: an answer means the video exists
/// and may be embedded; 401 means its owner closed embedding; 400, 403 and 404 that it is gone or
/// private.
///
/// Threading: Check may be called from any thread at once; the check holds no state.
class YouTubeOEmbedCheck final : public IVideoCheck {
 public:
  static constexpr std::string_view DefaultBaseUrl = "https://www.youtube.com";
  /// Larger answers are not read: an oEmbed answer is a few hundred bytes.
  static constexpr std::size_t MaxAnswerBytes = 1024 * 1024;

  /// `client` must outlive the check. `baseUrl` serves both the watch pages and "/oembed".
  YouTubeOEmbedCheck(const HttpClient& client, const Clock& clock,
                     std::string baseUrl = std::string(DefaultBaseUrl));

  std::optional<VideoCheck> Check(std::string_view provider, std::string_view videoId,
                                  std::stop_token stop) override;

  /// The oEmbed address asked about `videoId`.
  std::string OEmbedUrl(std::string_view videoId) const;
  /// The check an answer gives; "unknown" for a body of a 200 that is not JSON.
  static VideoCheck FromAnswer(int status, std::string_view body, DateTimeOffset checkedAt);

 private:
  const HttpClient& client_;
  const Clock& clock_;
  const std::string baseUrl_;
};

}  // namespace aislewing::ife

#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/HttpClient.hpp"
#include "common/Json.hpp"
#include "pois/IPhotoSource.hpp"
#include "pois/PacedHttp.hpp"
#include "pois/WikimediaHttp.hpp"

namespace aislewing::pois {

/// The media repository as the bridge's photo source: image information of named files and
/// file searches through its API (the Commons lane), file downloads from its file host only
/// (the Files lane). Every answered file page becomes a PhotoCandidate.
///
/// Threading: no mutable state; the lanes order the requests, so any thread may call it.
class CommonsPhotoSource final : public IPhotoSource {
 public:
  static constexpr std::string_view ApiUrl = "https://commons.wikimedia.org/w/api.php";
  /// The only host files are downloaded from.
  static constexpr std::string_view FileHostOrigin = "https://upload.wikimedia.org";
  static constexpr std::size_t MaxAnswerBytes = 20 * 1024 * 1024;
  static constexpr std::size_t MaxDownloadBytes = 25 * 1024 * 1024;
  static constexpr std::size_t TitlesPerRequest = 50;
  /// Fewer depicting files than this are topped up from the media category.
  static constexpr std::size_t FewResults = 5;
  static constexpr std::int32_t CategoryRelevance = 20;
  static constexpr std::size_t MaxAuthorUnits = 120;
  static constexpr std::size_t CutAuthorUnits = 117;

  static constexpr std::string_view QualityCategory = "Category:Quality images";
  static constexpr std::string_view FeaturedCategory =
      "Category:Featured pictures on Wikimedia Commons";
  static constexpr std::string_view ValuedCategory =
      "Category:Valued images sorted by promotion date";

  explicit CommonsPhotoSource(WikimediaHttp& http);

  std::map<std::string, PhotoCandidate> InfoAsync(const std::vector<std::string>& names,
                                                  std::stop_token stop) override;
  std::vector<PhotoCandidate> SearchAsync(const std::string& itemId,
                                          const std::optional<std::string>& category,
                                          std::stop_token stop) override;
  /// Fails without a request ("Not a Commons file: " and the address, kind InvalidRequest) for
  /// an address that is not https on the file host.
  std::string DownloadAsync(const std::string& address, std::stop_token stop) override;

  /// One API request with these form fields, its pages read.
  std::vector<PhotoCandidate> PagesAsync(const HttpFormFields& fields, std::stop_token stop);
  /// The form fields of an image-information request with `extra` set over them.
  static HttpFormFields Query(const HttpFormFields& extra);
  /// The candidates of an API answer; throws PoiSourceError when it is not JSON.
  static std::vector<PhotoCandidate> ReadPages(std::string_view body);
  static std::optional<PhotoCandidate> ParsePage(const JsonValue& page);
  /// extmetadata.<name>.value of an image information element, as text.
  static std::optional<std::string> Metadata(std::string_view name, const JsonValue& info);
  /// An author field made one short line: tags and references gone, white space tidied, at most
  /// 120 UTF-16 units (else 117 and "…"); none when nothing is left.
  static std::optional<std::string> CleanText(const std::optional<std::string>& text);
  /// Every "<...>" replaced by a space, in one pass.
  static std::string ReplaceTags(std::string_view text);
  static std::string WithoutQuery(std::string_view address);

 private:
  PacedHttp& api_;
  PacedHttp& files_;
};

}  // namespace aislewing::pois

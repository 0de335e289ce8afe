#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/Clock.hpp"
#include "common/HttpClient.hpp"
#include "common/Log.hpp"
#include "pois/HostWatch.hpp"
#include "pois/PacedHttp.hpp"
#include "pois/RateBudget.hpp"

namespace aislewing::pois {

/// The holder of the media-wiki services' HTTP client, their shared 0.35 s budget and their four
/// lanes: Commons (media repository API), Wikipedia (encyclopedia API), Guide (travel wiki and
/// knowledge-base APIs), each 0.35 s apart with the slow rule (over 1 s: next waits 5 s) and on
/// the budget; and Files (media file downloads), 1 s apart, alone, asking for "image/jpeg".
/// Each lane follows redirects only to https addresses of its own service's hosts. The lanes report
/// to one host watch, which the knowledge base's lanes share (WikimediaPoiSource), so that an
/// answer on any of them wakes every service waiting for that host.
///
/// Threading: created once at start-up; the lanes may be used from any thread.
class WikimediaHttp {
 public:
  /// The configuration key of the operator's contact, sent in the User-Agent.
  static constexpr std::string_view ContactKey = "Wikimedia:Contact";
  static constexpr std::chrono::seconds Timeout{30};
  /// What the file lane asks for.
  static constexpr std::string_view FileAccept = "image/jpeg";

  /// Throws std::invalid_argument naming ContactKey when the contact does not fit in a
  /// User-Agent header.
  WikimediaHttp(std::shared_ptr<IHttpTransport> transport, Clock& clock,
                const std::optional<std::string>& contact,
                Logger logger = Logger("Aislewing.Pois.PacedHttp"));
  WikimediaHttp(const WikimediaHttp&) = delete;
  WikimediaHttp& operator=(const WikimediaHttp&) = delete;

  /// "Aislewing/" and the version; with a non-empty contact followed by " (", the contact,
  /// "; bot) " and the HTTP library's product token. Throws std::invalid_argument naming
  /// ContactKey when the text breaks the header's syntax (an unbalanced bracket, a control
  /// character).
  static std::string UserAgent(const std::optional<std::string>& contact);
  /// True when `text` is a valid User-Agent value: products and comments separated by white
  /// space, comments with balanced brackets and no control characters.
  static bool IsUserAgentValue(std::string_view text);

  PacedHttp& Commons() { return *commons_; }
  PacedHttp& Wikipedia() { return *wikipedia_; }
  PacedHttp& Guide() { return *guide_; }
  PacedHttp& Files() { return *files_; }
  const std::shared_ptr<const HttpClient>& Client() const { return client_; }
  RateBudget& Budget() { return *budget_; }
  /// The host watch of these lanes, for other lanes of the same services.
  const std::shared_ptr<HostWatch>& Watch() const { return watch_; }

 private:
  std::shared_ptr<const HttpClient> client_;
  std::shared_ptr<RateBudget> budget_;
  std::shared_ptr<HostWatch> watch_ = std::make_shared<HostWatch>();
  std::unique_ptr<PacedHttp> commons_;
  std::unique_ptr<PacedHttp> wikipedia_;
  std::unique_ptr<PacedHttp> guide_;
  std::unique_ptr<PacedHttp> files_;
};

}  // namespace aislewing::pois

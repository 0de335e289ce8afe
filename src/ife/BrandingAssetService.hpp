#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/Clock.hpp"
#include "common/DateTimeOffset.hpp"
#include "common/Event.hpp"
#include "common/Json.hpp"
#include "common/Log.hpp"
#include "common/OrderedMap.hpp"
#include "ife/BrandingAssetsBody.hpp"
#include "ife/BrandingFileRecord.hpp"
#include "ife/BrandingIndexEntry.hpp"
#include "pois/IPhotoSource.hpp"
#include "pois/PhotoCandidate.hpp"

namespace aislewing::ife {

class ResolutionService;

/// The airline's logos: the media-repository files that the resolved branding names per logo
/// slot are checked against the licence and host rules, downloaded once (a 500-pixel thumbnail
/// when wider, SVG drawn as PNG), kept in the cache folder under hashed names and described in
/// its "index.json". Seats get the cached logos in the state body and load them from the logo
/// route; the credits page lists them.
///
/// Threading: every public member may be called from any thread. `mutex_` guards the index, the
/// slots, the branding id, the running fetch's stop source, the pending run, Version and
/// Loading; it is held for memory work and quick file-existence checks only, never across a
/// request, a file write, a wait or a log line. Fetch runs execute one at a time on the service's
/// own worker thread; a newer branding cancels the running one. `saveMutex_` spans an index save
/// from snapshot to rename, so saves take turns and each writes the newest index.
class BrandingAssetService {
 public:
  /// Logo slot to file name, in slot order.
  using SlotMap = OrderedMap<std::string, std::string>;
  /// File name to what the cache knows of it.
  using Index = OrderedMap<std::string, BrandingIndexEntry>;

  /// The answer of LogoFile.
  struct LogoFileAnswer {
    bool Found = false;
    std::optional<std::filesystem::path> Path;
    std::optional<std::string> ContentType;
  };

  static constexpr std::array<std::string_view, 4> Slots{"full", "symbol", "mono", "programme"};
  static constexpr std::chrono::hours RecheckAfter{24 * 30};
  static constexpr std::array<std::chrono::seconds, 3> RetryDelays{
      std::chrono::seconds(30), std::chrono::seconds(120), std::chrono::seconds(600)};
  /// Width of the thumbnails the repository renders for wide and SVG logos.
  static constexpr std::int32_t ThumbWidth = 500;
  /// The media repository's upload host; file addresses must begin with it.
  static constexpr std::string_view DefaultUploadBase = "https://upload.wikimedia.org/";
  static constexpr std::string_view IndexFileName = "index.json";
  /// Larger index files are unreadable.
  static constexpr std::size_t MaxIndexBytes = 16 * 1024 * 1024;
  static constexpr std::string_view RefusedFetch = "couldn't be fetched from Wikimedia Commons";

  /// `photos` must outlive the service. Loads the index from `cacheFolder` at once and starts the
  /// worker. `uploadBase` ends in "/".
  BrandingAssetService(pois::IPhotoSource& photos, std::filesystem::path cacheFolder, Clock& clock,
                       std::int32_t startVersion,
                       Logger logger = Logger("Aislewing.Bridge.Branding.BrandingAssetService"),
                       std::string uploadBase = std::string(DefaultUploadBase));
  /// Stops.
  ~BrandingAssetService();
  BrandingAssetService(const BrandingAssetService&) = delete;
  BrandingAssetService& operator=(const BrandingAssetService&) = delete;

  /// Follows the resolution's branding: now, and at every change. `resolution` must outlive the
  /// service or its Stop.
  void Start(ResolutionService& resolution);
  /// Unsubscribes, cancels the running fetch and joins the worker. Further updates do nothing.
  void Stop();

  /// Takes a branding (id and resolved values); a new one cancels the running fetch and, when a
  /// file of its slots is due, queues a fetch run on the worker.
  void Update(const std::optional<std::string>& brandingId, const JsonObject* values);
  BrandingAssetsBody Body() const;
  /// The cached image of the current branding's slot (exact name), with its stored type.
  LogoFileAnswer LogoFile(std::string_view slot) const;
  /// The cached logos of the current branding with their records, in slot order.
  std::vector<std::pair<std::string, BrandingFileRecord>> Credits() const;
  /// Where the image of `file` lies in the cache folder.
  std::filesystem::path CachePath(std::string_view file) const;
  /// Waits until no fetch run is queued or running (start-up checks and tests).
  void WaitIdle();

  /// The slots that branding values name: under "logos", each known slot's object whose
  /// "commonsFile" text is "File:" (exactly) and more, the rest with "_" as spaces.
  static SlotMap ReadLogos(const JsonObject* values);
  /// The address to download: a `max`-pixel thumbnail of a wider or SVG file of the repository,
  /// else `url` itself.
  static std::string ThumbUrl(std::string_view url, std::int32_t width, std::int32_t max,
                              std::string_view uploadBase = DefaultUploadBase);
  /// The raster type that the first bytes show; none for anything else.
  static std::optional<std::string_view> SniffContentType(std::string_view bytes);
  /// Whether a stored content type is one of the four the cache serves.
  static bool IsRasterType(std::string_view contentType);
  /// The stored size of a candidate's image (thumbnail width for wide and SVG files).
  static std::pair<std::int32_t, std::int32_t> StoredSize(const pois::PhotoCandidate& candidate);
  /// An index file's text read as the index; records of a foreign content type are left out
  /// with their entry, so their files are fetched again. Throws JsonError.
  static Index ParseIndex(std::string_view text);

 private:
  struct Run {
    SlotMap Slots;
    std::stop_token Token;
  };

  Index LoadIndex() const;
  void RemoveStaleTemporaries() const;
  void SaveIndex();
  bool NeedsFetchLocked(const std::string& file, const DateTimeOffset& now) const;
  const BrandingFileRecord* CachedRecordLocked(const std::string& file) const;
  bool ImageExists(const std::string& file) const;
  void SetLoading(const std::stop_token& token, bool value);
  void RunWorker(std::stop_token stop);
  void Fetch(const SlotMap& slots, const std::stop_token& token);
  void FetchAttempt(const SlotMap& slots, const std::stop_token& token);
  void FetchOne(const std::string& file, const pois::PhotoCandidate* candidate,
                const std::stop_token& token);
  void OnResolutionChanged() noexcept;

  pois::IPhotoSource& photos_;
  const std::filesystem::path folder_;
  Clock& clock_;
  Logger log_;
  const std::string uploadBase_;

  mutable std::mutex mutex_;
  std::condition_variable_any workChanged_;
  Index index_;
  SlotMap slots_;
  std::optional<std::string> brandingId_;
  std::stop_source fetch_;
  std::optional<Run> pending_;
  bool running_ = false;
  bool stopped_ = false;
  std::int32_t version_;
  bool loading_ = false;

  std::mutex saveMutex_;

  ResolutionService* resolution_ = nullptr;
  Event<>::Token resolutionToken_ = 0;
  std::jthread worker_;
};

}  // namespace aislewing::ife

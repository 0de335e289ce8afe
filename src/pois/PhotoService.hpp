#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/Cancellation.hpp"
#include "common/Clock.hpp"
#include "common/Event.hpp"
#include "common/Log.hpp"
#include "common/OrderedMap.hpp"
#include "pois/IPhotoQueue.hpp"
#include "pois/IPhotoSource.hpp"
#include "pois/PhotoCandidate.hpp"
#include "pois/PhotoCredit.hpp"
#include "pois/PhotoIndexEntry.hpp"
#include "pois/PhotoRecord.hpp"
#include "pois/PlacePhotoSet.hpp"
#include "pois/Poi.hpp"
#include "pois/RouteGate.hpp"

namespace aislewing::pois {

/// Gives places their photos: two background loops ("lookups" and "downloads") find one photo
/// for each POI coming up along the route (asked ones first) and download it into the photo
/// cache; seats wait a little for an asked POI's photo or credit; the destination and guide
/// services ask for place photos, chosen photos and downloads. The cache is one folder of photo
/// files named after their media file and size, and an index file "index.json" remembering the
/// choice per POI and place. The choice rules are pure functions, FreeLicence shared with the
/// branding logos.
///
/// Threading: mutex_ guards the index, the dirty flag, the known files, the name hashes, the
/// failure counts, the asks, the waiters and the batch alternation flag; it is held only for
/// memory work and quick stat/utimensat calls, never across a request, a download, a file
/// write, a wait or a log line. The queue's Find and Next and the gate's IsOpen are called with
/// it held (lock order: photo service first). saveMutex_ spans an index save from snapshot to
/// rename, so an older index never replaces a newer one. Waiters are completed after mutex_ is
/// released. The loops run on two threads of their own from Start to Dispose; every other member
/// may be called from any thread. Fetched is atomic and read without the lock.
class PhotoService {
 public:
  /// The photo index: key (POI id, or place id + "@" + n) to entry, ordinal keys.
  using Index = OrderedMap<std::string, PhotoIndexEntry>;
  /// Called with the photos ready so far.
  using Progress = std::function<void(const std::vector<PhotoRecord>&)>;

  /// The bytes downloaded are not a JPEG.
  class NotJpegError : public std::runtime_error {
   public:
    NotJpegError() : std::runtime_error("not a JPEG") {}
  };

  /// A seat's ask for a POI's photo, registered now and waited for until its deadline.
  struct Ask {
    std::string Id;
    /// False for an id the queue does not know: nothing was asked.
    bool Known = false;
    /// Completed when the POI is settled; none when it already was.
    std::optional<std::stop_source> Waiter;
    Clock::Duration Deadline{};
  };

  static constexpr std::string_view IndexFileName = "index.json";
  static constexpr std::uint64_t CacheLimitBytes = 1'073'741'824;
  static constexpr std::uint64_t TrimTargetBytes = 858'993'459;
  /// Larger index files are unreadable.
  static constexpr std::size_t MaxIndexBytes = 64 * 1024 * 1024;
  static constexpr std::chrono::seconds AskLifetime{60};
  static constexpr std::chrono::seconds IdleWait{30};
  /// How long a seat's photo or credit request waits for an unsettled POI.
  static constexpr std::chrono::seconds SeatWait{3};
  static constexpr std::array<std::chrono::seconds, 3> Pauses{
      std::chrono::seconds(30), std::chrono::seconds(120), std::chrono::seconds(300)};
  static constexpr std::int32_t DeadDownloadLimit = 3;
  static constexpr std::size_t LookupBatchSize = 10;
  static constexpr std::int32_t DownloadsPerSave = 50;
  static constexpr std::int32_t PlacePhotoCount = 5;
  /// An entry without a photo is looked up again after this many days.
  static constexpr std::int64_t RecheckDays = 30;

  /// The media file host.
  static constexpr std::string_view FileHost = "upload.wikimedia.org";
  static constexpr std::string_view FileHostPrefix = "https://upload.wikimedia.org/";
  static constexpr std::string_view RenditionPrefix =
      "https://upload.wikimedia.org/wikipedia/commons/";
  static constexpr std::string_view AcceptedMime = "image/jpeg";
  static constexpr std::int32_t MinWidth = 800;
  static constexpr std::int32_t MinHeight = 450;
  /// Width of POI and guide photo renditions, and of place photo renditions.
  static constexpr std::int32_t PoiWidth = 500;
  static constexpr std::int32_t PlaceWidth = 960;

  // Choice and licence rules.
  /// Whether the licence allows commercial use and changed copies, and no personality right
  /// restricts the photo.
  static bool FreeLicence(const PhotoCandidate& candidate);
  /// A free JPEG of at least 800 x 450 on the media file host.
  static bool Usable(const PhotoCandidate& candidate);
  /// Width at least 1.15 times height.
  static bool IsLandscape(const PhotoCandidate& candidate);
  static double Score(const PhotoCandidate& candidate, bool own);
  /// The best usable candidate, the place's own ones first among equals; `search` may be null.
  static std::optional<PhotoCandidate> Best(const std::vector<PhotoCandidate>& own,
                                            const std::vector<PhotoCandidate>* search);
  /// Up to `n` usable landscape candidates of distinct files, best first; else the single best.
  static std::vector<PhotoCandidate> PickSeveral(const std::vector<PhotoCandidate>& own,
                                                 const std::vector<PhotoCandidate>* search,
                                                 std::int32_t n);
  /// The record of `candidate` downloaded as a rendition `width` pixels wide.
  static PhotoRecord ToRecord(const PhotoCandidate& candidate, std::int32_t width);
  /// The address of a `width` pixels wide rendition of the full-size file at `address`; the
  /// address itself when the file is not wider or lies outside the rendition prefix.
  static std::string ThumbUrl(std::string_view address, std::int32_t fullWidth, std::int32_t width);

  // Names of the cache.
  /// The first 24 lower-case hex digits of the SHA-256 of the file name's UTF-8.
  static std::string NameKey(std::string_view file);
  /// The size part of a cache file name: the rendition width of `largeUrl`, "l" for 500, or "o"
  /// for a full-size address.
  static std::string SizeText(std::string_view largeUrl);
  /// Whether `name` has the form of a photo file of the cache (24 lower-case hex digits, "-", a
  /// size, ".jpg"), so housekeeping never touches other files of a shared folder.
  static bool IsPhotoFileName(std::string_view name);
  /// The place id, "@" and n (-1: the marker of the place's list).
  static std::string PlaceKey(std::string_view placeId, std::int32_t n);
  /// Reads the index file's text; "null" is an empty index. Throws JsonError.
  static Index ParseIndex(std::string_view text);
  /// Whether a download failure means the file is dead (gone, refused for good, not a JPEG)
  /// rather than worth trying again.
  static bool IsDeadDownload(const std::exception& error);

  /// Creates the cache folder and loads the index; subscribes to the queue's and the gate's
  /// events. `gate` may be null. Throws std::filesystem::filesystem_error when the folder cannot
  /// be created.
  PhotoService(IPhotoQueue& queue, IPhotoSource& source, const std::filesystem::path& cacheFolder,
               Clock& clock, RouteGate* gate,
               Logger logger = Logger("Aislewing.Pois.PhotoService"));
  /// Disposes.
  ~PhotoService();
  PhotoService(const PhotoService&) = delete;
  PhotoService& operator=(const PhotoService&) = delete;

  /// Housekeeping of the cache, then the two loops (once).
  void Start();
  /// Stops the loops, unsubscribes and saves the index. Idempotent.
  void Dispose();

  /// The POI's cached photo file, waiting up to `wait` for it to be settled; none for a POI the
  /// queue does not know (at once), when the wait runs out or `stop` is stopped.
  std::optional<std::filesystem::path> FileAsync(std::string_view id, Clock::Duration wait,
                                                 std::stop_token stop);
  /// The credit of the POI's chosen photo once its file is in the cache (a photo that cannot be
  /// served is credited to nobody), waiting like FileAsync.
  std::optional<PhotoCredit> CreditAsync(std::string_view id, Clock::Duration wait,
                                         std::stop_token stop);
  /// The first step of FileAsync and CreditAsync: registers the ask and wakes the loops.
  Ask AskFor(std::string_view id, Clock::Duration wait);
  /// The second step: waits until the ask's POI is settled, its deadline or `stop`.
  void Await(const Ask& ask, std::stop_token stop);
  /// The answers after an ask was awaited.
  std::optional<std::filesystem::path> FileOf(const Ask& ask);
  std::optional<PhotoCredit> CreditOf(const Ask& ask);

  /// Up to five photos of a place (chosen once and kept in the index), downloaded; `progress` is
  /// told after each ready photo. Failures other than dead and HTTP ones reach the caller.
  PlacePhotoSet PlacePhotosAsync(const Poi& place, std::stop_token stop,
                                 const Progress& progress = {});
  /// One 500 px record per group of file names (the first usable one), or none; nothing stored.
  std::vector<std::optional<PhotoRecord>> ChooseAsync(
      const std::vector<std::vector<std::string>>& groups, std::stop_token stop);
  /// Downloads one photo; false when it is dead. Other failures reach the caller.
  bool FetchAsync(const PhotoRecord& photo, std::stop_token stop);
  bool IsCached(const PhotoRecord& photo);
  /// The photo's cached file, marked as used now; none when it is not cached.
  std::optional<std::filesystem::path> CachedFile(const PhotoRecord& photo);
  /// Forgets a known file that could not be opened, so it is downloaded again.
  void Forget(const std::filesystem::path& path);
  /// POI photos downloaded since start.
  std::int32_t Fetched() const { return fetched_.load(); }

  // The cache.
  /// Makes sure the photo's file is in the cache. Throws NotJpegError, PoiSourceError and
  /// std::system_error (input/output).
  void DownloadFileAsync(const PhotoRecord& photo, std::stop_token stop);
  /// Writes the index when it changed since the last successful save.
  void SaveIndex();
  /// Deletes the files of the older list-size scheme.
  void RemoveListSize();
  /// Deletes the least recently used photo files while the cache is above its limit.
  void Trim();
  /// The place's stored photos, or none when it must be looked up.
  std::optional<std::vector<PhotoRecord>> CachedPlacePhotos(std::string_view placeId);
  const std::filesystem::path& CacheFolder() const { return folder_; }
  /// A copy of the index.
  Index IndexCopy() const;

 private:
  // All of these with mutex_ held.
  std::filesystem::path PathFor(const PhotoRecord& photo);
  bool HasFile(const std::filesystem::path& path);
  /// Sets the last access time to now; false (and the file forgotten) when it is gone.
  bool Touch(const std::filesystem::path& path);
  bool Settled(const std::string& id);
  bool LookupDue(const std::string& id) const;
  bool Fresh(const DateTimeOffset& checked) const;
  std::vector<Poi> Pending(std::size_t& asked, std::vector<std::stop_source>& release);
  /// Removes the ask and takes its waiter into `release`.
  void Release(const std::string& id, std::vector<std::stop_source>& release);
  std::optional<std::vector<PhotoRecord>> PlacePhotosLocked(std::string_view placeId) const;
  void StorePlace(std::string_view placeId, const std::vector<PhotoRecord>& records);

  static void Complete(std::vector<std::stop_source>& release);
  void Wake();
  void Loop(std::string_view what, bool (PhotoService::*step)(std::stop_token), WakeSignal& wake,
            std::stop_token stop);
  bool LookupStep(std::stop_token stop);
  void Lookup(const std::vector<Poi>& batch, std::stop_token stop);
  bool DownloadStep(std::stop_token stop);
  void Download(const Poi& poi, std::stop_token stop);
  Index LoadIndex();
  void RemoveStaleTemporaries();

  IPhotoQueue& queue_;
  IPhotoSource& source_;
  std::filesystem::path folder_;
  Clock& clock_;
  RouteGate* gate_;
  Logger log_;

  mutable std::mutex mutex_;
  Index index_;
  bool dirty_ = false;
  std::set<std::string> known_;
  std::map<std::string, std::string, std::less<>> nameHashes_;
  std::map<std::string, std::int32_t, std::less<>> failures_;
  /// POI id to the monotonic time of its latest ask.
  std::map<std::string, Clock::Duration, std::less<>> asks_;
  std::map<std::string, std::stop_source, std::less<>> waiters_;
  bool lastBatchWasAsked_ = false;
  bool started_ = false;
  bool disposed_ = false;

  std::mutex saveMutex_;
  std::int32_t downloadsSinceSave_ = 0;  ///< download loop only
  std::atomic<std::int32_t> fetched_{0};
  WakeSignal lookupWake_;
  WakeSignal downloadWake_;
  Event<>::Token queueToken_ = 0;
  std::optional<Event<>::Token> gateToken_;
  std::jthread lookups_;  ///< last: started after every member it uses
  std::jthread downloads_;
};

}  // namespace aislewing::pois

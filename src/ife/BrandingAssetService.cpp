/*
 * Turns the resolved branding into logo images cached on disk. A resolution change reaches Update,
 * which swaps the slots, cancels the older fetch and queues a run; the worker takes that run
 * through Fetch (retries), FetchAttempt (which files are due) and FetchOne (checks, download,
 * store). Results reach the readers through index_: Body, LogoFile and Credits look up a slot's
 * file there and skip it unless its image is on disk too. Cancelling goes by stop token: a
 * superseded run may still store a file, but no longer changes loading_ or version_.
 */
#include "ife/BrandingAssetService.hpp"

#include <algorithm>
#include <limits>
#include <set>
#include <stdexcept>
#include <system_error>

#include "common/AtomicFile.hpp"
#include "common/HttpClient.hpp"
#include "common/JsonBind.hpp"
#include "common/JsonReader.hpp"
#include "common/OutsideFile.hpp"
#include "common/Sha256.hpp"
#include "common/Text.hpp"
#include "ife/ResolutionService.hpp"
#include "pois/HostWatch.hpp"
#include "pois/PhotoService.hpp"
#include "pois/PoiSourceError.hpp"

namespace aislewing::ife {
namespace fs = std::filesystem;
namespace {

// Hex digits of the name's SHA-256 that CachePath keeps. With another number here, images already
// cached would no longer be found and would be fetched again.
constexpr std::size_t KeyDigits = 24;
constexpr std::string_view ImageEnding = ".img";
constexpr std::string_view FilePrefix = "File:";
constexpr std::string_view FileBasePath = "wikipedia/commons/";
/// A file that failed with bad data or a 404 is dated back so that it is due again in a day.
constexpr std::int64_t RetryFailedAfterTicks =
    -std::chrono::duration_cast<std::chrono::seconds>(BrandingAssetService::RecheckAfter -
                                                      std::chrono::hours(24))
         .count() *
    DateTimeOffset::TicksPerSecond;

/// A download that is not one of the four raster types.
class NotAnImageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Counts in unsigned arithmetic because signed overflow is undefined: after 2147483647 comes
// -2147483648. Readers can therefore compare versions for equality, not for order.
std::int32_t NextVersion(std::int32_t version) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(version) + 1U);
}

bool EndsWithSvg(std::string_view url) {
  return url.size() >= 4 && Text::EqualsOrdinalIgnoreCase(url.substr(url.size() - 4), ".svg");
}

// Matches the names CachePath builds, 24 lowercase hex digits and ".img", 28 characters in all.
// The clean-up of temporaries uses it to leave foreign files in the folder alone.
bool IsImageName(std::string_view name) {
  if (name.size() != KeyDigits + ImageEnding.size() || !name.ends_with(ImageEnding)) return false;
  return std::all_of(name.begin(), name.begin() + KeyDigits,
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

/// `height` x `to` / `from`, rounded to the nearest integer with halves to even.
std::int64_t ScaleHalfEven(std::int64_t height, std::int64_t to, std::int64_t from) {
  // Rounding works on the magnitude, so negative heights mirror positive ones. Height 333 from
  // width 1000 to 500 is 166.5 and gives 166; height 335 is 167.5 and gives 168.
  const bool negative = height < 0;
  const std::int64_t numerator = (negative ? -height : height) * to;
  std::int64_t quotient = numerator / from;
  const std::int64_t twice = 2 * (numerator % from);
  if (twice > from || (twice == from && quotient % 2 != 0)) ++quotient;
  return negative ? -quotient : quotient;
}

/// Takes out the members of an object whose names are not exactly one of `T`'s: the index file's
/// names are case-sensitive, while the binding matches names ignoring case.
template <typename T>
void KeepExactMembers(JsonValue& json) {
  // Anything but an object passes through unchanged; what to make of it is left to the caller and
  // the binding.
  if (!json.IsObject()) return;
  const auto& names = ::aislewing::detail::JsonRecordInfo<T>::Names();
  JsonObject kept;
  for (auto& member : json.AsObject()) {
    if (std::find(names.begin(), names.end(), member.Name) != names.end()) {
      kept.Add(member.Name, std::move(member.Value));
    }
  }
  json = JsonValue(std::move(kept));
}

// Tells a file that is gone, which is marked and passed over, from other source errors, which end
// the attempt and lead to a retry.
bool Is404(const pois::PoiSourceError& error) {
  return error.Error().Kind == pois::PacedErrorKind::Answered && error.Error().Status == 404;
}

}  // namespace

BrandingAssetService::BrandingAssetService(pois::IPhotoSource& photos,
                                           std::filesystem::path cacheFolder, Clock& clock,
                                           std::int32_t startVersion, Logger logger,
                                           std::string uploadBase)
    : photos_(photos),
      folder_(std::move(cacheFolder)),
      clock_(clock),
      log_(std::move(logger)),
      uploadBase_(std::move(uploadBase)),
      version_(startVersion) {
  // The index is loaded and old temporaries are removed before the worker starts, so the clean-up
  // can't meet a temporary file that this service's own worker is writing.
  index_ = LoadIndex();
  RemoveStaleTemporaries();
  worker_ = std::jthread([this](std::stop_token stop) { RunWorker(std::move(stop)); });
}

BrandingAssetService::~BrandingAssetService() {
  Stop();
}

// A second call, or one after Stop, does nothing, so there is at most one subscription.
void BrandingAssetService::Start(ResolutionService& resolution) {
  {
    std::lock_guard lock(mutex_);
    if (stopped_ || resolution_ != nullptr) return;
    resolution_ = &resolution;
  }
  // Subscribes before taking the current branding, so a change between the two steps isn't missed.
  // A branding that arrives twice is harmless, as Update ignores an unchanged one.
  resolutionToken_ = resolution.Changed().Subscribe([this] { OnResolutionChanged(); });
  OnResolutionChanged();
}

void BrandingAssetService::Stop() {
  ResolutionService* resolution = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
    resolution = resolution_;
    // Ends the running fetch's requests and retry waits, without which the join below could last
    // as long as a retry delay.
    fetch_.request_stop();
    pending_.reset();
  }
  // From here on mutex_ must be free: a handler under way takes it in Update, and the worker needs
  // it to leave its loop, so joining under the lock would deadlock.
  if (resolution != nullptr) resolution->Changed().Unsubscribe(resolutionToken_);
  worker_.request_stop();
  if (worker_.joinable()) worker_.join();
}

// Runs on the thread that raises the change. Being noexcept, it has to catch failures here and log
// them, or they would end the process.
void BrandingAssetService::OnResolutionChanged() noexcept {
  try {
    const auto current = resolution_->Current();
    if (current) {
      Update(current->Branding.Id, &current->Branding.Values);
    } else {
      // Without a resolution the branding is cleared: no id, no slots, and any running fetch is
      // cancelled.
      Update(std::nullopt, nullptr);
    }
  } catch (const std::exception& error) {
    log_.Warn(error, "The branding couldn't be taken over");
  }
}

// Walks the known slots rather than the JSON members, so the result is in slot order whatever the
// order in the branding. "File:My_logo.svg" becomes "My logo.svg"; a bare "File:" names nothing
// and is left out.
BrandingAssetService::SlotMap BrandingAssetService::ReadLogos(const JsonObject* values) {
  SlotMap slots;
  if (values == nullptr) return slots;
  const JsonValue* logos = values->Find("logos");
  if (logos == nullptr || !logos->IsObject()) return slots;
  for (const std::string_view slot : Slots) {
    const JsonValue* member = logos->AsObject().Find(slot);
    if (member == nullptr || !member->IsObject()) continue;
    const JsonValue* file = member->AsObject().Find("commonsFile");
    // Only a text names a file; any other value leaves the slot out.
    if (file == nullptr || !file->IsString()) continue;
    const std::string& text = file->AsString();
    if (text.size() <= FilePrefix.size() || !text.starts_with(FilePrefix)) continue;
    std::string name = text.substr(FilePrefix.size());
    // The name with spaces is the one form used for the index key, the cache path and the info
    // request, so both spellings of a file share one entry.
    std::replace(name.begin(), name.end(), '_', ' ');
    slots.InsertOrAssign(std::string(slot), std::move(name));
  }
  return slots;
}

void BrandingAssetService::Update(const std::optional<std::string>& brandingId,
                                  const JsonObject* values) {
  SlotMap slots = ReadLogos(values);
  std::lock_guard lock(mutex_);
  if (stopped_) return;
  // The same id with the same files changes nothing: the version stays and a running fetch goes
  // on. Equal sizes plus a match for each new slot prove the maps equal.
  if (brandingId == brandingId_ && slots.size() == slots_.size() &&
      std::all_of(slots.begin(), slots.end(), [this](const auto& slot) {
        const std::string* file = slots_.Find(slot.first);
        return file != nullptr && *file == slot.second;
      })) {
    return;
  }
  // A stop source can't be reset once stopped, so the new run needs a fresh one. Both steps happen
  // under mutex_, which lets SetLoading tell reliably whether its run is still the current one.
  fetch_.request_stop();
  fetch_ = std::stop_source();
  brandingId_ = brandingId;
  slots_ = std::move(slots);
  const DateTimeOffset now = clock_.UtcNow();
  // Loading is settled here, before the worker wakes, so the new version already says whether
  // images are on their way.
  loading_ = std::any_of(slots_.begin(), slots_.end(),
                         [&](const auto& slot) { return NeedsFetchLocked(slot.second, now); });
  version_ = NextVersion(version_);
  if (loading_) {
    // There is room for one waiting run; a newer branding replaces a run that hasn't started.
    pending_ = Run{slots_, fetch_.get_token()};
  } else {
    pending_.reset();
  }
  // Wakes the worker for a new run, and also WaitIdle when the queued run was dropped.
  workChanged_.notify_all();
}

BrandingAssetsBody BrandingAssetService::Body() const {
  std::lock_guard lock(mutex_);
  BrandingAssetsBody body;
  body.Version = version_;
  body.BrandingId = brandingId_;
  body.Loading = loading_;
  for (const auto& [slot, file] : slots_) {
    const BrandingFileRecord* record = CachedRecordLocked(file);
    // Not cached yet, refused, or its image was deleted from the folder: the logo is left out of
    // the body.
    if (record == nullptr) continue;
    // Seconds since 1970 of the record's own check. Together with the file name they make the
    // address change when an image is fetched anew, so a browser doesn't go on showing its old
    // copy.
    const std::int64_t checked = (record->Checked.UtcTicks() - DateTimeOffset::UnixEpochTicks) /
                                 DateTimeOffset::TicksPerSecond;
    body.Logos.push_back(
        BrandingLogo{slot,
                     "/api/branding/logos/" + slot + "?f=" + UrlEncodeQueryValue(file) +
                         "&c=" + std::to_string(checked),
                     record->Width, record->Height,
                     pois::PhotoCredit{record->Author, record->Licence, record->SourceUrl},
                     record->Trademarked});
  }
  return body;
}

BrandingAssetService::LogoFileAnswer BrandingAssetService::LogoFile(std::string_view slot) const {
  std::lock_guard lock(mutex_);
  const std::string* file = slots_.Find(std::string(slot));
  if (file == nullptr) return {};
  const BrandingFileRecord* record = CachedRecordLocked(*file);
  if (record == nullptr) return {};
  return {true, CachePath(*file), record->ContentType};
}

// Returns copies, because the records in index_ may be replaced as soon as the lock is released.
std::vector<std::pair<std::string, BrandingFileRecord>> BrandingAssetService::Credits() const {
  std::lock_guard lock(mutex_);
  std::vector<std::pair<std::string, BrandingFileRecord>> credits;
  for (const auto& [slot, file] : slots_) {
    if (const BrandingFileRecord* record = CachedRecordLocked(file)) {
      credits.emplace_back(slot, *record);
    }
  }
  return credits;
}

// Hashing gives any file name, whatever its characters or length, a fixed short name that is valid
// on disk. The content type isn't in the ending; it is kept in the record.
std::filesystem::path BrandingAssetService::CachePath(std::string_view file) const {
  return folder_ / (Sha256::Hex(file).substr(0, KeyDigits) + std::string(ImageEnding));
}

// A run waiting between retries still counts as running, so this can block through the retry
// delays until the run succeeds, gives up or is cancelled.
void BrandingAssetService::WaitIdle() {
  std::unique_lock lock(mutex_);
  workChanged_.wait(lock, [this] { return !pending_ && !running_; });
}

// With a maximum of 500, "a/ab/Logo.svg" below the file base becomes
// "thumb/a/ab/Logo.svg/500px-Logo.svg.png". A PNG 400 wide keeps its address, while an SVG gets a
// thumbnail at any width, since only raster images are stored.
std::string BrandingAssetService::ThumbUrl(std::string_view url, std::int32_t width,
                                           std::int32_t max, std::string_view uploadBase) {
  const std::string fileBase = std::string(uploadBase) + std::string(FileBasePath);
  if (!url.starts_with(fileBase)) return std::string(url);
  const bool svg = EndsWithSvg(url);
  if (!svg && width <= max) return std::string(url);
  const std::string_view rest = url.substr(fileBase.size());
  const auto slash = rest.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
  std::string thumb = fileBase + "thumb/" + std::string(rest) + "/" + std::to_string(max) + "px-" +
                      std::string(name);
  if (svg) thumb += ".png";
  return thumb;
}

// Judges by the leading bytes and not by a header or file ending, so an error page delivered in
// place of an image is refused. The size checks come first and keep the index reads in range.
std::optional<std::string_view> BrandingAssetService::SniffContentType(std::string_view bytes) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  if (bytes.size() >= 8 && byte(0) == 0x89 && bytes.substr(1, 3) == "PNG") return "image/png";
  if (bytes.size() >= 3 && byte(0) == 0xFF && byte(1) == 0xD8 && byte(2) == 0xFF) {
    return "image/jpeg";
  }
  // A bare "GIF" is too short; six bytes are the length of the full signature with its version.
  if (bytes.size() >= 6 && bytes.starts_with("GIF")) return "image/gif";
  if (bytes.size() >= 12 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP") {
    return "image/webp";
  }
  return std::nullopt;
}

bool BrandingAssetService::IsRasterType(std::string_view contentType) {
  return contentType == "image/png" || contentType == "image/jpeg" || contentType == "image/gif" ||
         contentType == "image/webp";
}

// Must follow the same width and SVG rule as ThumbUrl, or the stored size wouldn't fit the
// downloaded image. 1200 x 333 becomes 500 x 139 (138.75 rounded), and an SVG of 250 x 100 grows
// to 500 x 200.
std::pair<std::int32_t, std::int32_t> BrandingAssetService::StoredSize(
    const pois::PhotoCandidate& candidate) {
  // A width of zero or less is handed back as it is, which also keeps the scaling below from
  // dividing by zero.
  if ((candidate.Width <= ThumbWidth && !EndsWithSvg(candidate.Url)) || candidate.Width <= 0) {
    return {candidate.Width, candidate.Height};
  }
  const std::int64_t height = ScaleHalfEven(candidate.Height, ThumbWidth, candidate.Width);
  constexpr std::int64_t Max = std::numeric_limits<std::int32_t>::max();
  constexpr std::int64_t Min = std::numeric_limits<std::int32_t>::min();
  // A very tall, narrow SVG can scale past 32 bits, so the height is clamped before the cast.
  return {ThumbWidth, static_cast<std::int32_t>(std::clamp(height, Min, Max))};
}

BrandingAssetService::Index BrandingAssetService::ParseIndex(std::string_view text) {
  JsonValue json = JsonReader::Parse(text);
  Index index;
  // A file holding just "null" counts as an empty index, not as an error.
  if (json.IsNull()) return index;
  if (json.IsObject()) {
    for (auto& member : json.AsObject()) {
      KeepExactMembers<BrandingIndexEntry>(member.Value);
      if (!member.Value.IsObject()) continue;
      if (JsonValue* record = member.Value.AsObject().Find("Record")) {
        KeepExactMembers<BrandingFileRecord>(*record);
      }
    }
  }
  for (auto& [file, entry] : FromJsonValue<Index>(json)) {
    // A type the route would not serve as an image reads as no record: fetched again.
    if (entry.Record && !IsRasterType(entry.Record->ContentType)) continue;
    index.InsertOrAssign(file, std::move(entry));
  }
  return index;
}

BrandingAssetService::Index BrandingAssetService::LoadIndex() const {
  const fs::path path = folder_ / IndexFileName;
  std::error_code error;
  // Looks at the entry itself without following a link. A missing index is the normal first start
  // and gives no warning; a dangling link goes on to the read.
  if (!fs::exists(fs::symlink_status(path, error))) return {};
  try {
    return ParseIndex(ReadOutsideFile(path, MaxIndexBytes));
  } catch (const std::exception& e) {
    log_.Warn("Branding image index unreadable, starting afresh: {Message}", std::string(e.what()));
    return {};
  }
}

void BrandingAssetService::RemoveStaleTemporaries() const {
  // Saves of a bridge killed mid-write left their temporary files; nothing else removes them.
  RemoveStaleTemporariesIn(folder_, [](std::string_view target) {
    return target == IndexFileName || IsImageName(target);
  });
}

// The save lock is taken before mutex_; taking them the other way round elsewhere could deadlock.
// A failed save is only logged: the entries stay in memory and go out with the next save.
void BrandingAssetService::SaveIndex() {
  std::lock_guard save(saveMutex_);
  std::string text;
  {
    std::lock_guard lock(mutex_);
    text = ToJson(index_);
  }
  try {
    fs::create_directories(folder_);
    WriteFileAtomically(folder_ / IndexFileName, text);
  } catch (const std::exception& e) {
    log_.Warn("Branding image index not saved: {Message}", std::string(e.what()));
  }
}

bool BrandingAssetService::ImageExists(const std::string& file) const {
  std::error_code error;
  return fs::is_regular_file(CachePath(file), error);
}

// The pointer leads into index_, so it is valid only while the caller holds mutex_ and leaves the
// index unchanged.
const BrandingFileRecord* BrandingAssetService::CachedRecordLocked(const std::string& file) const {
  const BrandingIndexEntry* entry = index_.Find(file);
  if (entry == nullptr || !entry->Record || !ImageExists(file)) return nullptr;
  return &*entry->Record;
}

// Due when unknown, when last checked 30 days ago or more, or when a record has lost its image. A
// refused file has no record, so it rests until its check date is old enough.
bool BrandingAssetService::NeedsFetchLocked(const std::string& file,
                                            const DateTimeOffset& now) const {
  const BrandingIndexEntry* entry = index_.Find(file);
  if (entry == nullptr) return true;
  const std::int64_t age = now.UtcTicks() - entry->Checked.UtcTicks();
  if (age >= std::chrono::duration_cast<std::chrono::seconds>(RecheckAfter).count() *
                 DateTimeOffset::TicksPerSecond) {
    return true;
  }
  return entry->Record && !ImageExists(file);
}

void BrandingAssetService::SetLoading(const std::stop_token& token, bool value) {
  std::lock_guard lock(mutex_);
  // Checked under the lock in which Update cancels, so a superseded run can't overwrite the newer
  // run's loading state.
  if (token.stop_requested()) return;
  loading_ = value;
  version_ = NextVersion(version_);
}

void BrandingAssetService::RunWorker(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  while (true) {
    // The stop token wakes this wait as well; stop is tested next, so a run still queued at
    // shutdown is not started.
    workChanged_.wait(lock, stop, [this] { return pending_.has_value(); });
    if (stop.stop_requested()) break;
    Run run = std::move(*pending_);
    pending_.reset();
    running_ = true;
    // Released for the whole run, so that readers aren't held up and Update can get in to cancel
    // it.
    lock.unlock();
    Fetch(run.Slots, run.Token);
    lock.lock();
    running_ = false;
    workChanged_.notify_all();
  }
  pending_.reset();
  running_ = false;
  workChanged_.notify_all();
}

// Repeats the attempt until it succeeds, is cancelled or fails in a way a retry won't cure. The
// waits are 30, 120 and then 600 seconds each time. Files finished in an earlier attempt are no
// longer due, so a retry takes up just the rest.
void BrandingAssetService::Fetch(const SlotMap& slots, const std::stop_token& token) {
  for (std::size_t failures = 0; !token.stop_requested(); ++failures) {
    std::string message;
    std::optional<pois::HostRecovery> recovery;
    try {
      FetchAttempt(slots, token);
      return;
    } catch (const pois::PoiSourceError& e) {
      message = e.what();
      recovery = e.Error().Recovery;
    } catch (const JsonError& e) {
      message = e.what();
    } catch (const std::system_error& e) {
      message = e.what();
    } catch (const std::exception& e) {
      // Not one of the failures a later attempt may get past: the run ends here.
      if (token.stop_requested()) return;
      log_.Warn("Branding images not fetched: {Message}", std::string(e.what()));
      SetLoading(token, false);
      return;
    }
    // A failure of a superseded or stopped run ends it quietly.
    if (token.stop_requested()) return;
    const auto delay = RetryDelays[std::min(failures, RetryDelays.size() - 1)];
    log_.Info("Branding images not fetched yet: {Message}; next try in {Seconds} s", message,
              delay.count());
    // Loading ends during the wait, so seats go on with the logos that are cached instead of
    // waiting for a host that is down.
    SetLoading(token, false);
    // The host that failed answering another request ends the wait early.
    if (!pois::WaitToRetry(clock_, delay, recovery, token)) return;
  }
}

void BrandingAssetService::FetchAttempt(const SlotMap& slots, const std::stop_token& token) {
  std::vector<std::string> files;
  {
    std::lock_guard lock(mutex_);
    const DateTimeOffset now = clock_.UtcNow();
    for (const auto& [slot, file] : slots) {
      // Two slots may name the same file; it is asked for and downloaded once. Due files are
      // worked out anew for each attempt.
      if (std::find(files.begin(), files.end(), file) == files.end() &&
          NeedsFetchLocked(file, now)) {
        files.push_back(file);
      }
    }
  }
  if (files.empty()) {
    SetLoading(token, false);
    return;
  }
  const auto candidates = photos_.InfoAsync(files, token);
  for (const auto& file : files) {
    const auto found = candidates.find(file);
    std::string failure;
    try {
      FetchOne(file, found == candidates.end() ? nullptr : &found->second, token);
      continue;
    } catch (const NotAnImageError& e) {
      failure = e.what();
    } catch (const pois::PoiSourceError& e) {
      // Other source errors concern the host rather than this file, so they leave the loop and
      // Fetch tries again later.
      if (!Is404(e)) throw;
      failure = e.what();
    }
    log_.Warn("Branding image {File} couldn't be fetched: {Message}", file, failure);
    {
      std::lock_guard lock(mutex_);
      // Dated back so that the file is due again one day from now.
      const DateTimeOffset retry{clock_.UtcNow().UtcTicks() + RetryFailedAfterTicks, 0};
      index_.InsertOrAssign(file,
                            BrandingIndexEntry{std::nullopt, std::string(RefusedFetch), retry});
    }
    SaveIndex();
  }
  // Raises the version once for the whole run, which is what tells seats about the files stored
  // above.
  SetLoading(token, false);
}

// The checks run in order: known to the repository, free licence, right host. The first that fails
// becomes the stored reason, and the file isn't asked for again for 30 days. A download error is
// thrown to FetchAttempt and leaves the index untouched.
void BrandingAssetService::FetchOne(const std::string& file, const pois::PhotoCandidate* candidate,
                                    const std::stop_token& token) {
  const DateTimeOffset now = clock_.UtcNow();
  std::optional<std::string> reason;
  if (candidate == nullptr) {
    reason = "isn't on Wikimedia Commons";
  } else if (!pois::PhotoService::FreeLicence(*candidate)) {
    reason = "has a licence that doesn't allow commercial use (" +
             candidate->Licence.value_or(candidate->LicenceCode.value_or("none given")) +
             ", BR-32)";
  } else if (!candidate->Url.starts_with(uploadBase_)) {
    reason = "isn't served by Wikimedia Commons";
  }
  if (reason) {
    log_.Warn("Branding image {File} {Reason}; the GUI's own artwork is shown instead (BR-12).",
              file, *reason);
    {
      std::lock_guard lock(mutex_);
      const BrandingIndexEntry* old = index_.Find(file);
      // A file the repository no longer answers for keeps the logo already cached.
      if (candidate == nullptr && old != nullptr && old->Record && ImageExists(file)) {
        // The record keeps its own older check time while the entry gets the new one: the file
        // rests for another 30 days and the logo's address stays the same.
        index_.InsertOrAssign(file, BrandingIndexEntry{old->Record, std::nullopt, now});
      } else {
        index_.InsertOrAssign(file, BrandingIndexEntry{std::nullopt, reason, now});
      }
    }
    SaveIndex();
    return;
  }

  const std::string bytes = photos_.DownloadAsync(
      ThumbUrl(candidate->Url, candidate->Width, ThumbWidth, uploadBase_), token);
  const auto contentType = SniffContentType(bytes);
  if (!contentType) throw NotAnImageError(file + " didn't arrive as an image");
  const auto [width, height] = StoredSize(*candidate);
  fs::create_directories(folder_);
  // The image is written before the index names it. A stop in between leaves an image without a
  // record, which is simply fetched again.
  WriteFileAtomically(CachePath(file), bytes);
  // Searches for the word in upper case anywhere in the text, so "trademarked" counts too. No
  // restrictions means not trademarked.
  const bool trademarked =
      candidate->Restrictions &&
      Text::ToUpperInvariant(Text::SanitizeUtf8(*candidate->Restrictions)).find("TRADEMARK") !=
          std::string::npos;
  BrandingFileRecord record{file,
                            width,
                            height,
                            candidate->Author,
                            candidate->Licence.value_or(candidate->LicenceCode.value_or("")),
                            candidate->SourceUrl,
                            trademarked,
                            std::string(*contentType),
                            now};
  {
    std::lock_guard lock(mutex_);
    index_.InsertOrAssign(file, BrandingIndexEntry{std::move(record), std::nullopt, now});
  }
  SaveIndex();
}

}  // namespace aislewing::ife

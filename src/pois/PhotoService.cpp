/*
 * Chooses, downloads and hands out photos of places, with two background threads working on one
 * shared index. The lookup thread records the best photo of a place, and the download thread then
 * fetches its file. A caller's request records an ask, wakes both threads, sleeps until the place
 * is settled or the deadline passes, and then reads the index. The index, asks, waiters and
 * failure counts are guarded by mutex_, which is released before network calls and before waiters
 * are signalled. Photo lists of a place are built on the caller's own thread instead.
 */
#include "pois/PhotoService.hpp"

#include <algorithm>
#include <system_error>

#include "pois/HostWatch.hpp"
#include "pois/PoiSourceError.hpp"

namespace aislewing::pois {
namespace fs = std::filesystem;
namespace {

double Seconds(Clock::Duration span) {
  return std::chrono::duration<double>(span).count();
}

// Keeps the order of the place's image names, which decides between equal scores later. Names the
// source gave no data for are left out.
std::vector<PhotoCandidate> OwnCandidates(const Poi& poi,
                                          const std::map<std::string, PhotoCandidate>& info) {
  std::vector<PhotoCandidate> own;
  if (!poi.Images) return own;
  for (const auto& name : *poi.Images) {
    const auto found = info.find(name);
    if (found != info.end()) own.push_back(found->second);
  }
  return own;
}

// The first POIs of `list` from `from` to `to` whose lookup is due, distinct, at most `limit`.
template <typename Due>
std::vector<Poi> Batch(const std::vector<Poi>& list, std::size_t from, std::size_t to,
                       std::size_t limit, Due due) {
  std::vector<Poi> batch;
  std::set<std::string, std::less<>> seen;
  for (std::size_t i = from; i < to && batch.size() < limit; ++i) {
    // The due test runs first, so only places that are really taken enter the set.
    if (!due(list[i].Id) || !seen.insert(list[i].Id).second) continue;
    batch.push_back(list[i]);
  }
  return batch;
}

}  // namespace

// Tells lasting failures from passing ones. A 404 is dead; 408 and 429 are not, as they ask for a
// later try, and neither is a 503. Exceptions of other types count as passing too.
bool PhotoService::IsDeadDownload(const std::exception& error) {
  if (dynamic_cast<const NotJpegError*>(&error) != nullptr) return true;
  const auto* failed = dynamic_cast<const PoiSourceError*>(&error);
  if (failed == nullptr) return false;
  const PacedError& paced = failed->Error();
  switch (paced.Kind) {
    case PacedErrorKind::Answered:
      return paced.Status >= 400 && paced.Status <= 499 && paced.Status != 408 &&
             paced.Status != 429;
    case PacedErrorKind::InvalidRequest:  // not an address of the file host: never fetchable
    case PacedErrorKind::TooLarge:        // over the download cap: it stays over it
      return true;
    default:
      return false;
  }
}

PhotoService::PhotoService(IPhotoQueue& queue, IPhotoSource& source, const fs::path& cacheFolder,
                           Clock& clock, RouteGate* gate, Logger logger)
    : queue_(queue),
      source_(source),
      folder_(fs::absolute(cacheFolder).lexically_normal()),
      clock_(clock),
      gate_(gate),
      log_(std::move(logger)) {
  // The folder has to exist before it is swept and the index is read from it.
  fs::create_directories(folder_);
  RemoveStaleTemporaries();
  index_ = LoadIndex();
  // The callbacks capture this, so Dispose has to unsubscribe them before the object goes.
  queueToken_ = queue_.Changed().Subscribe([this] { Wake(); });
  if (gate_ != nullptr) gateToken_ = gate_->Opened.Subscribe([this] { Wake(); });
}

PhotoService::~PhotoService() {
  Dispose();
}

void PhotoService::Start() {
  {
    std::lock_guard lock(mutex_);
    // A second start, or one after Dispose, does nothing.
    if (started_ || disposed_) return;
    started_ = true;
  }
  // Both clean-ups run before the threads exist, so they can't meet a background download.
  RemoveListSize();
  Trim();
  lookups_ = std::jthread([this](std::stop_token stop) {
    Loop("lookups", &PhotoService::LookupStep, lookupWake_, stop);
  });
  downloads_ = std::jthread([this](std::stop_token stop) {
    Loop("downloads", &PhotoService::DownloadStep, downloadWake_, stop);
  });
}

void PhotoService::Dispose() {
  {
    std::lock_guard lock(mutex_);
    if (disposed_) return;
    disposed_ = true;
  }
  // Both threads are told to stop before either is joined, so they wind down side by side.
  lookups_.request_stop();
  downloads_.request_stop();
  if (lookups_.joinable()) lookups_.join();
  if (downloads_.joinable()) downloads_.join();
  queue_.Changed().Unsubscribe(queueToken_);
  if (gate_ != nullptr && gateToken_) gate_->Opened.Unsubscribe(*gateToken_);
  // Saved last, when the threads can no longer change the index.
  SaveIndex();
}

void PhotoService::Wake() {
  lookupWake_.Notify();
  downloadWake_.Notify();
}

// Call without mutex_ held: request_stop runs the registered stop callbacks on this thread. Each
// source belongs to callers sleeping in Await.
void PhotoService::Complete(std::vector<std::stop_source>& release) {
  for (auto& waiter : release) waiter.request_stop();
  release.clear();
}

// Runs one step after another. True means work was done and the next step follows at once, false
// means there was nothing to do, and an exception means a pause before the next try.
void PhotoService::Loop(std::string_view what, bool (PhotoService::*step)(std::stop_token),
                        WakeSignal& wake, std::stop_token stop) {
  std::size_t failures = 0;
  while (!stop.stop_requested()) {
    std::string message;
    std::optional<HostRecovery> recovery;
    try {
      if (!(this->*step)(stop)) {
        SaveIndex();
        // Sleeps until notified or until IdleWait has passed. The time limit matters because some
        // work falls due without a notification, such as an entry without a photo growing old.
        wake.WaitUntil(clock_, clock_.Monotonic() + IdleWait, stop);
      }
      // A step that found nothing to do also ends a run of failures.
      failures = 0;
      continue;
    } catch (const std::exception& e) {
      message = e.what();
      recovery = RecoveryOf(std::current_exception());
    } catch (...) {
      message = "unknown failure";
    }
    // Every failure pauses the loop; only the stop ends it.
    if (stop.stop_requested()) return;
    // The first failure takes the first pause, the second the next one, and once the table is used
    // up its last value repeats.
    const Clock::Duration pause = Pauses[std::min(failures, Pauses.size() - 1)];
    ++failures;
    log_.Info("Photo {What} paused: {Message}. Trying again in {Seconds:F0} s.", std::string(what),
              message, Seconds(pause));
    SaveIndex();
    if (!WaitToRetry(clock_, pause, recovery, stop)) return;
  }
}

// Applied to entries without a photo and to empty place lists. A photo once found doesn't expire.
bool PhotoService::Fresh(const DateTimeOffset& checked) const {
  return clock_.UtcNow().UtcTicks() - checked.UtcTicks() <
         RecheckDays * DateTimeOffset::TicksPerDay;
}

// True when nothing is left to do for the place: its downloads were given up, its file is in the
// cache, or a recent lookup found no photo. The caller must hold mutex_.
bool PhotoService::Settled(const std::string& id) {
  const auto failed = failures_.find(id);
  // This count is kept apart from the index, so a place that reached the limit stays settled even
  // after its index entry has expired.
  if (failed != failures_.end() && failed->second >= DeadDownloadLimit) return true;
  const PhotoIndexEntry* entry = index_.Find(id);
  if (entry == nullptr) return false;
  if (entry->Photo) {
    return HasFile(PathFor(*entry->Photo));
  }
  return Fresh(entry->Checked);
}

// An entry with a photo is never due here, even if its file is missing. That is the case
// DownloadStep handles, so the two loops divide the unsettled places between them.
bool PhotoService::LookupDue(const std::string& id) const {
  const PhotoIndexEntry* entry = index_.Find(id);
  if (entry == nullptr) return true;
  if (entry->Photo) return false;
  return !Fresh(entry->Checked);
}

// Hands the waiter's source to the caller, who signals it through Complete after unlocking. The
// copy shares its stop state with the ones held by sleeping callers.
void PhotoService::Release(const std::string& id, std::vector<std::stop_source>& release) {
  asks_.erase(id);
  const auto waiter = waiters_.find(id);
  if (waiter != waiters_.end()) {
    release.push_back(waiter->second);
    waiters_.erase(waiter);
  }
}

// Lists the unsettled places, asked ones first with the newest ask in front, then those of the
// queue. On return, asked is the index where the queue's part begins. A place can occur in both
// parts. The caller must hold mutex_.
std::vector<Poi> PhotoService::Pending(std::size_t& asked, std::vector<std::stop_source>& release) {
  std::vector<std::pair<std::string, Clock::Duration>> byAge(asks_.begin(), asks_.end());
  std::stable_sort(byAge.begin(), byAge.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  const Clock::Duration now = clock_.Monotonic();
  std::vector<Poi> list;
  for (const auto& [id, time] : byAge) {
    std::optional<Poi> poi;
    if (now - time <= AskLifetime) poi = queue_.Find(id);
    // Asks that are too old, unknown to the queue or already settled are dropped and their waiters
    // released, so nobody sleeps on for them.
    if (!poi || Settled(id)) {
      Release(id, release);
      continue;
    }
    list.push_back(std::move(*poi));
  }
  asked = list.size();
  for (auto& poi : queue_.Next()) {
    if (!Settled(poi.Id)) list.push_back(std::move(poi));
  }
  return list;
}

bool PhotoService::LookupStep(std::stop_token stop) {
  std::vector<Poi> batch;
  std::vector<std::stop_source> release;
  {
    std::lock_guard lock(mutex_);
    std::size_t asked = 0;
    const auto list = Pending(asked, release);
    const auto due = [this](const std::string& id) { return LookupDue(id); };
    auto askedBatch = Batch(list, 0, asked, LookupBatchSize, due);
    std::vector<Poi> background;
    // A closed gate holds back background work only; places somebody asked for go ahead.
    if (gate_ == nullptr || gate_->IsOpen()) {
      background = Batch(list, asked, list.size(), LookupBatchSize, due);
    }
    // When both kinds have work they take turns: after an asked batch the flag lets the background
    // go next, then the asked ones again. Neither can starve the other.
    if (!askedBatch.empty() && (background.empty() || !lastBatchWasAsked_)) {
      batch = std::move(askedBatch);
      lastBatchWasAsked_ = true;
    } else if (!background.empty()) {
      batch = std::move(background);
      lastBatchWasAsked_ = false;
    }
  }
  // Comes before the early return, so released waiters wake even when there is nothing to look up.
  Complete(release);
  if (batch.empty()) return false;
  Lookup(batch, stop);
  return true;
}

// Asks for the image data of the whole batch in one call, then decides place by place. If a call
// throws, the places already recorded stay recorded and the others remain due.
void PhotoService::Lookup(const std::vector<Poi>& batch, std::stop_token stop) {
  std::vector<std::string> files;
  for (const auto& poi : batch) {
    if (poi.Images) files.insert(files.end(), poi.Images->begin(), poi.Images->end());
  }
  const auto info =
      files.empty() ? std::map<std::string, PhotoCandidate>{} : source_.InfoAsync(files, stop);
  for (const auto& poi : batch) {
    const auto own = OwnCandidates(poi, info);
    auto best = Best(own, nullptr);
    // The search costs a request per place, so it is made only if the place's own images offer no
    // usable landscape photo. The own ones still compete with its results.
    if (!best || !IsLandscape(*best)) {
      const auto search = source_.SearchAsync(poi.Id, poi.CommonsCategory, stop);
      best = Best(own, &search);
    }
    std::vector<std::stop_source> release;
    {
      std::lock_guard lock(mutex_);
      index_.InsertOrAssign(
          poi.Id, PhotoIndexEntry{best ? std::optional(ToRecord(*best, PoiWidth)) : std::nullopt,
                                  clock_.UtcNow()});
      dirty_ = true;
      // Without a photo no download will follow, so the waiters are let go now. Otherwise they
      // sleep on until the file has arrived.
      if (!best) Release(poi.Id, release);
    }
    Complete(release);
    if (best) downloadWake_.Notify();
  }
}

bool PhotoService::DownloadStep(std::stop_token stop) {
  std::optional<Poi> next;
  std::vector<std::stop_source> release;
  {
    std::lock_guard lock(mutex_);
    std::size_t asked = 0;
    auto list = Pending(asked, release);
    // Pending puts the asked places first, so cutting the list at asked removes just the
    // background ones.
    if (gate_ != nullptr && !gate_->IsOpen()) list.resize(asked);
    for (auto& poi : list) {
      // A place that is unsettled yet not due for lookup has a chosen photo whose file is missing.
      if (!LookupDue(poi.Id)) {
        next = std::move(poi);
        break;
      }
    }
  }
  Complete(release);
  if (!next) return false;
  Download(*next, stop);
  return true;
}

void PhotoService::Download(const Poi& poi, std::stop_token stop) {
  // A copy, because the entry may change once the lock is released for the download.
  std::optional<PhotoRecord> photo;
  {
    std::lock_guard lock(mutex_);
    const PhotoIndexEntry* entry = index_.Find(poi.Id);
    if (entry != nullptr) photo = entry->Photo;
  }
  if (!photo) return;
  try {
    DownloadFileAsync(*photo, stop);
    fetched_.fetch_add(1);
  } catch (const std::exception& e) {
    // Passing failures go on to Loop, which pauses; the entry is untouched, so the same download
    // is tried again later.
    if (stop.stop_requested() || !IsDeadDownload(e)) throw;
    {
      std::lock_guard lock(mutex_);
      if (++failures_[poi.Id] >= DeadDownloadLimit) {
        // Given up: the entry now says the place has no photo, so the mark outlives a restart
        // and expires like any such entry.
        index_.InsertOrAssign(poi.Id, PhotoIndexEntry{std::nullopt, clock_.UtcNow()});
      } else {
        // Below the limit the entry is removed instead, which makes the place due for a fresh
        // lookup.
        index_.Erase(poi.Id);
      }
      dirty_ = true;
    }
    log_.Info("Photo for {Id} couldn't be fetched: {Message}", poi.Id, std::string(e.what()));
  }
  std::vector<std::stop_source> release;
  {
    std::lock_guard lock(mutex_);
    // True after a success or after giving up. If the entry was erased for another lookup, the
    // waiters stay until that attempt ends.
    if (Settled(poi.Id)) Release(poi.Id, release);
  }
  Complete(release);
  // Dead downloads count as well. Saving every few downloads limits what a crash can lose, and the
  // trim keeps a long run from growing the cache unchecked.
  if (++downloadsSinceSave_ >= DownloadsPerSave) {
    downloadsSinceSave_ = 0;
    SaveIndex();
    Trim();
  }
}

// Registers interest in a place without blocking. Known stays false for an id the queue doesn't
// have, and Waiter stays empty when the place is already settled; Await returns at once in both
// cases.
PhotoService::Ask PhotoService::AskFor(std::string_view id, Clock::Duration wait) {
  Ask ask{std::string(id), false, std::nullopt, clock_.Monotonic() + wait};
  if (!queue_.Find(id)) return ask;
  ask.Known = true;
  {
    std::lock_guard lock(mutex_);
    // Checked under the same lock that registers the waiter, so the place can't be settled and
    // released in between, which would leave the caller sleeping until its deadline.
    if (Settled(ask.Id)) return ask;
    asks_.insert_or_assign(ask.Id, clock_.Monotonic());
    auto waiter = waiters_.find(ask.Id);
    // Callers asking for the same place share one source, so one signal wakes them all.
    if (waiter == waiters_.end()) waiter = waiters_.emplace(ask.Id, std::stop_source()).first;
    ask.Waiter = waiter->second;
  }
  Wake();
  return ask;
}

void PhotoService::Await(const Ask& ask, std::stop_token stop) {
  if (!ask.Waiter || ask.Deadline <= clock_.Monotonic()) return;
  // The sleep is tied to both the caller's own stop and the waiter's source, whichever comes
  // first.
  LinkedStop linked(std::move(stop), ask.Waiter->get_token());
  clock_.SleepUntil(ask.Deadline, linked.Token());
}

std::optional<fs::path> PhotoService::FileOf(const Ask& ask) {
  if (!ask.Known) return std::nullopt;
  std::lock_guard lock(mutex_);
  // The index is read afresh after the wait, so a wait that ended at the deadline still returns a
  // photo that is there.
  const PhotoIndexEntry* entry = index_.Find(ask.Id);
  if (entry == nullptr || !entry->Photo) return std::nullopt;
  const fs::path path = PathFor(*entry->Photo);
  if (HasFile(path) && Touch(path)) return path;
  return std::nullopt;
}

std::optional<PhotoCredit> PhotoService::CreditOf(const Ask& ask) {
  if (!ask.Known) return std::nullopt;
  std::lock_guard lock(mutex_);
  const PhotoIndexEntry* entry = index_.Find(ask.Id);
  if (entry == nullptr || !entry->Photo) return std::nullopt;
  // Credit only a photo the seat can be shown: one whose file is in the cache.
  if (!HasFile(PathFor(*entry->Photo))) return std::nullopt;
  return PhotoCredit{entry->Photo->Author, entry->Photo->Licence, entry->Photo->SourceUrl};
}

std::optional<fs::path> PhotoService::FileAsync(std::string_view id, Clock::Duration wait,
                                                std::stop_token stop) {
  const Ask ask = AskFor(id, wait);
  Await(ask, std::move(stop));
  return FileOf(ask);
}

std::optional<PhotoCredit> PhotoService::CreditAsync(std::string_view id, Clock::Duration wait,
                                                     std::stop_token stop) {
  const Ask ask = AskFor(id, wait);
  Await(ask, std::move(stop));
  return CreditOf(ask);
}

// Works on the calling thread, apart from the asks and the two loops. A stored list skips the
// lookup, and files already in the cache skip the download.
PlacePhotoSet PhotoService::PlacePhotosAsync(const Poi& place, std::stop_token stop,
                                             const Progress& progress) {
  std::optional<std::vector<PhotoRecord>> known;
  {
    std::lock_guard lock(mutex_);
    known = PlacePhotosLocked(place.Id);
  }
  if (!known) {
    std::vector<std::string> files;
    if (place.Images) files = *place.Images;
    const auto info =
        files.empty() ? std::map<std::string, PhotoCandidate>{} : source_.InfoAsync(files, stop);
    const auto own = OwnCandidates(place, info);
    auto chosen = PickSeveral(own, nullptr, PlacePhotoCount);
    // PickSeveral may fall back to one portrait photo, so landscape photos are counted rather than
    // the size of the list.
    if (std::count_if(chosen.begin(), chosen.end(), IsLandscape) < 3) {
      const auto search = source_.SearchAsync(place.Id, place.CommonsCategory, stop);
      chosen = PickSeveral(own, &search, PlacePhotoCount);
    }
    std::vector<PhotoRecord> records;
    for (const auto& candidate : chosen) records.push_back(ToRecord(candidate, PlaceWidth));
    {
      std::lock_guard lock(mutex_);
      // Stored before the downloads, so a call repeated after a failure goes straight to the
      // missing files.
      StorePlace(place.Id, records);
    }
    known = std::move(records);
  }
  std::vector<PhotoRecord> ready;
  bool complete = true;
  std::optional<HostRecovery> recovery;
  for (const auto& photo : *known) {
    try {
      DownloadFileAsync(photo, stop);
    } catch (const std::exception& e) {
      if (stop.stop_requested()) throw;
      if (IsDeadDownload(e)) {
        log_.Info("Photo {File} of {Id} couldn't be fetched: {Message}", photo.File, place.Id,
                  std::string(e.what()));
        // Skipped without clearing complete, since another try is not expected to bring this
        // photo.
        continue;
      }
      const auto* failed = dynamic_cast<const PoiSourceError*>(&e);
      // Timeouts, cancellations and errors of other types go to the caller. Other source failures
      // end the loop with a partial set: if the third of five photos fails this way, two are
      // returned with complete false.
      if (failed == nullptr || failed->Error().Kind == PacedErrorKind::Timeout ||
          failed->Error().Kind == PacedErrorKind::Cancelled) {
        throw;
      }
      log_.Info("Photos of {Id}: {Ready} of {Count} fetched, the rest later ({Message})", place.Id,
                static_cast<std::int64_t>(ready.size()), static_cast<std::int64_t>(known->size()),
                std::string(e.what()));
      complete = false;
      recovery = RecoveryOf(std::current_exception());
      break;
    }
    ready.push_back(photo);
    // Reports the whole list so far after each photo, not just the new one.
    if (progress) progress(ready);
  }
  SaveIndex();
  return PlacePhotoSet{std::make_shared<const std::vector<PhotoRecord>>(std::move(ready)), complete,
                       std::move(recovery)};
}

// Returns one slot per group, in the order of the groups, and leaves it empty where no file is
// usable. Nothing is stored in the index.
std::vector<std::optional<PhotoRecord>> PhotoService::ChooseAsync(
    const std::vector<std::vector<std::string>>& groups, std::stop_token stop) {
  std::vector<std::string> names;
  std::set<std::string, std::less<>> seen;
  for (const auto& group : groups) {
    for (const auto& name : group) {
      // Names repeated across groups are asked for once, all in a single call.
      if (seen.insert(name).second) names.push_back(name);
    }
  }
  const auto info =
      names.empty() ? std::map<std::string, PhotoCandidate>{} : source_.InfoAsync(names, stop);
  std::vector<std::optional<PhotoRecord>> result;
  for (const auto& group : groups) {
    std::optional<PhotoRecord> record;
    for (const auto& name : group) {
      const auto found = info.find(name);
      // The first usable name wins, so the order within a group is its ranking; scores play no
      // part.
      if (found != info.end() && Usable(found->second)) {
        record = ToRecord(found->second, PoiWidth);
        break;
      }
    }
    result.push_back(std::move(record));
  }
  return result;
}

// False means the photo can't be had at all. Passing failures and a requested stop are thrown, so
// the caller can tell when a later try makes sense.
bool PhotoService::FetchAsync(const PhotoRecord& photo, std::stop_token stop) {
  try {
    DownloadFileAsync(photo, stop);
    return true;
  } catch (const std::exception& e) {
    if (stop.stop_requested() || !IsDeadDownload(e)) throw;
    log_.Info("Photo {File} couldn't be fetched: {Message}", photo.File, std::string(e.what()));
    return false;
  }
}

}  // namespace aislewing::pois

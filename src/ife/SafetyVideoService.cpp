/*
 * Runs the cabin's safety-video programme as a small state machine (idle, running, ended) around
 * one shared timeline. Flight events pass through the event lane and start or reset it; Tick then
 * applies holds and decides the end from the timeline's position and the seats' reports.
 * AssignmentLocked works out on demand what each seat group plays, from the resolution's
 * candidates and the stored checks, and caches the answer until one of its inputs changes. Checks
 * write their results back under mutex_. Methods ending in Locked need the caller to hold mutex_,
 * and Changed is raised after it is released.
 */
#include "ife/SafetyVideoService.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <utility>

#include "common/Text.hpp"

namespace aislewing::ife {
namespace {

// Used when neither the resolution's answer nor the seat group names a language.
constexpr std::string_view DefaultLanguage = "en";

// None for a blank class; else trimmed, lower-cased and every space a dash ("premium-economy").
std::optional<std::string> CabinClassKey(const std::optional<std::string>& cabinClass) {
  if (!cabinClass || Text::IsNullOrWhiteSpace(*cabinClass)) return std::nullopt;
  // Trimmed before the replacement: otherwise " Economy " would become "-economy-".
  auto key = Text::ToLowerInvariant(Text::Trim(*cabinClass));
  std::replace(key.begin(), key.end(), ' ', '-');
  return key;
}

// Missing values first, then ordinal.
int CompareOptional(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  // With a value missing, the flags decide: missing against present gives 0 - 1 = -1, both missing
  // gives 0.
  if (!a || !b) return static_cast<int>(a.has_value()) - static_cast<int>(b.has_value());
  return Text::CompareOrdinal(*a, *b);
}

// A value the registry gave that is not a finite number would fail every state message.
std::optional<double> Finite(std::optional<double> value) {
  if (value && !std::isfinite(*value)) return std::nullopt;
  return value;
}

// A length that is not finite counts as its default, a negative one as 0.
double CleanLength(double seconds, double fallback) {
  // Tested first because std::max(NaN, 0.0) returns the NaN.
  if (!std::isfinite(seconds)) return fallback;
  return std::max(seconds, 0.0);
}

bool ContainsIgnoringCase(const std::vector<std::string>& list, std::string_view value) {
  return std::any_of(list.begin(), list.end(), [&](const std::string& item) {
    return Text::EqualsOrdinalIgnoreCase(item, value);
  });
}

}  // namespace

SafetyVideoService::SafetyVideoService(ResolutionService& resolution, flight::FlightService& flight,
                                       sim::SimHub& simHub, SafetySeatList& seats,
                                       flight::BridgeSettingsStore& settings,
                                       IVideoCheck& videoCheck, const Clock& clock, Logger logger)
    : resolution_(resolution),
      flight_(flight),
      simHub_(simHub),
      seats_(seats),
      settings_(settings),
      videoCheck_(videoCheck),
      clock_(clock),
      logger_(std::move(logger)) {}

SafetyVideoService::~SafetyVideoService() {
  Stop();
}

void SafetyVideoService::Start() {
  if (started_) return;
  started_ = true;
  // Each thread gets its jthread's own stop token, which RunLane hands on to every piece of work,
  // so StopLane can cancel a check in progress.
  eventLane_.Thread =
      std::jthread([this](std::stop_token stop) { RunLane(eventLane_, std::move(stop)); });
  checkLane_.Thread =
      std::jthread([this](std::stop_token stop) { RunLane(checkLane_, std::move(stop)); });
  resolutionToken_ = resolution_.Changed().Subscribe([this] {
    {
      // Dropping the cache makes the next reader ask the resolution again. The check queued below
      // skips videos whose last result is still fresh, so repeated changes cost few requests.
      std::lock_guard lock(mutex_);
      assignment_.reset();
    }
    Enqueue(checkLane_, [this](std::stop_token stop) { Check(AutomaticMaxAge, std::move(stop)); });
  });
  seatsToken_ = seats_.Changed().Subscribe([this] {
    // Only marks the change; the seats are read again at the next AssignmentLocked call, so a
    // burst of seat changes leads to one rebuild.
    std::lock_guard lock(mutex_);
    seatsChanged_ = true;
  });
  seatStatusToken_ = seats_.SeatStatus().Subscribe(
      [this](const std::string& deviceId, const SafetyStatusBody& status) {
        Quietly("store a seat's video duration", [&] { OnSeatStatus(deviceId, status); });
      });
  flightEventToken_ =
      flight_.FlightEventRaised().Subscribe([this](const flight::FlightEvent& event) {
        // The event is captured by value: the work runs later on the lane's thread, when the
        // raiser's reference may be gone.
        Enqueue(eventLane_, [this, event](std::stop_token) { OnFlightEvent(event); });
      });
  simToken_ = simHub_.Changed().Subscribe(
      [this] { Quietly("reset the programme", [&] { Reset("the sim source changed"); }); });
  {
    // Remembers the current plan before subscribing, so a later Changed that still carries the
    // same plan doesn't reset the programme.
    const auto plan = flight_.Plan();
    std::lock_guard lock(mutex_);
    planIdentity_ = plan ? std::optional<std::string>(plan->Identity()) : std::nullopt;
  }
  planToken_ = flight_.Changed().Subscribe(
      [this] { Quietly("follow the flight plan", [&] { OnPlanChanged(); }); });
  Enqueue(checkLane_, [this](std::stop_token stop) { Check(AutomaticMaxAge, std::move(stop)); });
}

// The order matters: unsubscribing comes first so that events stop feeding the lanes, and the
// event lane ends before the check lane because its work can queue checks there.
void SafetyVideoService::Stop() {
  if (!started_) return;
  started_ = false;
  resolution_.Changed().Unsubscribe(resolutionToken_);
  seats_.Changed().Unsubscribe(seatsToken_);
  seats_.SeatStatus().Unsubscribe(seatStatusToken_);
  flight_.FlightEventRaised().Unsubscribe(flightEventToken_);
  simHub_.Changed().Unsubscribe(simToken_);
  flight_.Changed().Unsubscribe(planToken_);
  StopLane(eventLane_);
  StopLane(checkLane_);
}

// Requests the stop, joins the thread, then clears whatever was queued after the thread left its
// loop. Cleared items count as done, or a Flush waiting for them would never return: with Queued
// 5, Done 3 and two items left, Done becomes 5.
void SafetyVideoService::StopLane(Lane& lane) {
  lane.Thread.request_stop();
  if (lane.Thread.joinable()) lane.Thread.join();
  std::lock_guard lock(lane.Mutex);
  lane.Done += lane.Queue.size();
  lane.Queue.clear();
  lane.Changed.notify_all();
}

template <typename Step>
void SafetyVideoService::Quietly(std::string_view what, const Step& step) const noexcept {
  try {
    step();
  } catch (const std::exception& error) {
    logger_.Warn(error, "Safety video: couldn't {What}", what);
  } catch (...) {
    logger_.Warn("Safety video: couldn't {What}", what);
  }
}

void SafetyVideoService::Enqueue(Lane& lane, Work work) {
  std::lock_guard lock(lane.Mutex);
  lane.Queue.push_back(std::move(work));
  ++lane.Queued;
  // Wakes all waiters because the lane's thread and Flush callers share this condition; a single
  // wake-up could go to a Flush and leave the work lying.
  lane.Changed.notify_all();
}

void SafetyVideoService::RunLane(Lane& lane, std::stop_token stop) {
  while (true) {
    Work work;
    {
      std::unique_lock lock(lane.Mutex);
      // Returns false only when a stop is requested and the queue is empty. Work still queued at
      // the stop therefore runs, but with a token that already asks it to stop.
      if (!lane.Changed.wait(lock, stop, [&lane] { return !lane.Queue.empty(); })) return;
      work = std::move(lane.Queue.front());
      lane.Queue.pop_front();
    }
    // Run without the lane's mutex, so others can queue meanwhile. Quietly swallows a failure, so
    // the item is still counted as done and the thread goes on.
    Quietly("run its queued work", [&] { work(stop); });
    std::lock_guard lock(lane.Mutex);
    ++lane.Done;
    lane.Changed.notify_all();
  }
}

void SafetyVideoService::Flush(Lane& lane) {
  std::unique_lock lock(lane.Mutex);
  // The target is fixed on entry, so work queued later doesn't prolong the wait: with Queued 7 and
  // Done 5 it returns once Done reaches 7, even if an eighth item has arrived.
  const auto target = lane.Queued;
  lane.Changed.wait(lock, [&] { return lane.Done >= target; });
}

void SafetyVideoService::Flush() {
  // Events first: a door-closing event queues its check on the other lane.
  Flush(eventLane_);
  Flush(checkLane_);
}

// Runs on the event lane, so a departure and a following reset take effect in the order they were
// raised. Other kinds and phases are ignored.
void SafetyVideoService::OnFlightEvent(const flight::FlightEvent& event) {
  if (event.Kind == "departure") {
    StartVideo("departure trigger, " + event.Source.value_or(""));
  } else if (event.Kind == "flight-reset") {
    Reset("a new sim flight started");
  } else if (event.Kind == "phase" && event.To == "DoorsClosed") {
    // Checks take their turn on their own lane, so the events after this one never wait on them.
    Enqueue(checkLane_,
            [this](std::stop_token checkStop) { Check(AutomaticMaxAge, std::move(checkStop)); });
  }
}

// Resets only when the plan's identity differs from the remembered one; gaining or losing a plan
// counts as a difference. Comparing and storing under one lock lets just one of several
// simultaneous raises for the same new plan through.
void SafetyVideoService::OnPlanChanged() {
  const auto plan = flight_.Plan();
  std::optional<std::string> identity;
  if (plan) identity = plan->Identity();
  {
    std::lock_guard lock(mutex_);
    if (identity == planIdentity_) return;
    planIdentity_ = identity;
  }
  Reset("a new flight plan");
}

// A paused simulator is named before an announcement, so with both active the reason is "sim", and
// it turns to "pa" if the announcement outlasts the pause.
std::optional<std::string> SafetyVideoService::HoldReason() const {
  const auto sample = simHub_.Latest();
  if (sample && sample->Paused) return "sim";
  if (flight_.PaActive()) return "pa";
  return std::nullopt;
}

double SafetyVideoService::CrewDemoS() const {
  const auto settings = settings_.Get();
  if (!settings->CrewDemoMinutes) return DefaultCrewDemoS;
  // Minutes to seconds: 5 gives 300, a negative setting gives 0 and one that is not finite gives
  // the default.
  return CleanLength(*settings->CrewDemoMinutes * 60, DefaultCrewDemoS);
}

void SafetyVideoService::StartVideo(std::string_view why) {
  const auto hold = HoldReason();
  {
    std::lock_guard lock(mutex_);
    // A new number for each start: Tick compares it with the seats' reports, so a "done" left from
    // the previous run can't end this one.
    ++run_;
    hold_ = hold;
    // The timeline is told at once whether a hold applies, so a start during a pause doesn't wait
    // for the next Tick to be held.
    timeline_.Start(seats_.UnixMsNow(), hold.has_value());
    state_ = "running";
  }
  logger_.Info("Safety video started ({Why})", why);
  changed_.Raise();
}

void SafetyVideoService::EndVideo(std::string_view why) {
  {
    std::lock_guard lock(mutex_);
    if (state_ != "running") return;
    timeline_.Stop(seats_.UnixMsNow());
    state_ = "ended";
  }
  logger_.Info("Safety video ended ({Why})", why);
  changed_.Raise();
}

void SafetyVideoService::Reset(std::string_view why) {
  {
    std::lock_guard lock(mutex_);
    // Both a running and an ended programme go back to idle. The run number is kept, so the next
    // start still gets a fresh one.
    if (state_ == "idle") return;
    timeline_.Stop(seats_.UnixMsNow());
    state_ = "idle";
    hold_.reset();
  }
  logger_.Info("Safety video reset ({Why})", why);
  changed_.Raise();
}

// Gathers the hold, the settings and the seats without mutex_, then decides under it. The first
// state check spares an idle programme those reads.
bool SafetyVideoService::Tick() {
  const auto hold = HoldReason();
  {
    std::lock_guard lock(mutex_);
    if (state_ != "running") return false;
  }
  const double crewDemoS = CrewDemoS();
  const auto seats = seats_.SeatbackSeats();
  bool changed = false;
  std::optional<std::string_view> ended;
  {
    std::lock_guard lock(mutex_);
    // Checked again because the lock was released in between: another thread may have ended or
    // reset the programme.
    if (state_ != "running") return false;
    const double now = seats_.UnixMsNow();
    // Compares the reasons, not just whether there is one, so a change from "sim" to "pa" is also
    // published.
    if (hold != hold_) {
      hold_ = hold;
      hold ? timeline_.Hold(now) : timeline_.Resume(now);
      changed = true;
    }
    const auto& assignment = AssignmentLocked(&seats);
    // The test for no seats is needed because std::all_of is true for an empty list, which would
    // end the programme at once in a cabin without seats.
    const bool everySeatDone =
        !seats.empty() && std::all_of(seats.begin(), seats.end(), [this](const SafetySeat& seat) {
          return seat.Report && seat.Report->Run == run_ && seat.Report->Mode == "done";
        });
    // Position is in milliseconds and the length in seconds: a longest variant of 300 s ends at
    // 300 * 1000 + 2000 = 302000 ms.
    if (timeline_.Position(now) >= LengthLocked(assignment, crewDemoS) * 1000 + EndMarginMs) {
      ended = "every variant has played";
    } else if (everySeatDone) {
      ended = "every seat has finished";
    }
    if (ended) {
      timeline_.Stop(now);
      state_ = "ended";
      changed = true;
    }
  }
  if (ended) logger_.Info("Safety video ended ({Why})", *ended);
  if (changed) changed_.Raise();
  return changed;
}

void SafetyVideoService::OnSeatStatus(const std::string&, const SafetyStatusBody& status) {
  if (!status.VideoId || !status.DurationS) return;
  const double duration = *status.DurationS;
  // Written as a negated range so that NaN, for which both comparisons are false, is rejected too.
  if (!(duration > 0 && duration <= MaxReportedDurationS)) return;
  std::lock_guard lock(mutex_);
  const auto& candidates = AssignmentLocked(nullptr).Candidates;
  const bool known = std::any_of(
      candidates.begin(), candidates.end(),
      [&](const registry::SafetyVideoCandidate& c) { return c.VideoId == *status.VideoId; });
  if (!known) return;
  const auto stored = durations_.find(*status.VideoId);
  if (stored == durations_.end()) {
    durations_.emplace(*status.VideoId, duration);
  } else if (std::abs(stored->second - duration) >= DurationChangeS) {
    stored->second = duration;
  }
}

void SafetyVideoService::Check(std::chrono::seconds maxAge, std::stop_token stop) {
  {
    std::unique_lock lock(checkMutex_);
    // False only when stopped while another run holds the slot. The slot was never taken then, so
    // finish must not run.
    if (!checkFree_.wait(lock, stop, [this] { return !checkBusy_; })) return;
    checkBusy_ = true;
  }
  const auto finish = [this] {
    {
      // checking_ is cleared before the slot is given up; the other way round, this run could wipe
      // the flag just set by the next one.
      std::lock_guard lock(mutex_);
      checking_ = false;
    }
    {
      std::lock_guard lock(checkMutex_);
      checkBusy_ = false;
    }
    checkFree_.notify_all();
    changed_.Raise();
  };
  // The slot must be given back on a failure as well, or later checks would wait for it until they
  // are stopped.
  try {
    CheckDue(maxAge, stop);
  } catch (...) {
    finish();
    throw;
  }
  finish();
}

void SafetyVideoService::CheckDue(std::chrono::seconds maxAge, const std::stop_token& stop) {
  // Holds copies, because the loop below works without mutex_ and drops the assignment the
  // candidates came from after each result.
  std::vector<registry::SafetyVideoCandidate> due;
  {
    std::lock_guard lock(mutex_);
    const auto now = clock_.UtcNow().ToUniversalTime();
    const auto maxAgeTicks = maxAge.count() * DateTimeOffset::TicksPerSecond;
    for (const auto& candidate : AssignmentLocked(nullptr).Candidates) {
      const auto stored = checks_.find(candidate.VideoId);
      // The limit itself counts as due: with 600 s, a check 599 s old is skipped and one 600 s old
      // is repeated. A limit of zero makes an equally recent check due as well.
      const bool fresh = stored != checks_.end() &&
                         now.UtcTicks() - stored->second.CheckedAt.UtcTicks() < maxAgeTicks;
      // Results are stored by video id, so entries that share a video need one request.
      const bool listed = std::any_of(due.begin(), due.end(), [&](const auto& other) {
        return other.VideoId == candidate.VideoId;
      });
      if (!fresh && !listed) due.push_back(candidate);
    }
    if (due.empty()) return;
    checking_ = true;
  }
  changed_.Raise();
  for (const auto& candidate : due) {
    auto result = stop.stop_requested()
                      ? std::nullopt
                      : videoCheck_.Check(candidate.Provider, candidate.VideoId, stop);
    // Cancelled by its own token: nothing was learnt, so nothing is stored and the run ends.
    if (!result || stop.stop_requested()) return;
    logger_.Info("Safety video {Id} ({Video}): {Status} {Message}", candidate.Id, candidate.VideoId,
                 result->Status, result->Message.value_or(""));
    std::lock_guard lock(mutex_);
    checks_.insert_or_assign(candidate.VideoId, std::move(*result));
    // A new result can make a video unplayable or playable again, so the variants have to be
    // chosen anew.
    assignment_.reset();
  }
  std::lock_guard lock(mutex_);
  // Reached only when every due video was checked; a cancelled run, or one with nothing due,
  // leaves the earlier time.
  checkedAt_ = clock_.UtcNow().ToUniversalTime();
}

// The reference points into the cache, so it may be used only while mutex_ stays held. Callers
// pass the seats they have already read, as Tick does, to save a second read.
const SafetyVideoService::Assignment& SafetyVideoService::AssignmentLocked(
    const std::vector<SafetySeat>* seats) const {
  if (assignment_ && !seatsChanged_) return *assignment_;
  // Cleared before the seats are read: a change after the read marks them again.
  seatsChanged_ = false;
  std::vector<SafetySeat> read;
  if (seats == nullptr) {
    read = seats_.SeatbackSeats();
    seats = &read;
  }
  std::vector<Group> groups;
  groups.reserve(8);
  for (const auto& seat : *seats) {
    Group group{seat.CabinClass, seat.Language};
    if (std::find(groups.begin(), groups.end(), group) == groups.end()) {
      groups.push_back(std::move(group));
    }
  }
  // Sorted because the comparison below depends on order: the same groups met in another seat
  // order must not cause a rebuild.
  std::sort(groups.begin(), groups.end(), [](const Group& a, const Group& b) {
    const int byClass = CompareOptional(a.CabinClass, b.CabinClass);
    return byClass != 0 ? byClass < 0 : CompareOptional(a.Language, b.Language) < 0;
  });
  // Same groups, same resolution and no new check: the assignment stands.
  if (assignment_ && assignment_->Groups == groups) return *assignment_;
  assignment_ = BuildLocked(std::move(groups));
  // Durations are kept only for videos a seat may really be playing.
  std::erase_if(durations_, [this](const auto& entry) {
    return std::none_of(
        assignment_->Candidates.begin(), assignment_->Candidates.end(),
        [&](const registry::SafetyVideoCandidate& c) { return c.VideoId == entry.first; });
  });
  return *assignment_;
}

// Makes one variant for each group and a default for a seat with neither class nor language, so
// there is a length and a candidate list even without seats. Groups often share candidates; the
// first of each id is kept.
SafetyVideoService::Assignment SafetyVideoService::BuildLocked(std::vector<Group> groups) const {
  Assignment assignment;
  std::vector<registry::SafetyVideoCandidate> collected;
  for (const auto& group : groups) assignment.Variants.push_back(VariantLocked(group, collected));
  assignment.Default = VariantLocked(Group{}, collected);
  for (auto& candidate : collected) {
    const bool seen =
        std::any_of(assignment.Candidates.begin(), assignment.Candidates.end(),
                    [&](const registry::SafetyVideoCandidate& c) { return c.Id == candidate.Id; });
    if (!seen) assignment.Candidates.push_back(std::move(candidate));
  }
  assignment.Groups = std::move(groups);
  return assignment;
}

// Picks the first candidate not known to be unplayable; one without a check yet may play. With
// none left the variant has no video, and LengthLocked counts the crew demonstration instead.
SafetyVariant SafetyVideoService::VariantLocked(
    const Group& group, std::vector<registry::SafetyVideoCandidate>& candidates) const {
  auto answer = resolution_.SafetyVideos(CabinClassKey(group.CabinClass), group.Language);
  const std::string wanted =
      answer.Language.value_or(group.Language.value_or(std::string(DefaultLanguage)));
  SafetyVariant variant{group.CabinClass, group.Language.value_or(wanted), std::nullopt};
  for (const auto& candidate : answer.Candidates) {
    const auto check = checks_.find(candidate.VideoId);
    if (check != checks_.end() && !check->second.Playable()) continue;
    SafetyVideoBody video;
    video.Id = candidate.Id;
    video.Provider = candidate.Provider;
    video.VideoId = candidate.VideoId;
    video.Language = candidate.Language;
    video.StartS = Finite(candidate.StartSeconds);
    video.EndS = Finite(candidate.EndSeconds);
    video.DurationS = Finite(candidate.DurationSeconds);
    if (check != checks_.end()) video.Title = check->second.Title;
    // Captions are switched on only for a video in another language that offers the wanted one: an
    // "en" video with "de" captions gets "de" for a "de" group, while a "DE" video gets none.
    if (!Text::EqualsOrdinalIgnoreCase(candidate.Language, wanted) &&
        ContainsIgnoringCase(candidate.Captions, wanted)) {
      video.Captions = wanted;
    }
    variant.Video = std::move(video);
    break;
  }
  // Passed-over candidates are handed on too, so they keep being checked and can come back. Moving
  // them has to wait until the loop has finished reading them.
  candidates.insert(candidates.end(), std::make_move_iterator(answer.Candidates.begin()),
                    std::make_move_iterator(answer.Candidates.end()));
  return variant;
}

// Takes the longest of the default and all variants. A video's end mark wins over its duration,
// and the registry's duration over a seat's: start 10 and end 100 give 90 s, start 10 and duration
// 200 without an end give 190 s.
double SafetyVideoService::LengthLocked(const Assignment& assignment, double crewDemoS) const {
  const auto playing = [&](const SafetyVariant& variant) {
    if (!variant.Video) return crewDemoS;
    const auto& video = *variant.Video;
    const double start = video.StartS.value_or(0);
    if (video.EndS) return CleanLength(*video.EndS - start, UnknownLengthS);
    std::optional<double> known = video.DurationS;
    if (!known) {
      const auto reported = durations_.find(video.VideoId);
      if (reported != durations_.end()) known = reported->second;
    }
    if (!known) return UnknownLengthS;
    return CleanLength(*known - start, UnknownLengthS);
  };
  double longest = playing(assignment.Default);
  for (const auto& variant : assignment.Variants) longest = std::max(longest, playing(variant));
  return std::max(longest, 0.0);
}

SafetyBody SafetyVideoService::BodyLocked(double crewDemoS) const {
  const auto& assignment = AssignmentLocked(nullptr);
  SafetyBody body;
  body.Run = run_;
  body.State = state_;
  body.Seq = timeline_.Seq();
  body.AnchorMs = timeline_.AnchorMs();
  body.AnchorPositionS = timeline_.AnchorPositionMs() / 1000;
  body.Rate = timeline_.Rate();
  body.LengthS = LengthLocked(assignment, crewDemoS);
  body.CrewDemoS = crewDemoS;
  body.Hold = hold_;
  body.Variants = assignment.Variants;
  body.Default = assignment.Default;
  return body;
}

SafetyBody SafetyVideoService::Body() const {
  // Read before locking, since the settings are not to be read under mutex_.
  const double crewDemoS = CrewDemoS();
  std::lock_guard lock(mutex_);
  return BodyLocked(crewDemoS);
}

SafetyAdminBody SafetyVideoService::Admin() const {
  const double crewDemoS = CrewDemoS();
  std::lock_guard lock(mutex_);
  SafetyAdminBody admin;
  admin.Programme = BodyLocked(crewDemoS);
  // Rounded to a tenth of a second: 12345 ms becomes 123.45, then 123, then 12.3 s.
  admin.PositionS = std::nearbyint(timeline_.Position(seats_.UnixMsNow()) / 100) / 10;
  // BodyLocked above has filled assignment_ under this same lock, so it can be dereferenced here;
  // keep that call first.
  for (const auto& candidate : assignment_->Candidates) {
    SafetyCheckEntry entry{candidate.Id, candidate.VideoId, candidate.Language, candidate.Package,
                           std::nullopt, std::nullopt,      std::nullopt,       std::nullopt};
    if (const auto check = checks_.find(candidate.VideoId); check != checks_.end()) {
      entry.Status = check->second.Status;
      entry.Title = check->second.Title;
      entry.Message = check->second.Message;
      entry.CheckedAt = check->second.CheckedAt;
    }
    admin.Checks.push_back(std::move(entry));
  }
  admin.Checking = checking_;
  admin.CheckedAt = checkedAt_;
  return admin;
}

}  // namespace aislewing::ife

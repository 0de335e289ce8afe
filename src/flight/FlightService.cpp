/*
 * Joins telemetry, aircraft profile, cabin state and flight plan into one view of the flight and
 * imports plans from SimBrief. Each sample passes through the profile, the cabin signals, the
 * phase engine, the calculator and the track, in that order. The flight state is guarded by
 * mutex_, while workersMutex_ guards the import threads and the stopping flag. Engine events are
 * queued under the lock and raised after it is released, so listeners can call back in. Start must
 * run before samples are received, and the destructor joins the import threads.
 */
#include "flight/FlightService.hpp"

#include <fmt/format.h>

#include <chrono>
#include <exception>
#include <stdexcept>
#include <utility>

#include "common/NumberFormat.hpp"
#include "common/Text.hpp"
#include "flight/AircraftProfiles.hpp"
#include "flight/PhaseInputs.hpp"
#include "sim/Geo.hpp"
#include "sim/MockScenario.hpp"
#include "sim/MockSimSource.hpp"

namespace aislewing::flight {

namespace {

/// A plan origin farther than this from a parked aircraft is worth a warning.
constexpr double kPlanOriginWarningKm = 5;

const char* SignText(const std::optional<bool>& sign) {
  if (!sign) return "hidden";
  return *sign ? "on" : "off";
}

bool Blank(const std::optional<std::string>& text) {
  return !text || Text::IsNullOrWhiteSpace(*text);
}

std::shared_ptr<sim::MockSimSource> AsMock(const std::shared_ptr<sim::ISimSource>& source) {
  return std::dynamic_pointer_cast<sim::MockSimSource>(source);
}

std::optional<sim::SimAircraft> AircraftOf(const std::shared_ptr<sim::ISimSource>& source) {
  if (!source) return std::nullopt;
  return source->Aircraft();
}

}  // namespace

// Subscribes to nothing; Start does that. The logger parameter has been moved from by the time
// signals_ and lvarLog_ are built, so they take the member logger_, which must be declared before
// them.
FlightService::FlightService(sim::SimHub& hub, const SimBriefClient& simBrief,
                             BridgeSettingsStore& settings, PackageData packages, Clock& clock,
                             Logger logger)
    : hub_(hub),
      simBrief_(simBrief),
      settings_(settings),
      packages_(std::move(packages)),
      clock_(clock),
      logger_(std::move(logger)),
      calculator_(clock),
      signals_(logger_),
      lvarLog_(logger_) {}

FlightService::~FlightService() {
  if (telemetryToken_ != 0) hub_.TelemetryReceived().Unsubscribe(telemetryToken_);
  if (hubChangedToken_ != 0) hub_.Changed().Unsubscribe(hubChangedToken_);
  if (packagesChangedToken_ != 0) packages_.Changed->Unsubscribe(packagesChangedToken_);
  std::list<Worker> workers;
  {
    std::lock_guard lock(workersMutex_);
    stopping_ = true;
    // The list is moved out so that the joins happen without workersMutex_. A finishing import
    // takes that mutex in Stopping, so joining under it would deadlock. All threads are asked to
    // stop before the first is joined, so they wind down side by side.
    workers.swap(workers_);
  }
  for (auto& worker : workers) worker.Thread.request_stop();
  workers.clear();  // joins
}

void FlightService::Start() {
  // The package data is read before taking the lock: its owner has a lock of its own.
  auto timeZones = packages_.TimeZones ? packages_.TimeZones() : nullptr;
  auto profiles = packages_.Profiles ? packages_.Profiles() : nullptr;
  {
    std::lock_guard lock(mutex_);
    if (started_) return;
    started_ = true;
    calculator_.SetTimeZoneData(std::move(timeZones));
    profiles_ = std::move(profiles);
    engine_.FlightEventRaised().Subscribe(
        [this](const FlightEvent& event) { OnEngineEvent(event); });
  }
  telemetryToken_ = hub_.TelemetryReceived().Subscribe(
      [this](const sim::SimTelemetry& sample) { OnTelemetry(sample); });
  hubChangedToken_ = hub_.Changed().Subscribe([this] { OnSourceChanged(); });
  if (packages_.Changed) {
    packagesChangedToken_ = packages_.Changed->Subscribe([this] { OnPackagesChanged(); });
  }
  // Takes up a source that became current before the subscription above, for which no change would
  // be reported.
  OnSourceChanged();
}

// Settings, source and aircraft are read before the lock is taken. Under the lock the sample
// updates the whole flight state in one go, so Snapshot sees it either before or after a sample,
// not halfway.
void FlightService::OnTelemetry(const sim::SimTelemetry& sample) {
  PaSourceSettings switches;
  // An unreadable settings file must not stop the flight: the readers' defaults stand in.
  ProfileUse use = ProfileUse::From(BridgeSettings{});
  std::optional<std::string> identity;
  try {
    const auto settings = settings_.Get();
    switches = settings->PaSources.value_or(PaSourceSettings{});
    use = ProfileUse::From(*settings);
    identity = settings->SimBriefIdentity;
  } catch (const std::exception& error) {
    WarnSettingsUnreadable(error);
  }
  const auto source = hub_.Current();
  const auto aircraft = AircraftOf(source);
  // Counted in milliseconds first so the fraction survives: 12,345 ms becomes 12.345 s.
  const double nowSeconds =
      static_cast<double>(
          std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Monotonic()).count()) /
      1000;

  bool cabinChanged = false;
  bool flightReset = false;
  std::vector<FlightEvent> events;
  {
    std::lock_guard lock(mutex_);
    const std::optional<std::string> title =
        aircraft ? std::optional<std::string>(aircraft->Title) : std::nullopt;
    const std::optional<std::string> path = aircraft ? aircraft->Path : std::nullopt;
    // The path can become known after the title, so a change of either one matches the profile
    // again.
    if (title != lastAircraftTitle_ || path != lastAircraftPath_) ChooseProfileLocked(aircraft);
    const AircraftProfile* profile = ProfileLocked();

    lastSample_ = sample;
    const CabinState cabin = AircraftProfiles::ReadCabin(profile, sample, use);
    cabin_ = cabin;

    const auto seatbeltBefore = signals_.Seatbelt();
    const auto noSmokingBefore = signals_.NoSmoking();
    cabinChanged = signals_.Update(cabin, *sample.LVars, switches, nowSeconds);
    if (signals_.Seatbelt() != seatbeltBefore || signals_.NoSmoking() != noSmokingBefore) {
      std::string label = profile ? profile->Label().Label(*sample.LVars)
                                  : std::string(SignLabelRule::DefaultLabel);
      if (label.empty()) label = SignLabelRule::DefaultLabel;
      logger_.Info("Cabin signs shown: seat belts {Seatbelt}, {Label} {NoSmoking} ({Profile})",
                   SignText(signals_.Seatbelt()), label, SignText(signals_.NoSmoking()),
                   LVarLog::ProfileText(profile));
    }

    lvarLog_.Observe(sample, title, profile, nowSeconds);

    // Without a plan these stay empty, and the engine falls back to its rules based on height
    // above ground and vertical speed.
    PhaseInputs inputs{cabin, std::nullopt, std::nullopt, std::nullopt};
    if (const auto& plan = calculator_.Plan()) {
      inputs.CruiseAltFt = plan->CruiseAltFt;
      inputs.DestinationElevationFt = plan->Destination.ElevationFt;
      inputs.DistanceToDestinationNm = calculator_.DistanceToDestination(sample);
    }
    // Must run before the calculator and the track. The engine calls OnEngineEvent inside this
    // call, and on a new flight that resets the calculator and clears the track; done later, it
    // would wipe this sample as well.
    engine_.Update(sample, inputs);
    info_ = calculator_.Compute(sample, engine_);
    track_.Add(sample);

    events = TakeEventsLocked();
    flightReset = std::exchange(flightResetSeen_, false);
  }
  // Raised after the lock is released, so a listener can call Snapshot or ForcePhase, which take
  // it themselves.
  RaiseEvents(events);
  if (cabinChanged) cabinChanged_.Raise();
  // A new simulator flight fetches the newest plan. Only the short start of the import runs here,
  // outside the lock; the request itself goes to a worker thread.
  if (flightReset && !Blank(identity) && !AsMock(source)) StartImport();
}

// Drops what was gathered from the old source, including events queued but not yet raised, then
// finds a plan for the new one: the mock brings its own, other sources start an import if an
// identity is set.
void FlightService::OnSourceChanged() {
  const auto source = hub_.Current();
  const auto aircraft = AircraftOf(source);
  {
    std::lock_guard lock(mutex_);
    engine_.Reset();
    track_.Clear();
    calculator_.Reset();
    info_.reset();
    lastSample_.reset();
    cabin_.reset();
    signals_.Reset();
    lvarLog_.Reset();
    ChooseProfileLocked(aircraft);
    pendingEvents_.clear();
    flightResetSeen_ = false;
  }
  cabinChanged_.Raise();

  if (const auto mock = AsMock(source)) {
    const auto& scenario = mock->Scenario();
    if (scenario->Plan) {
      SetPlan(*scenario->Plan,
              "SimBrief OFP " + scenario->Plan->OfpId.value_or("") + " flown by the mock flight");
    } else {
      SetPlan(sim::FlightPlan::FromMock(*scenario, mock->StartDay()), std::string(MockPlanStatus));
    }
    return;
  }
  std::optional<std::string> identity;
  try {
    identity = settings_.Get()->SimBriefIdentity;
  } catch (const std::exception& error) {
    logger_.Warn(error, "Couldn't read the settings; no SimBrief import for the new source");
  }
  // A started import has already raised this event in BeginImport; without one, listeners still
  // need to hear of the new source.
  if (Blank(identity) || !StartImport()) changed_.Raise();
}

// The new list may hold a changed version of the profile in use, so the aircraft is matched again
// even though it is the same.
void FlightService::OnPackagesChanged() {
  auto timeZones = packages_.TimeZones ? packages_.TimeZones() : nullptr;
  auto profiles = packages_.Profiles ? packages_.Profiles() : nullptr;
  const auto aircraft = AircraftOf(hub_.Current());
  {
    std::lock_guard lock(mutex_);
    profiles_ = std::move(profiles);
    ChooseProfileLocked(aircraft);
    calculator_.SetTimeZoneData(std::move(timeZones));
  }
  changed_.Raise();
}

void FlightService::OnEngineEvent(const FlightEvent& event) {
  // Runs inside the engine call of an operation that holds the lock.
  const bool reset = event.Kind == "flight-reset";
  // A position jump that changes the phase resets the calculator but keeps the track; a new flight
  // clears both. The flag is left for OnTelemetry, which starts the import once the lock is free.
  if (reset || (event.Kind == "phase" && event.Source == "position jump")) calculator_.Reset();
  if (reset) {
    track_.Clear();
    flightResetSeen_ = true;
  }
  const auto parts = event.SimTime.ToParts();
  logger_.Info("Flight event {Kind} {From}→{To} ({Source}) at {Time}Z", event.Kind, event.From,
               event.To, event.Source,
               fmt::format("{:02}:{:02}:{:02}", parts.Hour, parts.Minute, parts.Second));
  pendingEvents_.push_back(event);
}

void FlightService::ChooseProfileLocked(const std::optional<sim::SimAircraft>& aircraft) {
  lastAircraftTitle_ = aircraft ? std::optional<std::string>(aircraft->Title) : std::nullopt;
  lastAircraftPath_ = aircraft ? aircraft->Path : std::nullopt;
  const AircraftProfile* match =
      profiles_ ? AircraftProfiles::Match(*profiles_, aircraft ? &*aircraft : nullptr) : nullptr;
  const auto newId = match ? std::optional<std::string>(match->Id) : std::nullopt;
  const auto oldId = profile_ ? std::optional<std::string>(profile_->Id) : std::nullopt;
  // Signals survive when the same profile is merely loaded again, and start over when another one
  // applies or none does.
  if (newId != oldId) signals_.Reset();
  // Kept as a copy, so it stays valid when OnPackagesChanged replaces the list that match points
  // into.
  profile_ = match ? std::optional<AircraftProfile>(*match) : std::nullopt;
  if (aircraft) {
    const std::string by =
        match ? ", matched by " + match->MatchKind(*aircraft).value_or("") : std::string();
    logger_.Info("Aircraft profile for {Title} ({Path}): {Profile}{By}", aircraft->Title,
                 aircraft->Path.value_or("file not known yet"), LVarLog::ProfileText(match), by);
  }
}

std::vector<FlightEvent> FlightService::TakeEventsLocked() {
  std::vector<FlightEvent> events;
  events.swap(pendingEvents_);
  return events;
}

// Call without holding mutex_. The events go out in the order the engine raised them.
void FlightService::RaiseEvents(const std::vector<FlightEvent>& events) {
  for (const auto& event : events) flightEventRaised_.Raise(event);
}

void FlightService::WarnSettingsUnreadable(const std::exception& error) {
  const std::int64_t nowMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Monotonic()).count();
  const std::int64_t intervalMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(SettingsWarningInterval).count();
  std::int64_t last = lastSettingsWarningMs_.load();
  // The minimum value means no warning has been written yet. It is tested first because
  // subtracting it from the current time would overflow.
  if (last != std::numeric_limits<std::int64_t>::min() && nowMs - last < intervalMs) return;
  // Only the thread that moves the mark writes the line.
  if (!lastSettingsWarningMs_.compare_exchange_strong(last, nowMs)) return;
  logger_.Warn(error, "Couldn't read the settings; going on with their defaults");
}

FlightSnapshot FlightService::Snapshot() const {
  const auto aircraft = AircraftOf(hub_.Current());
  std::lock_guard lock(mutex_);
  FlightSnapshot snapshot;
  // Left unset before the first sample, since the engine's starting phase would otherwise look
  // like an observed one.
  if (engine_.HasLastSample()) snapshot.Phase = engine_.Phase();
  snapshot.PhaseSince = engine_.PhaseSince();
  snapshot.Powered = engine_.Powered();
  snapshot.Cabin = cabin_;
  if (profile_) snapshot.ProfileName = profile_->Name;
  snapshot.DepartureAt = engine_.DepartureAt();
  snapshot.DepartureSource = engine_.DepartureSource();
  snapshot.DepartureSkipped = engine_.DepartureSkipped();
  snapshot.TakeoffAt = engine_.TakeoffAt();
  snapshot.LandedAt = engine_.LandedAt();
  snapshot.Plan = calculator_.Plan();
  snapshot.Info = info_;
  snapshot.PlanStatus = planStatus_;
  snapshot.Importing = importing_;
  snapshot.Warnings = WarningsLocked(aircraft);
  snapshot.Signals =
      CabinSignalsSnapshot{signals_.Seatbelt(), signals_.NoSmoking(), SignSourceLocked(),
                           signals_.PaSourcesActive(), signals_.PaStuck()};
  return snapshot;
}

// Expects mutex_ to be held. The aircraft is passed in because the hub is asked before the lock is
// taken.
std::vector<std::string> FlightService::WarningsLocked(
    const std::optional<sim::SimAircraft>& aircraft) const {
  std::vector<std::string> warnings;
  const auto& plan = calculator_.Plan();
  if (!plan) return warnings;
  // The origin is checked only while parked before departure; afterwards the distance grows as a
  // matter of course. At 12.4 km the text says 12 km, and at exactly 5 km there is no warning.
  if (lastSample_ && lastSample_->OnGround && !engine_.DepartureAt() &&
      engine_.Phase() <= FlightPhase::DoorsClosed) {
    const double km = sim::Geo::DistanceKm(lastSample_->Lat, lastSample_->Lon, plan->Origin.Lat,
                                           plan->Origin.Lon);
    if (km > kPlanOriginWarningKm) {
      warnings.push_back("The flight plan departs from " + plan->Origin.Icao +
                         ", but the aircraft is " + FormatNumber(km, "F0") + " km away from it.");
    }
  }
  if (plan->AircraftIcao && aircraft) {
    const auto type = TypeFromAtcModel(aircraft->AtcModel);
    if (type && !Text::EqualsOrdinalIgnoreCase(*plan->AircraftIcao, *type)) {
      warnings.push_back("The flight plan is for a " + *plan->AircraftIcao +
                         ", but the sim aircraft reports " + *type + ".");
    }
  }
  return warnings;
}

// Empty unless the profile can tell at least one sign. A missing version or verification note is
// left out of the text.
std::optional<std::string> FlightService::SignSourceLocked() const {
  if (!profile_ || (!profile_->Seatbelt && !profile_->NoSmoking)) return std::nullopt;
  std::string text = profile_->Name.value_or("");
  if (profile_->AircraftVersion && !profile_->AircraftVersion->empty()) {
    text += " (aircraft " + *profile_->AircraftVersion + ")";
  }
  if (profile_->LastVerified && !profile_->LastVerified->empty()) {
    text += ", verified " + *profile_->LastVerified;
  }
  if (text.empty()) return std::nullopt;
  return text;
}

std::vector<FlightTrack::ExportSegment> FlightService::Track() const {
  std::lock_guard lock(mutex_);
  return track_.Export();
}

std::optional<sim::FlightPlan> FlightService::Plan() const {
  std::lock_guard lock(mutex_);
  return calculator_.Plan();
}

std::optional<AircraftProfile> FlightService::Profile() const {
  std::lock_guard lock(mutex_);
  return profile_;
}

bool FlightService::PaActive() const {
  std::lock_guard lock(mutex_);
  return signals_.PaActive();
}

// Without a sample the engine does nothing and the list is empty. The calculated info stays as it
// was until the next sample.
void FlightService::ForcePhase(FlightPhase phase) {
  std::vector<FlightEvent> events;
  {
    std::lock_guard lock(mutex_);
    engine_.Force(phase);
    events = TakeEventsLocked();
  }
  RaiseEvents(events);
}

bool FlightService::DepartNow() {
  std::vector<FlightEvent> events;
  bool departed = false;
  {
    std::lock_guard lock(mutex_);
    departed = engine_.DepartNow();
    events = TakeEventsLocked();
  }
  RaiseEvents(events);
  return departed;
}

// Only sets a mark. The phase changes when the engine's boarding rule has held at the gate over
// the following samples.
void FlightService::MarkBoarding() {
  std::lock_guard lock(mutex_);
  engine_.SetBoardingMarked(true);
}

// Takes no request number, so an import still running can replace this plan when its answer
// arrives.
void FlightService::SetPlan(std::optional<sim::FlightPlan> plan, std::string status) {
  {
    std::lock_guard lock(mutex_);
    calculator_.SetPlan(std::move(plan));
    planStatus_ = std::move(status);
  }
  changed_.Raise();
}

// Runs the import on the calling thread and blocks until it ends. Returns the failure message; an
// empty result means success, but also an answer overtaken by a newer import or a service that is
// stopping.
std::optional<std::string> FlightService::ImportSimBrief(std::stop_token stop) {
  auto begun = BeginImport();
  if (auto* message = std::get_if<std::string>(&begun)) return std::move(*message);
  return RunImport(std::get<ImportTicket>(begun), std::move(stop));
}

// True once a worker thread is running. Failures are logged instead of thrown, since the callers
// are event handlers.
bool FlightService::StartImport() {
  {
    std::lock_guard lock(workersMutex_);
    if (stopping_) return false;
  }
  std::variant<ImportTicket, std::string> begun;
  try {
    begun = BeginImport();
  } catch (const std::exception& error) {
    logger_.Warn(error, "Couldn't read the settings; no SimBrief import");
    return false;
  }
  if (std::holds_alternative<std::string>(begun)) return false;
  const ImportTicket ticket = std::get<ImportTicket>(std::move(begun));

  try {
    std::lock_guard lock(workersMutex_);
    // Threads of earlier imports that have ended are joined here, so the list stays short.
    workers_.remove_if([](const Worker& worker) { return worker.Done->load(); });
    // Checked again under the same lock that adds the worker. The destructor sets the flag and
    // takes the list in one step, so a thread is either in that list or not started at all.
    if (stopping_) throw std::runtime_error("the flight service is stopping");
    auto done = std::make_shared<std::atomic<bool>>(false);
    // The ticket is copied because this call returns before the import ends. Exceptions are caught
    // inside the thread, as one escaping it would terminate the process.
    std::jthread thread([this, ticket, done](std::stop_token stop) {
      try {
        RunImport(ticket, std::move(stop));
      } catch (const std::exception& error) {
        logger_.Error(error, "SimBrief import failed");
      } catch (...) {
        logger_.Error("SimBrief import failed");
      }
      // Must stay the last step. Once the flag is seen, StartImport joins this thread while
      // holding workersMutex_, so anything after it that took the mutex would deadlock.
      done->store(true);
    });
    workers_.push_back(Worker{std::move(thread), std::move(done)});
  } catch (const std::exception& error) {
    logger_.Warn(error, "SimBrief import not started");
    // BeginImport has already marked an import as running, and without this the mark would stay.
    // The lock_guard of the try block is gone by now, so EndImport can take workersMutex_ through
    // Stopping.
    EndImport(ticket.Request);
    return false;
  }
  return true;
}

// Returns either a ticket or the message for a missing identity. The ticket fixes the identity for
// this request, so a later settings change does not affect it. Request numbers rise by one, which
// lets answers be put in order.
std::variant<FlightService::ImportTicket, std::string> FlightService::BeginImport() {
  const auto identity = settings_.Get()->SimBriefIdentity;
  if (Blank(identity)) return std::string(MissingIdentityMessage);
  ImportTicket ticket{0, *identity};
  {
    std::lock_guard lock(mutex_);
    ticket.Request = ++lastImportRequest_;
    importing_ = true;
  }
  changed_.Raise();
  return ticket;
}

// Keeps an older answer from replacing a newer one. If requests 1 and 2 run together and 2 answers
// first, the mark becomes 2 and answer 1 is refused; if 1 answers first, both are applied in turn.
// A failed answer moves the mark too.
bool FlightService::ApplyAnswerLocked(std::uint64_t request) {
  if (request <= lastAppliedRequest_) return false;
  lastAppliedRequest_ = request;
  return true;
}

void FlightService::EndImport(std::uint64_t request) {
  {
    std::lock_guard lock(mutex_);
    // An older request ending leaves the newer one running.
    if (request == lastImportRequest_) importing_ = false;
  }
  // A request abandoned because the service is going away reports to nobody.
  if (!Stopping()) changed_.Raise();
}

// Takes workersMutex_, so the caller must not hold it.
bool FlightService::Stopping() {
  std::lock_guard lock(workersMutex_);
  return stopping_;
}

// Runs on a worker thread or on the caller of ImportSimBrief. No lock is held during the request,
// so samples keep flowing while it waits.
std::optional<std::string> FlightService::RunImport(const ImportTicket& ticket,
                                                    std::stop_token stop) {
  const auto end = [this, &ticket] { EndImport(ticket.Request); };
  std::optional<std::string> result;
  try {
    auto answer = simBrief_.FetchLatest(ticket.Identity, std::move(stop));
    if (Stopping()) {
      end();
      return std::nullopt;
    }
    if (!answer.Ok()) {
      const auto& error = answer.Error();
      std::string message =
          error.Kind == SimBriefErrorKind::TimedOut ? std::string(TimedOutMessage) : error.Message;
      {
        // A failure changes only the status text; the plan loaded before stays in use. The caller
        // gets the message even when a newer import has overtaken this one.
        std::lock_guard lock(mutex_);
        if (ApplyAnswerLocked(ticket.Request)) planStatus_ = "SimBrief import failed: " + message;
      }
      logger_.Warn("SimBrief import failed: {Message}", message);
      result = std::move(message);
    } else {
      const sim::FlightPlan& plan = answer.Plan();
      const std::string ofp = plan.OfpId.value_or("");
      bool applied = false;
      {
        std::lock_guard lock(mutex_);
        applied = ApplyAnswerLocked(ticket.Request);
        if (applied) {
          calculator_.SetPlan(plan);
          planStatus_ = std::string(Text::Trim("SimBrief OFP " + ofp + " loaded"));
        }
      }
      if (applied) {
        changed_.Raise();
        logger_.Info("Loaded SimBrief OFP {Ofp}: {Origin} → {Destination}", ofp, plan.Origin.Icao,
                     plan.Destination.Icao);
        // Called without the lock, because switching the source leads to OnSourceChanged, which
        // takes it.
        SwitchMockTo(plan);
      } else {
        logger_.Info("SimBrief OFP {Ofp} arrived after a newer import and is not used", ofp);
      }
    }
  } catch (...) {
    // Clears the importing mark before the exception goes on to the worker's handler or to the
    // caller of ImportSimBrief.
    end();
    throw;
  }
  end();
  return result;
}

void FlightService::SwitchMockTo(const sim::FlightPlan& plan) {
  const auto mock = AsMock(hub_.Current());
  if (!mock) return;
  const auto& flown = mock->Scenario()->Plan;
  // Importing the plan the mock already flies must not restart its flight. If either ID is
  // missing, the plans cannot be compared and the switch is made. It cannot loop, as
  // OnSourceChanged starts no import for a mock.
  if (flown && flown->OfpId && plan.OfpId && *flown->OfpId == *plan.OfpId) return;
  // The switch sets the plan again through the source change, marked as flown by the mock.
  hub_.UseMock(sim::MockScenario::FromPlan(std::make_shared<const sim::FlightPlan>(plan), clock_));
}

// Text that AircraftProfiles does not recognise is used as it is, trimmed. Blank text gives no
// type, and WarningsLocked then skips the comparison.
std::optional<std::string> FlightService::TypeFromAtcModel(std::string_view atcModel) {
  if (Text::IsNullOrWhiteSpace(atcModel)) return std::nullopt;
  if (auto type = AircraftProfiles::AtcModelType(atcModel)) return type;
  return std::string(Text::Trim(atcModel));
}

}  // namespace aislewing::flight

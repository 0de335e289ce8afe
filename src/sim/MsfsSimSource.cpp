/*
 * Runs SimConnect sessions on its own thread, turns the simulator's messages into telemetry
 * samples and reconnects after a session ends. Run creates a client, subscribes the handlers,
 * opens and attaches it, then ticks a heartbeat until the quit signal fires. The handlers store
 * the latest values, and a telemetry frame with a loaded flight builds one sample from them.
 * sessionMutex_ guards the client and watched values, publishMutex_ the last sample,
 * identityMutex_ the name and aircraft. Where locks nest, publishMutex_ is taken before
 * sessionMutex_, and sessionMutex_ before identityMutex_.
 */
#include "sim/MsfsSimSource.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_set>

#include "common/Text.hpp"

namespace aislewing::sim {

namespace {

namespace sc = simconnect;

// A data definition and its request share one id. Watched variables use ids 200 to 399, one each,
// which is exactly the room kMaxLVars needs; raising that limit means moving kLVarEnd too.
constexpr std::uint32_t kTelemetry = 1, kAircraftState = 2, kDoors = 3, kIdentity = 5,
                        kAircraftLoadedState = 6, kLVarBase = 200, kLVarEnd = 400;
constexpr std::uint32_t kPauseEvent = 1, kAircraftLoadedEvent = 2;
constexpr int kMaxLVars = 200;
constexpr int kMaxDoors = 16;
// At 60 frames a second, frames are about 16.7 ms apart, so every third one goes out. Staying just
// under 50 ms lets that third frame pass even when it comes slightly early.
constexpr auto kPublishEvery = std::chrono::milliseconds(48);
constexpr auto kHeartbeatAfter = std::chrono::milliseconds(950);

constexpr int kNonFlightCameras2024[] = {0, 9, 10, 11, 12, 13, 19, 29, 30, 31, 32, 33};
constexpr int kNonFlightCameras2020[] = {0, 11, 12, 13, 14, 15, 19};
// These cameras are also in the 2024 non-flight list, so showing the map holds the position as
// well as arming a new flight.
constexpr int kWorldMapCameras[] = {10, 30, 33};

template <std::size_t N>
bool In(const int (&set)[N], int value) {
  return std::find(std::begin(set), std::end(set), value) != std::end(set);
}

// For requests sent only on change, epsilon is how far the value must move before SimConnect sends
// it again.
Datum Number(std::string name, std::string unit, float epsilon = 0) {
  return {std::move(name), std::move(unit), DataType::Float64, epsilon};
}

// The order matters, because the values are read back by index: 0 to 15 fill the sample's fields
// in turn, 16 to 18 are the clock, 19 the rate, 20 the ground flag and 21 the camera. Add new
// entries at the end.
const std::vector<Datum>& TelemetryDatums() {
  static const std::vector<Datum> datums = {
      Number("PLANE LATITUDE", "degrees"),
      Number("PLANE LONGITUDE", "degrees"),
      Number("PLANE ALTITUDE", "feet"),
      Number("PLANE ALT ABOVE GROUND", "feet"),
      Number("PLANE HEADING DEGREES TRUE", "degrees"),
      Number("GPS GROUND TRUE TRACK", "degrees"),
      Number("GROUND VELOCITY", "knots"),
      Number("AIRSPEED TRUE", "knots"),
      Number("AIRSPEED INDICATED", "knots"),
      Number("VERTICAL SPEED", "feet per minute"),
      Number("PLANE PITCH DEGREES", "degrees"),
      Number("PLANE BANK DEGREES", "degrees"),
      Number("VELOCITY BODY Z", "feet per second"),
      Number("AMBIENT TEMPERATURE", "celsius"),
      Number("AMBIENT WIND DIRECTION", "degrees"),
      Number("AMBIENT WIND VELOCITY", "knots"),
      Number("ZULU TIME", "seconds"),
      Number("ZULU DAY OF YEAR", "number"),
      Number("ZULU YEAR", "number"),
      Number("SIMULATION RATE", "number"),
      Number("SIM ON GROUND", "bool"),
      Number("CAMERA STATE", "number"),
  };
  return datums;
}

// Also read by index: 0 is the engine count, 1 to 4 the combustion flags, 5 to 10 the switches,
// voltage and handles. The half-volt epsilon keeps small bus voltage swings from triggering
// messages.
const std::vector<Datum>& AircraftStateDatums() {
  static const std::vector<Datum> datums = {
      Number("NUMBER OF ENGINES", "number"),
      Number("GENERAL ENG COMBUSTION:1", "bool"),
      Number("GENERAL ENG COMBUSTION:2", "bool"),
      Number("GENERAL ENG COMBUSTION:3", "bool"),
      Number("GENERAL ENG COMBUSTION:4", "bool"),
      Number("ELECTRICAL MASTER BATTERY", "bool"),
      Number("ELECTRICAL MAIN BUS VOLTAGE", "volts", 0.5f),
      Number("CABIN SEATBELTS ALERT SWITCH", "bool"),
      Number("CABIN NO SMOKING ALERT SWITCH", "bool"),
      Number("GEAR HANDLE POSITION", "bool"),
      Number("FLAPS HANDLE INDEX", "number"),
  };
  return datums;
}

// The order matches the first four fields of the SimAircraft that OnIdentity builds.
const std::vector<Datum>& IdentityDatums() {
  static const std::vector<Datum> datums = {
      {"TITLE", std::nullopt, DataType::String256, 0},
      {"ATC MODEL", std::nullopt, DataType::String64, 0},
      {"ATC ID", std::nullopt, DataType::String32, 0},
      {"LIVERY NAME", std::nullopt, DataType::String256, 0},
  };
  return datums;
}

// Each message gets a new vector, so a reader holding the previous one keeps a consistent set
// while newer values replace it.
std::shared_ptr<const std::vector<double>> Numbers(const std::vector<DatumValue>& values) {
  auto numbers = std::make_shared<std::vector<double>>();
  numbers->reserve(values.size());
  for (const auto& value : values) numbers->push_back(value.Number);
  return numbers;
}

// Entries absent from a short message read as 0 instead of running past the end.
double At(const std::vector<double>& values, std::size_t index) {
  return index < values.size() ? values[index] : 0;
}

// The century rule matters because SimClock accepts 1900 to 2200: 1900 and 2100 are common years,
// 2000 is a leap year.
bool IsLeapYear(int year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

}  // namespace

// The eleven zeros match AircraftStateDatums and serve until the first aircraft state message, so
// readers can dereference the pointer without a null check.
MsfsSimSource::MsfsSimSource(WatchedLVarsFunction watchedLVars, DoorCountFunction doorCount,
                             Logger logger, Clock& clock, ClientFactory clients)
    : watchedLVars_(std::move(watchedLVars)),
      doorCount_(std::move(doorCount)),
      logger_(std::move(logger)),
      clock_(clock),
      clients_(std::move(clients)),
      aircraftStateValues_(std::make_shared<const std::vector<double>>(11, 0.0)) {}

MsfsSimSource::~MsfsSimSource() {
  Dispose();
}

std::string MsfsSimSource::Name() const {
  std::lock_guard lock(identityMutex_);
  return name_;
}

std::optional<SimAircraft> MsfsSimSource::Aircraft() const {
  std::lock_guard lock(identityMutex_);
  return aircraft_;
}

// lastCamera_ is -1 until a session's first telemetry frame, so before that the answer is unknown
// rather than false.
std::optional<bool> MsfsSimSource::FlightLoaded() const {
  if (lastCamera_.load() < 0) return std::nullopt;
  return flightLoadedValue_.load();
}

std::optional<std::string> MsfsSimSource::LoadError() const {
  std::lock_guard lock(identityMutex_);
  return loadError_;
}

// Does nothing while a thread is held. Dispose moves the thread out, so a later Start can launch a
// new one.
void MsfsSimSource::Start() {
  std::lock_guard lock(runMutex_);
  if (run_.joinable()) return;
  run_ = std::jthread([this](std::stop_token stop) { Run(std::move(stop)); });
}

// The thread is moved out under the lock and joined outside it, so a second call finds nothing to
// join. Stop is requested before the quit signal, so Run sees it on waking and leaves instead of
// reconnecting. Call this from a thread other than the run thread, which cannot join itself.
void MsfsSimSource::Dispose() {
  std::jthread run;
  {
    std::lock_guard lock(runMutex_);
    run = std::move(run_);
  }
  if (!run.joinable()) return;
  run.request_stop();
  {
    std::lock_guard lock(sessionMutex_);
    if (quitSignal_) quitSignal_->request_stop();
  }
  run.join();
}

void MsfsSimSource::SetWaiting() {
  connection_.store(SimConnection::Connecting);
  std::lock_guard lock(identityMutex_);
  name_ = WaitingName;
}

// Each pass is one attempt at a session. A refused open, a failure or a quit leads to a wait of
// RetryDelay and a fresh client. A SimConnect load error ends the thread for good; run_ stays
// joinable then, so Start has no effect until Dispose is called.
void MsfsSimSource::Run(std::stop_token stop) {
  while (!stop.stop_requested()) {
    std::shared_ptr<SimConnectClient> client;
    // A stop source cannot be rearmed, so each session gets its own. The handlers share ownership
    // and can still signal it after the session has ended, without touching the next one.
    auto quit = std::make_shared<std::stop_source>();
    try {
      client = clients_();
      // Before the open: the simulator's answer may come at once, and a message nobody listens
      // to is dropped.
      Subscribe(client, quit);
      {
        std::lock_guard lock(sessionMutex_);
        currentClient_ = client;
        quitSignal_ = quit;
      }
      if (!client->Open("Aislewing")) {
        // No session began: nothing to reset and nobody to tell, every 5 s while the simulator
        // is down.
        Abandon(client);
        SetWaiting();
        clock_.SleepFor(RetryDelay, stop);
        continue;
      }
    } catch (const SimConnectLoadError& error) {
      // The client is null here when the factory itself threw.
      if (client) Abandon(client);
      {
        std::lock_guard lock(identityMutex_);
        loadError_ = LoadErrorText;
        name_ = std::string("MSFS 2024 (") + LoadErrorText + ")";
      }
      connection_.store(SimConnection::Disconnected);
      logger_.Error(error, "Can't load SimConnect");
      return;
    } catch (const std::exception& error) {
      if (client) Abandon(client);
      logger_.Error(error, "SimConnect session failed");
      if (stop.stop_requested()) return;
      SetWaiting();
      clock_.SleepFor(RetryDelay, stop);
      continue;
    }

    {
      std::lock_guard lock(identityMutex_);
      loadError_.reset();
    }
    try {
      Attach(*client);
      // The sleep below watches only the quit token, so a stop of the thread is forwarded to it.
      // If stop was requested during Attach, the callback runs at once and nothing is missed.
      std::stop_callback cancel(stop, [quit] { quit->request_stop(); });
      Clock::Duration next = clock_.Monotonic() + HeartbeatPeriod;
      while (!stop.stop_requested() && clock_.SleepUntil(next, quit->get_token())) {
        Heartbeat();
        next += HeartbeatPeriod;
        // After a late wake the schedule restarts from now, which avoids a burst of heartbeats for
        // the periods that were missed.
        if (const auto now = clock_.Monotonic(); next <= now) next = now + HeartbeatPeriod;
      }
    } catch (const std::exception& error) {
      // The session is over before the failure is told: an open answer the pump hands over
      // from here on belongs to no session and is ignored.
      Detach(client);
      logger_.Error(error, "SimConnect session failed");
    }
    EndSession(client);
    if (stop.stop_requested()) return;
    SetWaiting();
    clock_.SleepFor(RetryDelay, stop);
  }
}

void MsfsSimSource::Subscribe(const std::shared_ptr<SimConnectClient>& client,
                              const std::shared_ptr<std::stop_source>& quit) {
  // The handlers hold the client weakly (it owns them) and end the session on any failure, so
  // a refused call on the pump thread is reported like any other session failure.
  std::weak_ptr<SimConnectClient> weak = client;
  const auto guarded = [this, quit](auto&& body) {
    try {
      body();
    } catch (const std::exception& error) {
      logger_.Error(error, "SimConnect session failed");
      quit->request_stop();
    }
  };
  client->Opened().Subscribe([this, weak, guarded](const OpenInfo& info) {
    guarded([&] {
      if (auto strong = weak.lock()) OnOpened(strong, info);
    });
  });
  client->Quit().Subscribe([this, quit] {
    logger_.Info("The sim has quit");
    std::lock_guard lock(sessionMutex_);
    quit->request_stop();
  });
  client->Error().Subscribe([this](const SimConnectError& error) {
    logger_.Warn("SimConnect {Exception} (packet {SendId}, index {Index}): {Context}",
                 error.Exception, error.SendId, error.Index, error.Context);
  });
  client->SystemEvent().Subscribe([this](std::uint32_t eventId, std::uint32_t data) {
    // Pause_EX1 carries flags for the kinds of pause, with 0 for none, so every nonzero value
    // counts as paused.
    if (eventId == kPauseEvent) paused_.store(data != 0);
  });
  client->SystemEventFilename().Subscribe(
      [this, weak, guarded](std::uint32_t eventId, const std::string& file) {
        if (eventId != kAircraftLoadedEvent) return;
        guarded([&] {
          logger_.Info("Aircraft loaded event: {File}", file);
          {
            std::lock_guard lock(identityMutex_);
            // Cleared before the request below, so the path in the answer is not held back by one
            // ignored earlier.
            fileTracker_.Ignored.reset();
          }
          if (auto strong = weak.lock()) {
            strong->RequestSystemState(kAircraftLoadedState, "AircraftLoaded");
          }
        });
      });
  client->SystemState().Subscribe([this, weak, guarded](std::uint32_t requestId, std::uint32_t,
                                                        float, const std::string& text) {
    if (requestId != kAircraftLoadedState) return;
    guarded([&] {
      if (auto strong = weak.lock()) OnAircraftFile(*strong, text);
    });
  });
  client->Data().Subscribe([this, weak, guarded](std::uint32_t requestId, std::uint32_t,
                                                 const std::vector<DatumValue>& values) {
    guarded([&] {
      if (auto strong = weak.lock()) OnData(*strong, requestId, values);
    });
  });
}

// Definitions come before the requests that name them, and the watched items are defined without
// an aircraft because none is known yet. OnIdentity defines them again once the title arrives.
void MsfsSimSource::Attach(SimConnectClient& client) {
  client.Define(kTelemetry, TelemetryDatums());
  client.Define(kAircraftState, AircraftStateDatums());
  client.Define(kIdentity, IdentityDatums());
  DefineWatched(client, std::nullopt);
  // Telemetry has no changed flag, so it comes every sim frame even when nothing moves and sets
  // the pace for publishing. The other data requests report only changes.
  client.RequestData(kTelemetry, kTelemetry, sc::PeriodSimFrame, 0);
  client.RequestData(kAircraftState, kAircraftState, sc::PeriodSimFrame, sc::FlagChanged);
  client.RequestData(kIdentity, kIdentity, sc::PeriodSecond, sc::FlagChanged);
  client.Subscribe(kPauseEvent, "Pause_EX1");
  client.Subscribe(kAircraftLoadedEvent, "AircraftLoaded");
  client.RequestSystemState(kAircraftLoadedState, "AircraftLoaded");
}

// Does nothing unless the client is still the current one, so the failure path in Run can detach
// first and let EndSession do it again. client_ is emptied under the same lock that OnOpened holds
// to fill it.
void MsfsSimSource::Detach(const std::shared_ptr<SimConnectClient>& client) {
  std::lock_guard lock(sessionMutex_);
  if (currentClient_ != client) return;
  currentClient_.reset();
  quitSignal_.reset();
  client_.Store(nullptr);
}

void MsfsSimSource::Abandon(const std::shared_ptr<SimConnectClient>& client) {
  Detach(client);
  client->Dispose();
}

// Listeners are told last, when the client is disposed and the session's state is back to its
// defaults.
void MsfsSimSource::EndSession(const std::shared_ptr<SimConnectClient>& client) {
  Abandon(client);
  ResetSession();
  clientClosed_.Raise();
}

// The flight and clock flags return to true and the camera to -1, so the first bad frame of the
// next session counts as a change and is logged. Without telemetryValues_ no sample can be built
// until a new frame arrives.
void MsfsSimSource::ResetSession() {
  telemetryValues_.Store(nullptr);
  {
    std::lock_guard lock(publishMutex_);
    latest_.reset();
    lastPublish_.reset();
    newFlightPending_ = false;
  }
  paused_.store(false);
  flightLoadedValue_.store(true);
  lastCamera_.store(-1);
  flightView_.store(false);
  atZeroPosition_.store(false);
  clockSet_.store(true);
  watchedDefined_.store(false);
  lVarRequestCount_.store(0);
  nonFiniteLogged_.store(false);
  std::lock_guard lock(identityMutex_);
  aircraft_.reset();
  fileTracker_ = AircraftFileTracker{};
}

// Replaces the door and variable requests with those for the given aircraft. Old requests are
// stopped first, then the value arrays are resized, and only then do new requests start, so each
// new reply finds its slot. Going from 40 variables to 25 stops ids 200 to 239 and starts 200 to
// 224.
void MsfsSimSource::DefineWatched(SimConnectClient& client,
                                  const std::optional<SimAircraft>& aircraft) {
  const SimAircraft* given = aircraft ? &*aircraft : nullptr;
  // With no door count function one door is watched. A count of 0 becomes 1, and 20 becomes 16.
  const int doors = std::clamp(doorCount_ ? doorCount_(given) : 1, 1, kMaxDoors);
  std::vector<std::string> names;
  if (watchedLVars_) {
    std::unordered_set<std::string> seen;
    for (auto& name : watchedLVars_(given)) {
      // The limit counts distinct names, since duplicates are dropped below, and keeps the ids
      // under kLVarEnd.
      if (static_cast<int>(names.size()) == kMaxLVars) break;
      if (seen.insert(name).second) names.push_back(std::move(name));
    }
  }

  if (watchedDefined_.load()) client.StopRequest(kDoors, kDoors);
  std::vector<Datum> doorDatums;
  for (int i = 0; i < doors; ++i) {
    doorDatums.push_back(
        Number("INTERACTIVE POINT OPEN:" + std::to_string(i), "percent over 100", 0.25f));
  }
  client.Define(kDoors, doorDatums);
  const int active = lVarRequestCount_.exchange(0);
  for (int i = 0; i < active; ++i) {
    client.StopRequest(kLVarBase + i, kLVarBase + i);
  }
  {
    std::lock_guard lock(sessionMutex_);
    // Values read as 0 until the first message for the new definitions arrives.
    doorValues_.assign(doors, 0.0);
    lVarNames_ = names;
    lVarValues_.assign(names.size(), 0.0);
  }
  client.RequestData(kDoors, kDoors, sc::PeriodSimFrame, sc::FlagChanged);
  watchedDefined_.store(true);
  for (std::size_t i = 0; i < names.size(); ++i) {
    const auto id = static_cast<std::uint32_t>(kLVarBase + i);
    client.Define(id, {Number(names[i], "number")});
    client.RequestData(id, id, sc::PeriodSimFrame, sc::FlagChanged);
  }
  lVarRequestCount_.store(static_cast<int>(names.size()));
}

void MsfsSimSource::OnOpened(const std::shared_ptr<SimConnectClient>& client,
                             const OpenInfo& info) {
  const std::string display = DisplayName(info.ApplicationName);
  {
    // Checked and taken under the session lock, so a session that ended (a set-up that failed
    // while the answer was on its way) is never reopened and its client never offered.
    std::lock_guard session(sessionMutex_);
    if (currentClient_ != client) return;
    {
      std::lock_guard lock(identityMutex_);
      baseName_ = display;
      name_ = display;
    }
    // Selects the camera list in UpdateFlightLoaded and turns off the world map check for 2020.
    isMsfs2020_.store(display == "MSFS 2020");
    logger_.Info("Connected to {App} {Version} (SimConnect {SimConnect})", info.ApplicationName,
                 info.AppVersion, info.SimConnectVersion);
    connection_.store(SimConnection::Connected);
    client_.Store(client);
  }
  // Raised after the session lock is released, so a listener may call into code that takes it.
  clientOpened_.Raise(client);
}

// SunRise and KittyHawk are the application names the 2024 and 2020 simulators report. A name
// matching no rule is shown unchanged.
std::string MsfsSimSource::DisplayName(const std::string& applicationName) {
  if (applicationName == "SunRise") return "MSFS 2024";
  if (applicationName == "KittyHawk") return "MSFS 2020";
  if (applicationName.find("2024") != std::string::npos) return "MSFS 2024";
  return applicationName;
}

void MsfsSimSource::OnData(SimConnectClient&, std::uint32_t requestId,
                           const std::vector<DatumValue>& values) {
  if (requestId == kTelemetry) {
    auto numbers = Numbers(values);
    const auto& v = *numbers;
    // Stored before the check because Publish builds its sample from this slot, not from the
    // argument.
    telemetryValues_.Store(numbers);
    if (UpdateFlightLoaded(At(v, 21), At(v, 0), At(v, 1), At(v, 17), At(v, 18))) Publish(false);
  } else if (requestId == kAircraftState) {
    aircraftStateValues_.Store(Numbers(values));
  } else if (requestId == kDoors) {
    std::lock_guard lock(sessionMutex_);
    // A reply of another size, such as one sent before the doors were redefined, is dropped.
    if (values.size() != doorValues_.size()) return;
    for (std::size_t i = 0; i < values.size(); ++i) doorValues_[i] = values[i].Number;
  } else if (requestId == kIdentity) {
    OnIdentity(values);
  } else if (requestId >= kLVarBase && requestId < kLVarEnd) {
    std::lock_guard lock(sessionMutex_);
    // Request 205 belongs to entry 5. The bounds check drops late replies for entries that no
    // longer exist.
    const std::size_t index = requestId - kLVarBase;
    if (index < lVarValues_.size() && values.size() == 1) lVarValues_[index] = values[0].Number;
  }
}

// Builds the aircraft from the identity strings and the latest engine count, or 2 while that count
// is not positive. A new title resets the file tracker, redefines the watched items and asks for
// the aircraft file again. When other fields change under the same title, only aircraft_ is
// replaced.
void MsfsSimSource::OnIdentity(const std::vector<DatumValue>& values) {
  const auto text = [&](std::size_t index) {
    return index < values.size() && values[index].Text ? *values[index].Text : std::string();
  };
  int engines = RoundToInt(At(*aircraftStateValues_.Load(), 0));
  if (engines <= 0) engines = 2;

  SimAircraft aircraft{text(0), text(1), text(2), text(3), engines, std::nullopt};
  bool newTitle;
  {
    std::lock_guard lock(identityMutex_);
    if (aircraft_ && aircraft_->Title != aircraft.Title) fileTracker_.Reset();
    aircraft.Path = fileTracker_.Current;
    newTitle = !aircraft_ || aircraft_->Title != aircraft.Title;
    aircraft_ = aircraft;
  }
  if (!newTitle) return;
  logger_.Info("Aircraft: {Title}", aircraft.Title);
  // Copied out under the lock and used after it, because DefineWatched takes sessionMutex_ itself
  // and would deadlock.
  std::shared_ptr<SimConnectClient> client;
  {
    std::lock_guard lock(sessionMutex_);
    client = currentClient_;
  }
  if (!client) return;
  DefineWatched(*client, aircraft);
  client->RequestSystemState(kAircraftLoadedState, "AircraftLoaded");
}

// The tracker decides whether the path is accepted. If the aircraft is known, an accepted path is
// added to it and the watched items are redefined from a copy, outside identityMutex_. If not,
// OnIdentity takes the path from the tracker later.
void MsfsSimSource::OnAircraftFile(SimConnectClient& client, const std::string& path) {
  std::optional<SimAircraft> changed;
  bool accepted;
  std::optional<std::string> previous;
  {
    std::lock_guard lock(identityMutex_);
    previous = fileTracker_.Current;
    accepted = fileTracker_.Offer(path);
    if (accepted && aircraft_) {
      aircraft_->Path = path;
      changed = aircraft_;
    }
  }
  if (accepted) {
    logger_.Info("Aircraft file: {Path}", path);
    if (changed) DefineWatched(client, changed);
  } else if (!Text::IsNullOrWhiteSpace(path) && path != previous) {
    logger_.Info("Aircraft file ignored until the aircraft loads: {Path}", path);
  }
}

// For 2020 the list alone decides. Otherwise camera 14 keeps the previous answer: after camera 2
// it still counts as a flight view, after camera 12 it does not. Numbers above 33 are never a
// flight view.
bool MsfsSimSource::IsFlightView(int camera, bool isMsfs2020, bool previous) {
  if (isMsfs2020) return !In(kNonFlightCameras2020, camera);
  if (camera == 14) return previous;
  if (camera > 33) return false;
  return !In(kNonFlightCameras2024, camera);
}

// A flight counts as loaded only when the camera, the position and the clock all pass. Each check
// swaps its result into an atomic, so messages are logged on a change and not every frame.
bool MsfsSimSource::UpdateFlightLoaded(double camera, double lat, double lon, double day,
                                       double year) {
  const int cam = RoundToInt(camera);
  const bool is2020 = isMsfs2020_.load();
  const bool view = IsFlightView(cam, is2020, flightView_.load());
  flightView_.store(view);
  if (lastCamera_.exchange(cam) != cam) {
    logger_.Info("Camera state {Camera}{Note}", cam,
                 view ? "" : ": no flight loaded, holding the last position");
  }
  if (!is2020 && In(kWorldMapCameras, cam)) {
    bool armed = false;
    {
      std::lock_guard lock(publishMutex_);
      // The flag stays set until Publish puts it on a sample, so the message appears once however
      // long the map is open.
      if (!newFlightPending_) armed = newFlightPending_ = true;
    }
    if (armed) logger_.Info("World map shown: the next flight is a new one");
  }
  // A position that is not a number is as unusable as 0/0: the frame is held.
  const bool zero =
      (lat == 0 && lon == 0) || !std::isfinite(lat) || !std::isfinite(lon);
  if (atZeroPosition_.exchange(zero) != zero && zero) {
    logger_.Info("Position 0° N 0° E: no flight loaded, holding the last position");
  }
  // A NaN day or year fails these comparisons and counts as a clock that is not set.
  const bool clockOk = day >= 1 && year >= 1900;
  if (clockSet_.exchange(clockOk) != clockOk && !clockOk) {
    logger_.Info("Sim clock not set (day {Day}, year {Year}): no flight loaded, holding the last "
                 "position",
                 day, year);
  }
  const bool loaded = view && !zero && clockOk;
  if (flightLoadedValue_.exchange(loaded) != loaded) {
    std::lock_guard lock(identityMutex_);
    name_ = loaded ? baseName_ : baseName_ + " (no flight loaded)";
  }
  return loaded;
}

// Builds and sends a sample unless one went out less than kPublishEvery ago; force skips that
// limit. It is raised outside the lock so handlers do not run while publishMutex_ is held.
void MsfsSimSource::Publish(bool force) {
  std::optional<SimTelemetry> toSend;
  {
    std::lock_guard lock(publishMutex_);
    const Clock::Duration now = clock_.Monotonic();
    if (!force && lastPublish_ && now - *lastPublish_ < kPublishEvery) return;
    auto sample = BuildTelemetry();
    if (!sample) return;
    lastPublish_ = now;
    // Kept before NewFlight is set on the outgoing copy, so a heartbeat that repeats latest_ does
    // not announce the flight again.
    latest_ = sample;
    toSend = std::move(sample);
    if (newFlightPending_) {
      toSend->NewFlight = true;
      newFlightPending_ = false;
    }
  }
  telemetryReceived_.Raise(*toSend);
}

// Fills quiet stretches once a first sample exists and nothing has gone out for 950 ms. With a
// flight loaded it builds a fresh sample from the stored values; otherwise it repeats the last
// one, marked as paused, which keeps the held position alive for listeners.
void MsfsSimSource::Heartbeat() {
  if (flightLoadedValue_.load()) {
    {
      // The scope ends before Publish, which locks the same mutex.
      std::lock_guard lock(publishMutex_);
      if (!latest_ || !lastPublish_ || clock_.Monotonic() - *lastPublish_ < kHeartbeatAfter) {
        return;
      }
    }
    Publish(true);
    return;
  }
  std::optional<SimTelemetry> toSend;
  {
    std::lock_guard lock(publishMutex_);
    const Clock::Duration now = clock_.Monotonic();
    if (!latest_ || !lastPublish_ || now - *lastPublish_ < kHeartbeatAfter) return;
    toSend = latest_;
    toSend->Paused = true;
    lastPublish_ = now;
  }
  telemetryReceived_.Raise(*toSend);
}

double MsfsSimSource::Finite(double value) {
  if (std::isfinite(value)) return value;
  // Warns once per session; ResetSession clears the flag.
  if (!nonFiniteLogged_.exchange(true)) {
    logger_.Warn("SimConnect sent a value that is not a finite number; reading it as 0");
  }
  return 0;
}

// Combines the latest values of every request into one sample, or returns nothing before the first
// telemetry frame. Doors and variables are copied into new containers, so samples already sent do
// not change with later messages.
std::optional<SimTelemetry> MsfsSimSource::BuildTelemetry() {
  const auto values = telemetryValues_.Load();
  if (!values) return std::nullopt;
  const auto state = aircraftStateValues_.Load();
  auto doors = std::make_shared<std::vector<double>>();
  auto lVars = std::make_shared<LVarMap>();
  {
    std::lock_guard lock(sessionMutex_);
    *doors = doorValues_;
    for (std::size_t i = 0; i < lVarNames_.size() && i < lVarValues_.size(); ++i) {
      (*lVars)[lVarNames_[i]] = lVarValues_[i];
    }
  }
  for (double& door : *doors) door = Finite(door);
  for (auto& entry : *lVars) entry.second = Finite(entry.second);

  const auto& v = *values;
  const auto& s = *state;
  // Only four combustion flags are requested, so a higher engine count is cut to 4.
  const int engines = std::clamp(RoundToInt(At(s, 0)), 0, 4);
  SimTelemetry sample;
  sample.SimTimeUtc =
      SimClock(Finite(At(v, 16)), Finite(At(v, 17)), Finite(At(v, 18)),
               clock_.UtcNow().ToParts().Year);
  // Entry i receives datum i, so swapping two lines here would silently swap two readings.
  double* const fields[] = {
      &sample.Lat,           &sample.Lon,           &sample.AltFt,
      &sample.AglFt,         &sample.HeadingTrue,   &sample.TrackTrue,
      &sample.GroundSpeedKt, &sample.TrueAirspeedKt, &sample.IndicatedAirspeedKt,
      &sample.VerticalSpeedFpm, &sample.PitchDeg,   &sample.BankDeg,
      &sample.BodyVelocityZFps, &sample.OutsideTempC, &sample.WindDirectionDeg,
      &sample.WindSpeedKt};
  for (std::size_t i = 0; i < std::size(fields); ++i) *fields[i] = Finite(At(v, i));
  const double rate = Finite(At(v, 19));
  // A rate that is zero, negative or not finite becomes 1.
  sample.SimRate = rate > 0 ? rate : 1;
  // The flags need no Finite call, because NaN > 0.5 is false.
  sample.OnGround = At(v, 20) > 0.5;
  sample.Paused = paused_.load();
  auto combustion = std::make_shared<std::vector<bool>>();
  for (int i = 0; i < engines; ++i) combustion->push_back(At(s, 1 + i) > 0.5);
  sample.EngineCombustion = std::move(combustion);
  sample.BatteryMaster = At(s, 5) > 0.5;
  sample.MainBusVolts = Finite(At(s, 6));
  sample.SeatbeltsSwitch = At(s, 7) > 0.5;
  sample.NoSmokingSwitch = At(s, 8) > 0.5;
  sample.GearHandleDown = At(s, 9) > 0.5;
  sample.FlapsHandleIndex = Finite(At(s, 10));
  sample.DoorsOpen = std::move(doors);
  sample.LVars = std::move(lVars);
  return sample;
}

// Converting an out-of-range double to int is undefined, so large values stop at the int limits
// and NaN gives 0. In the default rounding mode halves go to the even neighbour: 2.5 gives 2 and
// 3.5 gives 4.
int MsfsSimSource::RoundToInt(double value) {
  if (std::isnan(value)) return 0;
  const double rounded = std::nearbyint(value);
  if (rounded >= 2147483648.0) return std::numeric_limits<int>::max();
  if (rounded <= -2147483648.0) return std::numeric_limits<int>::min();
  return static_cast<int>(rounded);
}

// Adds day of year and seconds to 1 January UTC, forcing each into range. Day 60 is 1 March in
// 2023 but 29 February in 2024, and day 366 of 2023 becomes 365. A year outside 1900 to 2200 is
// replaced by currentYear.
DateTimeOffset MsfsSimSource::SimClock(double seconds, double day, double year, int currentYear) {
  int y = RoundToInt(year);
  if (y < 1900 || y > 2200) y = currentYear;
  const int days = IsLeapYear(y) ? 366 : 365;
  const int d = std::clamp(RoundToInt(day), 1, days);
  // The upper bound keeps the time within the day: 86400 becomes 23:59:59.999.
  const double time = std::isnan(seconds) ? 0 : std::clamp(seconds, 0.0, 86399.999);
  const std::int64_t ticks = DateTimeOffset::FromParts(y, 1, 1, 0, 0, 0).UtcTicks() +
                             static_cast<std::int64_t>(d - 1) * DateTimeOffset::TicksPerDay +
                             static_cast<std::int64_t>(time * DateTimeOffset::TicksPerSecond);
  return DateTimeOffset{ticks, 0};
}

}  // namespace aislewing::sim

#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/Clock.hpp"
#include "common/Event.hpp"
#include "common/Log.hpp"
#include "flight/BridgeSettingsStore.hpp"
#include "flight/FlightEvent.hpp"
#include "flight/FlightService.hpp"
#include "ife/IVideoCheck.hpp"
#include "ife/ResolutionService.hpp"
#include "ife/SafetyAdminBody.hpp"
#include "ife/SafetyBody.hpp"
#include "ife/SafetySeatList.hpp"
#include "ife/SafetyTimeline.hpp"
#include "registry/SafetyVideoResolution.hpp"
#include "sim/SimHub.hpp"

namespace aislewing::ife {

/// The cabin's safety-video programme: which video each seat group (cabin class and language)
/// plays, one shared playback clock, the start on the departure (or from the bridge window), the
/// hold while the simulator is paused or an announcement runs, the end when everything has played
/// or every seat is done, and the availability checks of the candidate videos.
///
/// Threading: every public member may be called from any thread. `mutex_` guards the programme,
/// the checks, the reported durations and the cached assignment; it is held only for in-memory
/// work (never across a check, a settings read or an event). Flight events run in order on the
/// service's event thread and the automatic checks in order on its check thread, so no raising
/// thread waits on the network and no departure waits behind a check; each lane's own mutex
/// guards its queue. Check runs one at a time (`checkMutex_` guards the busy flag). Changed is
/// raised with no lock held.
class SafetyVideoService {
 public:
  /// Automatic checks skip videos checked less than this long ago.
  static constexpr std::chrono::seconds AutomaticMaxAge{600};
  /// The programme ends this long after its longest variant.
  static constexpr double EndMarginMs = 2000;
  /// Playing length of a video whose length nobody knows.
  static constexpr double UnknownLengthS = 1800;
  /// Crew demonstration when the settings give none.
  static constexpr double DefaultCrewDemoS = 300;
  /// Reported video durations outside (0, this] are ignored.
  static constexpr double MaxReportedDurationS = 14400;
  /// A reported duration replaces the stored one when they differ by this much.
  static constexpr double DurationChangeS = 0.5;

  /// Everything given must outlive the service.
  SafetyVideoService(ResolutionService& resolution, flight::FlightService& flight,
                     sim::SimHub& simHub, SafetySeatList& seats,
                     flight::BridgeSettingsStore& settings, IVideoCheck& videoCheck,
                     const Clock& clock,
                     Logger logger = Logger("Aislewing.Bridge.Cabin.SafetyVideoService"));
  /// Stops.
  ~SafetyVideoService();
  SafetyVideoService(const SafetyVideoService&) = delete;
  SafetyVideoService& operator=(const SafetyVideoService&) = delete;

  /// Subscribes to the resolution, the seats, the flight and the simulator hub, starts the worker
  /// and queues the automatic checks. Once.
  void Start();
  /// Unsubscribes, cancels a check in progress on the worker and joins it.
  void Stop();

  /// The programme as seats play it.
  SafetyBody Body() const;
  /// The programme with every candidate's check, for the bridge window.
  SafetyAdminBody Admin() const;
  /// Starts the programme (again from the beginning when it runs).
  void StartVideo(std::string_view why);
  /// Ends a running programme; nothing otherwise.
  void EndVideo(std::string_view why);
  /// The publisher's 100 ms step: applies the hold and the end rules; true when anything changed.
  bool Tick();
  /// Checks the candidate videos whose last check is at least `maxAge` old (zero: all of them),
  /// after a run in progress. A cancelled wait checks nothing; a check cancelled by `stop` stores
  /// nothing for its video and ends the run.
  void Check(std::chrono::seconds maxAge, std::stop_token stop);
  /// Stores the video duration a seat measured.
  void OnSeatStatus(const std::string& deviceId, const SafetyStatusBody& status);
  /// Waits until the work queued before the call has run on both threads (start-up, tests).
  void Flush();

  /// Raised when the programme or a check changed.
  Event<>& Changed() { return changed_; }

 private:
  struct Group {
    std::optional<std::string> CabinClass;
    std::optional<std::string> Language;
    friend bool operator==(const Group&, const Group&) = default;
  };
  struct Assignment {
    std::vector<Group> Groups;
    std::vector<SafetyVariant> Variants;
    SafetyVariant Default;
    std::vector<registry::SafetyVideoCandidate> Candidates;
  };
  using Work = std::function<void(std::stop_token)>;
  /// Work run in order on a thread of its own.
  struct Lane {
    std::mutex Mutex;
    std::condition_variable_any Changed;
    std::deque<Work> Queue;    ///< guarded by Mutex
    std::uint64_t Queued = 0;  ///< items ever queued; guarded by Mutex
    std::uint64_t Done = 0;    ///< items finished; guarded by Mutex
    std::jthread Thread;
  };

  /// The cached assignment, rebuilt when it was dropped or the seat groups changed. `seats` are
  /// the seats read now, or null to read them when needed. Under mutex_.
  const Assignment& AssignmentLocked(const std::vector<SafetySeat>* seats) const;
  Assignment BuildLocked(std::vector<Group> groups) const;
  SafetyVariant VariantLocked(const Group& group,
                              std::vector<registry::SafetyVideoCandidate>& candidates) const;
  double LengthLocked(const Assignment& assignment, double crewDemoS) const;
  SafetyBody BodyLocked(double crewDemoS) const;
  /// Check's run once it holds the check slot.
  void CheckDue(std::chrono::seconds maxAge, const std::stop_token& stop);
  std::optional<std::string> HoldReason() const;
  double CrewDemoS() const;
  void Reset(std::string_view why);
  void OnFlightEvent(const flight::FlightEvent& event);
  void OnPlanChanged();
  void Enqueue(Lane& lane, Work work);
  void RunLane(Lane& lane, std::stop_token stop);
  static void Flush(Lane& lane);
  static void StopLane(Lane& lane);
  /// Runs an event handler's work; a failure is logged, never thrown into the raiser.
  template <typename Step>
  void Quietly(std::string_view what, const Step& step) const noexcept;

  ResolutionService& resolution_;
  flight::FlightService& flight_;
  sim::SimHub& simHub_;
  SafetySeatList& seats_;
  flight::BridgeSettingsStore& settings_;
  IVideoCheck& videoCheck_;
  const Clock& clock_;
  Logger logger_;

  mutable std::mutex mutex_;
  SafetyTimeline timeline_;
  std::string state_ = "idle";
  std::int32_t run_ = 0;
  std::optional<std::string> hold_;
  std::unordered_map<std::string, VideoCheck> checks_;
  /// Only for video ids among the assignment's candidates: seats are untrusted.
  mutable std::unordered_map<std::string, double> durations_;
  mutable std::optional<Assignment> assignment_;
  /// The seats changed since the assignment's groups were taken.
  mutable bool seatsChanged_ = true;
  bool checking_ = false;
  std::optional<DateTimeOffset> checkedAt_;
  std::optional<std::string> planIdentity_;

  std::mutex checkMutex_;
  std::condition_variable_any checkFree_;
  bool checkBusy_ = false;  ///< guarded by checkMutex_

  Lane eventLane_;  ///< flight events: never behind a check
  Lane checkLane_;  ///< the automatic availability checks

  bool started_ = false;
  Event<>::Token resolutionToken_ = 0;
  Event<>::Token seatsToken_ = 0;
  Event<const std::string&, const SafetyStatusBody&>::Token seatStatusToken_ = 0;
  Event<const flight::FlightEvent&>::Token flightEventToken_ = 0;
  Event<>::Token simToken_ = 0;
  Event<>::Token planToken_ = 0;

  Event<> changed_;
};

}  // namespace aislewing::ife

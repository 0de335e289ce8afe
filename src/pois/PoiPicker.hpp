#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/Shared.hpp"
#include "pois/Poi.hpp"
#include "pois/RouteTimeline.hpp"

namespace aislewing::pois {

/// Chooses which places along the route pop up on the seats and from how far, on a timeline of
/// 5-second slots over the planned time in the air: about one pop-up per flight minute, replaying
/// the seat display so that pop-ups neither crowd each other out nor leave long gaps. Pure
/// computation; each Choose has its own planner.
class PoiPicker {
 public:
  static constexpr double SlotMinutes = 1.0 / 12;
  /// A window must span this many slots (one minute); picks of the second pass keep this far
  /// apart; a pop-up gives way to a waiting one after this many.
  static constexpr std::int32_t MinSlots = 12;
  /// A pop-up always gives way after five minutes.
  static constexpr std::int32_t MaxShownSlots = 60;
  static constexpr double BaseRadiusKm = 60;
  /// The window closes this far past the abeam point.
  static constexpr double PastAbeamKm = 2;
  /// Plans cover at most a day of flight; places beyond get no pop-up.
  static constexpr double MaxPlannedMinutes = 24 * 60;

  /// One place offered: the place, its distance along the route to the point abeam it and its
  /// signed offset from the route (positive to the right).
  struct Entry {
    const Poi* Place = nullptr;
    double AlongKm = 0;
    double OffsetKm = 0;
  };

  struct Pick {
    /// Position of the chosen place among the entries.
    std::int32_t Index = 0;
    double PopupKm = 0;

    friend bool operator==(const Pick&, const Pick&) = default;
    friend std::ostream& operator<<(std::ostream& os, const Pick& pick);
  };

  struct Result {
    /// Ordered by Index; compared by identity.
    Shared<std::vector<Pick>> Picks;
    /// Share of all slots in which the replayed display shows a pop-up, 0 to 1.
    double Filled = 0;

    friend bool operator==(const Result&, const Result&) = default;
    friend std::ostream& operator<<(std::ostream& os, const Result& result);
  };

  struct Candidate {
    std::int32_t Index = 0;
    std::string Id;
    double AlongKm = 0;
    double OffsetKm = 0;
    double Score = 0;
    std::int32_t Sitelinks = 0;
    /// A city, capital or airport.
    bool Everyday = false;
    /// 0 within 60 km of the route, 1 within 100 km, else 2.
    std::int32_t Tier = 0;
    double PopupKm = 0;
    /// First slot in which the place may show.
    std::int32_t From = 0;
    /// Slot in which its window ends (exclusive).
    std::int32_t To = 0;

    friend bool operator==(const Candidate&, const Candidate&) = default;
  };

  /// The planner of one Choose: candidates sorted by From, the picks kept sorted by From.
  class Planner {
   public:
    /// One replay of the seat display over all slots.
    struct Run {
      /// Index on screen in each slot, -1 for none.
      std::vector<std::int32_t> Shown;
      /// Display state at the start of each slot, plus the state after the last.
      std::vector<std::int32_t> Current;
      std::vector<std::int32_t> Since;
      std::vector<std::int32_t> SeenCount;
      /// Indexes in the order they first came on screen.
      std::vector<std::int32_t> Seen;

      /// Slots from `slot` to the end in which a pop-up shows.
      std::int32_t FilledFrom(std::int32_t slot) const;
    };

    Planner(std::vector<Candidate> candidates, const RouteTimeline& timeline,
            std::int32_t slotCount);

    /// The best unpicked candidate that can show for at least a minute from `slot`: lower tier,
    /// then higher score, more sitelinks, the id first in ordinal order; or none.
    const Candidate* BestAt(std::int32_t slot) const;
    /// Replays the display from `startSlot`, copying the earlier slots from `previous`.
    Run Simulate(const Run* previous, std::int32_t startSlot) const;

    void Add(const Candidate& candidate);
    void Remove(const Candidate& candidate);
    bool IsPicked(std::int32_t index) const { return picked_.contains(index); }
    /// True when a pick's From lies less than MinSlots from `from`.
    bool CrowdsAPick(std::int32_t from) const;

    const std::vector<Candidate>& Candidates() const { return candidates_; }
    const std::vector<const Candidate*>& Picks() const { return picks_; }
    std::int32_t SlotCount() const { return slotCount_; }

   private:
    std::vector<Candidate> candidates_;
    const RouteTimeline& timeline_;
    std::int32_t slotCount_;
    std::vector<const Candidate*> picks_;
    std::unordered_set<std::int32_t> picked_;
    std::int32_t longestWindow_ = 0;
  };

  PoiPicker() = delete;

  static Result Choose(const std::vector<Entry>& entries, const RouteTimeline& timeline);

  /// 60 within 60 km of the route; else √(offset² + 3600) to one decimal, halves to even.
  static double PopupKm(double offsetKm);
  /// The slot of a time: ⌈minutes × 12 − 10⁻⁹⌉, at least 0, saturated (NaN gives 0).
  static std::int32_t SlotOf(double minutes);
  /// Sitelinks, a fifth of them for cities, capitals, airports and rivers.
  static double Score(const Poi& poi);
};

}  // namespace aislewing::pois

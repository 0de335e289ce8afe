/*
 * Plans a flight's pop-ups by adding picks one at a time and replaying the seat display after
 * each. Choose turns entries into candidates with a window of slots, then makes two passes over a
 * Planner: one fills empty slots from the start of the flight, the other tries more places near
 * the route. The picks are pointers into the Planner's own candidate list, so that list must not
 * change after construction. Simulate returns a Run that a later replay can resume, which holds
 * only while the picks before the resumed slot are unchanged.
 */
#include "pois/PoiPicker.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <tuple>

#include "common/NumberFormat.hpp"
#include "common/RecordPrint.hpp"
#include "pois/PoiTypes.hpp"
#include "pois/detail/Saturate.hpp"

namespace aislewing::pois {
namespace {

// The sign of the offset is dropped, so both sides of the route count alike; -80 km gives tier 1.
// NaN fails both comparisons and gives 2.
std::int32_t TierOf(double offsetKm) {
  const double distance = std::abs(offsetKm);
  if (distance <= 60) return 0;
  if (distance <= 100) return 1;
  return 2;
}

// True when `a` is a better pick than `b` for the same slot.
bool Better(const PoiPicker::Candidate& a, const PoiPicker::Candidate& b) {
  if (a.Tier != b.Tier) return a.Tier < b.Tier;
  if (a.Score != b.Score) return a.Score > b.Score;
  if (a.Sitelinks != b.Sitelinks) return a.Sitelinks > b.Sitelinks;
  // The id settles full ties, so the choice does not depend on the order of the input.
  return a.Id < b.Id;
}

}  // namespace

std::ostream& operator<<(std::ostream& os, const PoiPicker::Pick& pick) {
  os << "Pick { Index = " << pick.Index << ", PopupKm = ";
  PrintField(os, pick.PopupKm);
  return os << " }";
}

std::ostream& operator<<(std::ostream& os, const PoiPicker::Result& result) {
  os << "Result { Picks = ";
  // A null list prints as nothing instead of being dereferenced.
  if (result.Picks) PrintField(os, *result.Picks);
  os << ", Filled = ";
  PrintField(os, result.Filled);
  return os << " }";
}

double PoiPicker::PopupKm(double offsetKm) {
  if (std::abs(offsetKm) <= BaseRadiusKm) return BaseRadiusKm;
  // This is the distance to a place from a point 60 km before it along the route: an offset of 80
  // gives √(6400 + 3600) = 100.
  return Round1(std::sqrt(offsetKm * offsetKm + BaseRadiusKm * BaseRadiusKm));
}

std::int32_t PoiPicker::SlotOf(double minutes) {
  // The small subtraction keeps a time that floating-point error puts just above a slot boundary
  // from moving to the next slot. 1 minute gives slot 12, 1.01 minutes (12.12) gives 13.
  const double slot = std::ceil(minutes / SlotMinutes - 1e-9);
  return std::max(0, detail::SaturateToInt32(slot));
}

double PoiPicker::Score(const Poi& poi) {
  const bool discounted = PoiTypes::IsCityOrAirport(poi.Type) || poi.Type == "river";
  // A city with 50 sitelinks scores 10, level with a landmark that has 10; the raw count then
  // breaks the tie in Better. Dividing by 5.0 keeps the fraction.
  return discounted ? poi.Sitelinks / 5.0 : poi.Sitelinks;
}

std::int32_t PoiPicker::Planner::Run::FilledFrom(std::int32_t slot) const {
  // A slot outside the run is clamped, so a start past the end counts nothing.
  const auto start = static_cast<std::size_t>(std::clamp<std::int64_t>(slot, 0, Shown.size()));
  return static_cast<std::int32_t>(std::count_if(Shown.begin() + static_cast<std::ptrdiff_t>(start),
                                                 Shown.end(),
                                                 [](std::int32_t index) { return index >= 0; }));
}

PoiPicker::Planner::Planner(std::vector<Candidate> candidates, const RouteTimeline& timeline,
                            std::int32_t slotCount)
    : candidates_(std::move(candidates)), timeline_(timeline), slotCount_(slotCount) {
  // BestAt searches this order by bisection. Sorting happens before any pointer to a candidate is
  // handed out, as it moves the elements.
  std::stable_sort(candidates_.begin(), candidates_.end(),
                   [](const Candidate& a, const Candidate& b) { return a.From < b.From; });
  for (const Candidate& candidate : candidates_) {
    longestWindow_ = std::max(longestWindow_, candidate.To - candidate.From);
  }
}

const PoiPicker::Candidate* PoiPicker::Planner::BestAt(std::int32_t slot) const {
  // A window that starts before this slot ends before `slot`, as none is longer than
  // longestWindow_, so the scan can skip it. With slot 100 and a longest window of 40 it begins at
  // From 60. The 64-bit type keeps the subtractions from overflowing.
  const std::int64_t earliest = static_cast<std::int64_t>(slot) - longestWindow_;
  auto at = std::lower_bound(
      candidates_.begin(), candidates_.end(), earliest,
      [](const Candidate& candidate, std::int64_t from) { return candidate.From < from; });
  const Candidate* best = nullptr;
  for (; at != candidates_.end() && at->From <= slot; ++at) {
    // At least MinSlots must remain from this slot, not just in the whole window: a window ending
    // at 110 is no use to a gap at slot 100.
    if (static_cast<std::int64_t>(at->To) - slot < MinSlots || IsPicked(at->Index)) continue;
    if (best == nullptr || Better(*at, *best)) best = &*at;
  }
  return best;
}

PoiPicker::Planner::Run PoiPicker::Planner::Simulate(const Run* previous,
                                                     std::int32_t startSlot) const {
  const auto slots = static_cast<std::size_t>(slotCount_);
  Run run;
  run.Shown.assign(slots, -1);
  // One element more than there are slots, so that a replay can also resume at the very end.
  run.Current.assign(slots + 1, -1);
  run.Since.assign(slots + 1, 0);
  run.SeenCount.assign(slots + 1, 0);
  std::unordered_set<std::int32_t> shown;
  std::int32_t current = -1;
  std::int32_t since = 0;
  std::int32_t start = 0;
  // `previous` must come from picks that differ only in windows starting at `startSlot` or later;
  // then the slots before it cannot change. The state at index s0 is the one before that slot's
  // decision, so s0 + 1 elements are copied here but only s0 of Shown.
  if (previous != nullptr && startSlot > 0) {
    start = std::min(startSlot, slotCount_);
    const auto s0 = static_cast<std::size_t>(start);
    std::copy_n(previous->Shown.begin(), s0, run.Shown.begin());
    std::copy_n(previous->Current.begin(), s0 + 1, run.Current.begin());
    std::copy_n(previous->Since.begin(), s0 + 1, run.Since.begin());
    std::copy_n(previous->SeenCount.begin(), s0 + 1, run.SeenCount.begin());
    // Places first shown at or after the resumed slot are left out, so they may come on screen
    // again in this replay.
    run.Seen.assign(previous->Seen.begin(), previous->Seen.begin() + previous->SeenCount[s0]);
    shown.insert(run.Seen.begin(), run.Seen.end());
    current = previous->Current[s0];
    since = previous->Since[s0];
  }

  std::vector<const Candidate*> active;
  std::size_t walk = 0;
  // Collects the windows already open at the start in the order of picks_, as a full replay would
  // hold them, so equal distances are settled the same way.
  for (; walk < picks_.size() && picks_[walk]->From <= start; ++walk) {
    if (start < picks_[walk]->To) active.push_back(picks_[walk]);
  }
  const std::vector<double>& km = timeline_.Km();
  const std::vector<double>& minutes = timeline_.Minutes();
  for (std::int32_t s = start; s < slotCount_; ++s) {
    const auto slot = static_cast<std::size_t>(s);
    run.Current[slot] = current;
    run.Since[slot] = since;
    run.SeenCount[slot] = static_cast<std::int32_t>(run.Seen.size());
    for (; walk < picks_.size() && picks_[walk]->From <= s; ++walk) active.push_back(picks_[walk]);
    std::erase_if(active, [s](const Candidate* pick) { return pick->To <= s; });

    const double positionKm = RouteTimeline::Interpolate(minutes, km, s * SlotMinutes);
    const Candidate* waiting = nullptr;
    double waitingKm = 0;
    bool currentActive = false;
    for (const Candidate* pick : active) {
      if (pick->Index == current) {
        currentActive = true;
        continue;
      }
      // A place that has left the screen does not return, even while its window is open.
      if (shown.contains(pick->Index)) continue;
      const double along = pick->AlongKm - positionKm;
      const double distance = std::sqrt(along * along + pick->OffsetKm * pick->OffsetKm);
      // False sorts before true, so a place that is not Everyday wins over a nearer city or
      // airport; distance decides among equals. The strict comparison leaves a tie with the
      // earlier pick.
      if (waiting == nullptr ||
          std::tie(pick->Everyday, distance) < std::tie(waiting->Everyday, waitingKm)) {
        waiting = pick;
        waitingKm = distance;
      }
    }
    if (current >= 0) {
      // A pop-up shown since slot 10 gives way at slot 22 if another waits, and at slot 70 in any
      // case. It also leaves once its own window has closed.
      const std::int32_t onScreen = s - since;
      if (!currentActive || (waiting != nullptr && onScreen >= MinSlots) ||
          onScreen >= MaxShownSlots) {
        current = -1;
      }
    }
    // Runs after the clearing above, so a waiting place takes over in the same slot and leaves no
    // gap.
    if (current < 0 && waiting != nullptr) {
      current = waiting->Index;
      since = s;
      shown.insert(current);
      run.Seen.push_back(current);
    }
    run.Shown[slot] = current;
  }
  run.Current[slots] = current;
  run.Since[slots] = since;
  run.SeenCount[slots] = static_cast<std::int32_t>(run.Seen.size());
  return run;
}

// Stores the address, so the argument must be an element of candidates_ and not a copy. The
// insertion keeps picks_ sorted by From, which Simulate and CrowdsAPick depend on.
void PoiPicker::Planner::Add(const Candidate& candidate) {
  auto at =
      std::upper_bound(picks_.begin(), picks_.end(), candidate.From,
                       [](std::int32_t from, const Candidate* pick) { return from < pick->From; });
  picks_.insert(at, &candidate);
  picked_.insert(candidate.Index);
}

void PoiPicker::Planner::Remove(const Candidate& candidate) {
  std::erase(picks_, &candidate);
  picked_.erase(candidate.Index);
}

bool PoiPicker::Planner::CrowdsAPick(std::int32_t from) const {
  // For `from` 100 the search starts at 89, and a pick starting from 89 to 111 counts as crowding.
  const std::int64_t low = static_cast<std::int64_t>(from) - MinSlots + 1;
  auto at = std::lower_bound(
      picks_.begin(), picks_.end(), low,
      [](const Candidate* pick, std::int64_t value) { return pick->From < value; });
  return at != picks_.end() && static_cast<std::int64_t>((*at)->From) < from + MinSlots;
}

PoiPicker::Result PoiPicker::Choose(const std::vector<Entry>& entries,
                                    const RouteTimeline& timeline) {
  double totalMinutes = timeline.Minutes().back();
  // The negated test also turns NaN into 0. The timeline must hold at least one time, as back() is
  // read unchecked.
  if (!(totalMinutes > 0)) totalMinutes = 0;
  totalMinutes = std::min(totalMinutes, MaxPlannedMinutes);
  // A flight of 90.4 minutes gets 1085 slots and a target of 90 picks. At least one slot remains
  // for an empty flight, so the division at the end is never by zero.
  const std::int32_t slotCount =
      std::max(1, detail::SaturateToInt32(std::ceil(totalMinutes / SlotMinutes)));
  const auto target = static_cast<std::size_t>(std::floor(totalMinutes));

  std::vector<Candidate> candidates;
  candidates.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Entry& entry = entries[i];
    if (entry.Place == nullptr) continue;
    Candidate candidate;
    // Index counts skipped entries too, so it stays a position in `entries`.
    candidate.Index = static_cast<std::int32_t>(i);
    candidate.Id = entry.Place->Id;
    candidate.AlongKm = entry.AlongKm;
    candidate.OffsetKm = entry.OffsetKm;
    candidate.Score = Score(*entry.Place);
    candidate.Sitelinks = entry.Place->Sitelinks;
    candidate.Everyday = PoiTypes::IsCityOrAirport(entry.Place->Type);
    candidate.Tier = TierOf(entry.OffsetKm);
    candidate.PopupKm = PopupKm(entry.OffsetKm);
    // The lead is how far before the abeam point the aircraft comes within PopupKm: for an offset
    // of 36 it is √(60² - 36²) = 48 km. The max keeps rounding of PopupKm from putting a negative
    // number under the root.
    const double lead = std::sqrt(
        std::max(0.0, candidate.PopupKm * candidate.PopupKm - entry.OffsetKm * entry.OffsetKm));
    candidate.From = SlotOf(timeline.MinutesAt(entry.AlongKm - lead));
    candidate.To = std::min(slotCount, SlotOf(timeline.MinutesAt(entry.AlongKm + PastAbeamKm)));
    // A From past the end of the plan makes this difference negative, which drops the place.
    if (static_cast<std::int64_t>(candidate.To) - candidate.From >= MinSlots) {
      candidates.push_back(std::move(candidate));
    }
  }
  Planner planner(std::move(candidates), timeline, slotCount);

  // First pass: fill the gaps of the display, earliest first.
  Planner::Run run = planner.Simulate(nullptr, 0);
  std::int32_t start = 0;
  // Each round picks a candidate not picked before, so the loop ends at the target or when no gap
  // can be filled.
  while (planner.Picks().size() < target) {
    const Candidate* found = nullptr;
    for (std::int32_t slot = start; slot < slotCount && found == nullptr; ++slot) {
      if (run.Shown[static_cast<std::size_t>(slot)] == -1) found = planner.BestAt(slot);
    }
    if (found == nullptr) break;
    planner.Add(*found);
    run = planner.Simulate(&run, found->From);
    // The new pick may show from its From on, which can lie before the gap, so the search resumes
    // there. Earlier gaps had no candidate left and need no second look.
    start = found->From;
  }

  // Second pass: more places close to the route, where they do not cost display time.
  std::vector<const Candidate*> close;
  for (const Candidate& candidate : planner.Candidates()) {
    if (candidate.Tier == 0) close.push_back(&candidate);
  }
  std::stable_sort(close.begin(), close.end(), [](const Candidate* a, const Candidate* b) {
    if (a->Score != b->Score) return a->Score > b->Score;
    if (a->Sitelinks != b->Sitelinks) return a->Sitelinks > b->Sitelinks;
    return a->Id < b->Id;
  });
  for (const Candidate* candidate : close) {
    if (planner.Picks().size() >= target) break;
    if (planner.IsPicked(candidate->Index) || planner.CrowdsAPick(candidate->From)) continue;
    planner.Add(*candidate);
    Planner::Run next = planner.Simulate(&run, candidate->From);
    // Slots before the candidate's From are the same in both runs, so counting from there is
    // enough. An equal count keeps the pick; a lower one removes it, and `run` still fits the
    // picks.
    if (next.FilledFrom(candidate->From) < run.FilledFrom(candidate->From)) {
      planner.Remove(*candidate);
    } else {
      run = std::move(next);
    }
  }

  std::vector<Pick> picks;
  picks.reserve(planner.Picks().size());
  for (const Candidate* pick : planner.Picks()) picks.push_back(Pick{pick->Index, pick->PopupKm});
  std::sort(picks.begin(), picks.end(),
            [](const Pick& a, const Pick& b) { return a.Index < b.Index; });
  return Result{MakeShared(std::move(picks)),
                static_cast<double>(run.FilledFrom(0)) / static_cast<double>(slotCount)};
}

}  // namespace aislewing::pois

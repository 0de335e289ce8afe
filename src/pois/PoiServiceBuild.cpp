// The corridor build of PoiService: candidates, their places along the route, the pop-up picks and
// the details, tried up to four times.

#include <algorithm>
#include <cmath>
#include <exception>
#include <numbers>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "common/NumberFormat.hpp"
#include "pois/HostWatch.hpp"
#include "pois/PoiPicker.hpp"
#include "pois/PoiService.hpp"
#include "pois/PoiTypes.hpp"
#include "pois/detail/NearestSample.hpp"

namespace aislewing::pois {

namespace {

/// Route samples lie at most this far apart.
constexpr double SampleKm = 25;
/// The grid is searched at every fourth sample, this far beyond the width.
constexpr std::size_t SampleStride = 4;
// Only every fourth sample is searched from, so a place's nearest sample can lie up to 50 km from
// a searched one, or 75 km past the last one when the sample count leaves up to three over.
// Together with the 15 km of NearestExtraKm that makes at most 90 km, which this margin must
// exceed if no place is to be missed.
constexpr double SearchExtraKm = 110;
/// A place farther than width + this from every sample is not in the corridor.
constexpr double NearestExtraKm = 15;
/// Near the departure and the destination only places this close to the route count.
constexpr double EndsKm = 50;
constexpr double EndsLimitKm = 60;
/// Candidates are asked for this far beyond the width.
constexpr double CandidateExtraKm = 30;
// A place picked in the last round whose details don't arrive has no replacement; it is left out
// of the result.
constexpr int Rounds = 3;

// A point of the route with its distance from the start, measured along the legs.
struct Sample {
  sim::LatLon Point;
  double Km = 0;
};

double ToRadians(double degrees) {
  return degrees * std::numbers::pi / 180;
}

}  // namespace

std::pair<double, double> PoiService::AlongCross(sim::LatLon a, sim::LatLon b, sim::LatLon p) {
  const double delta = sim::Geo::DistanceKm(a.Lat, a.Lon, p.Lat, p.Lon) / sim::Geo::EarthRadiusKm;
  // The difference may fall outside ±180°, which does no harm because only its sine and cosine are
  // used.
  const double theta = ToRadians(sim::Geo::BearingDeg(a.Lat, a.Lon, p.Lat, p.Lon) -
                                 sim::Geo::BearingDeg(a.Lat, a.Lon, b.Lat, b.Lon));
  // The cross-track angle. Flying east along the equator from longitude 0, a place at 1° south, 5°
  // east has a bearing slightly over 90°, so theta is positive and the result is 1° of arc to the
  // right, with 5° along.
  const double xt = std::asin(std::sin(delta) * std::sin(theta));
  // Rounding can push the quotient just past 1, where acos gives NaN, hence the clamp; the floor
  // avoids a division by zero for a point 90° of arc off the track.
  const double at =
      std::acos(std::clamp(std::cos(delta) / std::max(1e-12, std::cos(xt)), -1.0, 1.0));
  double along = sim::Geo::EarthRadiusKm * at;
  // acos loses the sign: a point behind a gets a negative distance, which callers use to tell that
  // it lies before the segment.
  if (std::cos(theta) < 0) along = -along;
  return {along, sim::Geo::EarthRadiusKm * xt};
}

// Cuts the route into samples, searches the database around every fourth one, and measures each
// place found against the two segments that meet at its nearest sample. An empty path has no hits.
std::vector<PoiService::Hit> PoiService::CorridorHits(const PoiDatabase& database,
                                                      const std::vector<sim::LatLon>& path,
                                                      double widthKm) {
  std::vector<Sample> samples;
  if (path.empty()) return {};
  samples.push_back({path.front(), 0});
  double soFar = 0;
  for (std::size_t i = 1; i < path.size(); ++i) {
    const sim::LatLon& from = path[i - 1];
    const sim::LatLon& to = path[i];
    const double d = sim::Geo::DistanceKm(from.Lat, from.Lon, to.Lat, to.Lon);
    // A leg of 60 km gets three steps of 20 km. A leg of no length still gets one, so the
    // divisions by n stay valid.
    const auto n = std::max<std::int64_t>(1, static_cast<std::int64_t>(std::ceil(d / SampleKm)));
    // Starts at 1 because the leg's first point is already there as the end of the previous leg.
    for (std::int64_t j = 1; j <= n; ++j) {
      const double fraction = static_cast<double>(j) / static_cast<double>(n);
      samples.push_back({sim::Geo::Intermediate(from.Lat, from.Lon, to.Lat, to.Lon, fraction),
                         soFar + static_cast<double>(j) * d / static_cast<double>(n)});
    }
    soFar += d;
  }
  const double lastKm = samples.back().Km;

  // Kept in the order of the samples, so that an index from nearestSample is also an index into
  // samples.
  std::vector<sim::LatLon> points;
  points.reserve(samples.size());
  for (const Sample& sample : samples) points.push_back(sample.Point);
  const detail::NearestSample nearestSample(points);

  // A place is looked at once, though several searches reach its cell: first by its position in
  // the database, then by its id, as places sharing an id count once.
  const Poi* const first = database.All().data();
  std::vector<bool> visited(database.All().size());
  std::unordered_set<std::string_view> seen;
  std::vector<Hit> found;
  for (std::size_t s = 0; s < samples.size(); s += SampleStride) {
    const Sample& at = samples[s];
    database.Near(at.Point.Lat, at.Point.Lon, widthKm + SearchExtraKm, [&](const Poi& poi) {
      // Needs the callback to receive the database's own elements, not copies, as the position
      // comes from the address.
      const auto index = static_cast<std::size_t>(&poi - first);
      if (visited[index]) return true;
      visited[index] = true;
      if (!seen.insert(poi.Id).second) return true;
      const sim::LatLon point{poi.Lat, poi.Lon};
      const auto [nearest, e] = nearestSample.Find(poi.Lat, poi.Lon);
      // A cheap cut before the exact one. A place abeam the middle of a 25 km step is only
      // slightly farther from the sample than from the route: 100 km off the route gives about
      // 100.8 km.
      if (e > widthKm + NearestExtraKm) return true;
      std::optional<double> alongKm;
      double offsetKm = 0;
      double sign = 0;
      const auto trySegment = [&](std::size_t from, std::size_t to) {
        const double span = samples[to].Km - samples[from].Km;
        // Repeated route points make segments without a direction to measure against.
        if (span < 0.01) return;
        const auto [along, cross] = AlongCross(samples[from].Point, samples[to].Point, point);
        // The side is remembered even when the place isn't abeam this segment, for the fallback
        // below.
        if (cross != 0) sign = cross > 0 ? 1 : -1;
        // When the place is abeam both segments, the one it is closer to wins.
        if (along >= 0 && along <= span && (!alongKm || std::abs(cross) < std::abs(offsetKm))) {
          alongKm = samples[from].Km + along;
          offsetKm = cross;
        }
      };
      if (nearest > 0) trySegment(nearest - 1, nearest);
      if (nearest + 1 < samples.size()) trySegment(nearest, nearest + 1);
      if (!alongKm) {
        // Beyond the end of the route, or in the outer angle of a bend.
        alongKm = samples[nearest].Km;
        offsetKm = e * (sign == 0 ? 1 : sign);
      }
      // On a 1000 km route with a width of 200 km, a place 80 km aside is dropped at km 30 but
      // kept at km 500. A route shorter than 100 km has the narrower limit throughout.
      const double limit =
          (*alongKm < EndsKm || *alongKm > lastKm - EndsKm) ? EndsLimitKm : widthKm;
      if (std::abs(offsetKm) > limit) return true;
      found.push_back(Hit{&poi, *alongKm, offsetKm});
      return true;
    });
  }
  std::stable_sort(found.begin(), found.end(),
                   [](const Hit& a, const Hit& b) { return a.AlongKm < b.AlongKm; });
  return found;
}

PoiService::BuildResult PoiService::Build(const std::vector<PoiCandidate>& candidates,
                                          const Request& request, std::stop_token stop) {
  std::unordered_map<std::string, const PoiCandidate*> byId;
  std::vector<Poi> provisional;
  provisional.reserve(candidates.size());
  for (const PoiCandidate& candidate : candidates) {
    byId[candidate.Id] = &candidate;
    Poi poi;
    poi.Id = candidate.Id;
    poi.Type = candidate.Type;
    poi.Lat = candidate.Lat;
    poi.Lon = candidate.Lon;
    poi.Sitelinks = candidate.Sitelinks;
    poi.Unesco = candidate.Unesco;
    provisional.push_back(std::move(poi));
  }
  // Holds only what the candidates tell, enough to place and pick them before details are fetched.
  // The hits point into it, so it must live as long as they are used; the result takes copies of
  // the detailed places instead.
  const PoiDatabase database(std::move(provisional));
  const std::vector<Hit> hits = CorridorHits(database, request.Path, request.WidthKm);

  std::vector<const Hit*> context;
  for (const Hit& hit : hits) {
    if (PoiTypes::IsCity(hit.Place->Type) || hit.Place->Type == "sea") context.push_back(&hit);
  }
  // Most sitelinks first, so that the cut to MaxContext drops the least linked places; the route
  // order is restored at the end.
  std::stable_sort(context.begin(), context.end(), [](const Hit* a, const Hit* b) {
    return a->Place->Sitelinks > b->Place->Sitelinks;
  });
  if (context.size() > MaxContext) context.resize(MaxContext);

  std::unordered_map<std::string, Poi> details;
  std::unordered_set<std::string> excluded;
  std::vector<const Hit*> eligible;
  PoiPicker::Result picks;
  const RouteTimeline& timeline = *request.Timeline;
  // Each round picks anew among the places not excluded, fetches the details still lacking and
  // excludes picks that got none, so that others can take their slots in the next round.
  for (int round = 0; round < Rounds; ++round) {
    eligible.clear();
    for (const Hit& hit : hits) {
      if (hit.Place->Type != "sea" && !excluded.contains(hit.Place->Id)) eligible.push_back(&hit);
    }
    // Parallel to eligible: a pick's Index refers to both.
    std::vector<PoiPicker::Entry> entries;
    entries.reserve(eligible.size());
    for (const Hit* hit : eligible) entries.push_back({hit->Place, hit->AlongKm, hit->OffsetKm});
    picks = PoiPicker::Choose(entries, timeline);

    std::vector<std::string> ids;
    std::unordered_set<std::string> asked;
    const auto add = [&](const std::string& id) {
      // Asks for each id once per round, and not again once its details are there.
      if (!details.contains(id) && asked.insert(id).second) ids.push_back(id);
    };
    for (const auto& pick : *picks.Picks) add(eligible[pick.Index]->Place->Id);
    if (round == 0) {
      for (const Hit* hit : context) add(hit->Place->Id);
    }
    if (!ids.empty()) {
      std::vector<PoiCandidate> wanted;
      wanted.reserve(ids.size());
      for (const std::string& id : ids) wanted.push_back(*byId.at(id));
      for (Poi& poi : source_.Details(wanted, stop)) {
        // Copied first, since poi is moved from in the same call.
        std::string id = poi.Id;
        details.insert_or_assign(std::move(id), std::move(poi));
      }
    }
    bool missing = false;
    for (const auto& pick : *picks.Picks) {
      const std::string& id = eligible[pick.Index]->Place->Id;
      if (!details.contains(id)) {
        excluded.insert(id);
        missing = true;
      }
    }
    if (!missing) break;
  }

  // Extended features take the country of a city near them, from the detailed places.
  std::vector<Poi> detailed;
  detailed.reserve(details.size());
  for (auto& [id, poi] : details) detailed.push_back(poi);
  std::unordered_map<std::string, Poi> finals;
  for (Poi& poi : PoiTypes::LocalCountries(detailed)) {
    std::string id = poi.Id;
    finals.insert_or_assign(std::move(id), std::move(poi));
  }
  // None for a place without details, which thereby drops out of both lists.
  const auto entryFor = [&](const Hit& hit, std::optional<double> popupKm) -> std::optional<Entry> {
    auto found = finals.find(hit.Place->Id);
    if (found == finals.end()) return std::nullopt;
    return Entry{found->second, hit.AlongKm, hit.OffsetKm, popupKm};
  };

  std::vector<Entry> entries;
  for (const auto& pick : *picks.Picks) {
    if (auto entry = entryFor(*eligible[pick.Index], pick.PopupKm)) entries.push_back(*entry);
  }
  // Seas are never picked, so they join the visible places here, without a pop-up distance.
  for (const Hit* hit : context) {
    if (hit->Place->Type != "sea") continue;
    if (auto entry = entryFor(*hit, std::nullopt)) entries.push_back(*entry);
  }
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.AlongKm != b.AlongKm) return a.AlongKm < b.AlongKm;
    return a.Poi.Sitelinks > b.Poi.Sitelinks;
  });
  std::vector<Entry> contextEntries;
  for (const Hit* hit : context) {
    if (auto entry = entryFor(*hit, std::nullopt)) contextEntries.push_back(*entry);
  }
  std::stable_sort(contextEntries.begin(), contextEntries.end(),
                   [](const Entry& a, const Entry& b) { return a.AlongKm < b.AlongKm; });

  BuildResult result;
  result.Pois.reserve(entries.size());
  for (const Entry& entry : entries) result.Pois.push_back(entry.Poi);
  result.Corridor = Corridor{request.WidthKm, MakeShared(std::move(entries)),
                             MakeShared(std::move(contextEntries))};
  result.Filled = picks.Filled;
  result.HitCount = hits.size();
  return result;
}

void PoiService::FetchCorridor(const Request& request, std::stop_token stop) {
  for (std::size_t attempt = 0;; ++attempt) {
    // After the scheduled attempts the seats see the build as failed; it keeps trying quietly and
    // shows itself loading again once the source answers.
    const bool lasting = attempt > Pauses.size();
    // Declared outside the try because the wait after the handler needs it.
    std::optional<HostRecovery> recovery;
    try {
      const auto started = clock_.Monotonic();
      const auto candidates =
          source_.Candidates(request.Path, request.WidthKm + CandidateExtraKm, stop);
      if (lasting) {
        std::lock_guard lock(mutex_);
        if (stop.stop_requested()) return;
        loading_ = true;
      }
      BuildResult result = Build(candidates, request, stop);
      const std::size_t count = result.Corridor.Entries->size();
      {
        std::lock_guard lock(mutex_);
        // Checked again under the lock, so that a build stopped while it was fetching doesn't
        // replace the corridor.
        if (stop.stop_requested()) return;
        database_ = std::make_shared<const PoiDatabase>(std::move(result.Pois));
        corridor_ = result.Corridor;
        builtKey_ = request.Route;
        // Bodies and prefetch marks belong to the old corridor and must go in the same locked step
        // as it does.
        bodies_.clear();
        prefetched_.clear();
        ++version_;
        loading_ = false;
      }
      // Raised after the lock is released, as a handler may call back into methods that take it.
      changed_.Raise();
      const auto& minutes = request.Timeline->Minutes();
      const double seconds = std::chrono::duration<double>(clock_.Monotonic() - started).count();
      log_.Info(
          "POI corridor: {Count} POIs kept of {InCorridor} in it ({Candidates} candidates, "
          "{Width:F0} km wide), pop-ups planned for {Filled:P0} of {Minutes:F0} min in the air, "
          "fetched in {Seconds:F1} s",
          count, result.HitCount, candidates.size(), request.WidthKm, result.Filled,
          minutes.empty() ? 0.0 : minutes.back(), seconds);
      return;
    } catch (...) {
      // Every failure but the cancellation of this job counts as one failed attempt: an error
      // escaping this thread would end the bridge, and a silent end would leave Loading set.
      if (stop.stop_requested()) return;
      std::string message;
      try {
        // Rethrown only to read the message; whatever isn't a std::exception gets a fixed one.
        throw;
      } catch (const std::exception& error) {
        message = error.what();
      } catch (...) {
        message = "unknown error";
      }
      recovery = RecoveryOf(std::current_exception());
      // True from the fourth failure on (attempt 3), one attempt before lasting becomes true.
      const bool failed = attempt >= Pauses.size();
      {
        std::lock_guard lock(mutex_);
        if (stop.stop_requested()) return;
        if (failed) loading_ = false;
      }
      const std::string problem = "Points of interest couldn't be fetched: " + message;
      const std::string next =
          ". Trying again in " +
          FormatNumber(std::chrono::duration<double>(PauseAfter(attempt)).count(), "F0") + " s.";
      if (lasting) {
        stillFailing_.Warn("{Problem}{Next}", problem, next);
      } else {
        log_.Warn("{Problem}{Next}", problem, next);
      }
    }
    if (!WaitToRetry(clock_, PauseAfter(attempt), recovery, stop)) return;
  }
}

// Attempts 0, 1 and 2 give 15, 60 and 300 s; from attempt 3 on it is 45 s.
Clock::Duration PoiService::PauseAfter(std::size_t attempt) {
  return attempt < Pauses.size() ? Clock::Duration(Pauses[attempt]) : Clock::Duration(LastingPause);
}

}  // namespace aislewing::pois

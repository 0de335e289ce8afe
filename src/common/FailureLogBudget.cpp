/*
 * Decides for each failure whether it is written or only counted, and turns the counts into
 * summary lines. Admit, Tick and WriteLeftOut share one shape: under mutex_ they update the table
 * and move finished counts into a local list, and they write that list after the lock is released.
 * Emptying the table, resetting the counts and ending the minute happen together in CloseLocked.
 */
#include "common/FailureLogBudget.hpp"

#include <algorithm>
#include <cassert>
#include <utility>

namespace aislewing {

FailureLogBudget::FailureLogBudget(const Clock& clock) : FailureLogBudget(clock, Limits()) {}

FailureLogBudget::FailureLogBudget(const Clock& clock, Limits limits, Logger log)
    : limits_(limits), log_(std::move(log)), minutes_(clock) {}

bool FailureLogBudget::Admit(std::string_view route, std::string_view kind) {
  Summaries summaries;
  bool written = false;
  {
    std::lock_guard lock(mutex_);
    written = AdmitLocked(route, kind, summaries);
  }
  WriteSummaries(summaries);
  return written;
}

bool FailureLogBudget::AdmitLocked(std::string_view route, std::string_view kind,
                                   Summaries& summaries) {
  // Closing comes before the lookup: a failure that arrives after the minute's end must find an
  // empty table, so that it counts as the first of its kind again.
  if (minutes_.Over()) CloseLocked(summaries);
  minutes_.Begin();
  const auto found = byRoute_.find(route);
  RouteFailures* failures = found == byRoute_.end() ? nullptr : found->second;
  if (failures != nullptr &&
      std::find(failures->Kinds.begin(), failures->Kinds.end(), kind) != failures->Kinds.end()) {
    ++failures->LeftOut;
    return false;
  }
  // With Kinds at 256, the 257th new pair of route and kind ends here, while repeats of the 256
  // known pairs are still counted on their own route above.
  if (kinds_ >= limits_.Kinds) {
    ++others_;
    return false;
  }
  if (failures == nullptr) {
    routes_.push_back(RouteFailures{std::string(route), {}, 0});
    failures = &routes_.back();
    // The key views the stored Route, not the argument, whose text need not outlive the call.
    byRoute_.emplace(failures->Route, failures);
  }
  failures->Kinds.emplace_back(kind);
  ++kinds_;
  // A route enters the table only together with its first kind, so routes can't outnumber kinds.
  assert(byRoute_.size() == routes_.size() && routes_.size() <= kinds_);
  return true;
}

void FailureLogBudget::Tick() {
  if (!minutes_.Ticking()) return;
  Summaries summaries;
  {
    std::lock_guard lock(mutex_);
    if (minutes_.Over()) CloseLocked(summaries);
  }
  WriteSummaries(summaries);
}

void FailureLogBudget::WriteLeftOut() {
  Summaries summaries;
  {
    std::lock_guard lock(mutex_);
    if (minutes_.Open()) CloseLocked(summaries);
  }
  WriteSummaries(summaries);
}

std::size_t FailureLogBudget::Kinds() const {
  std::lock_guard lock(mutex_);
  return kinds_;
}

void FailureLogBudget::CloseLocked(Summaries& summaries) {
  // The keys view the routes, which the summaries take.
  byRoute_.clear();
  for (RouteFailures& failures : routes_) {
    if (failures.LeftOut > 0) summaries.push_back({std::move(failures.Route), failures.LeftOut});
  }
  if (others_ > 0) summaries.push_back({std::nullopt, others_});
  routes_.clear();
  kinds_ = 0;
  others_ = 0;
  minutes_.End();
}

void FailureLogBudget::WriteSummaries(const Summaries& summaries) const {
  for (const Summary& summary : summaries) {
    std::string text = std::to_string(summary.Failures);
    text += summary.Failures == 1 ? " more failure of " : " more failures of ";
    text += summary.Route ? EscapeLogValue(*summary.Route) : "other routes";
    text += summary.Failures == 1 ? " was" : " were";
    text += " left out of the log in the last minute: ";
    if (summary.Route) {
      text += "a route has one failure of each kind written a minute";
    } else {
      text += std::to_string(limits_.Kinds);
      text += " routes and kinds of failure are written a minute";
    }
    log_.WriteRendered(LogLevel::Error, std::move(text));
  }
}

}  // namespace aislewing

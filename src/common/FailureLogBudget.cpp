#include "common/FailureLogBudget.hpp"

#include <algorithm>
#include <cassert>
#include <utility>

namespace aislewing {

FailureLogBudget::FailureLogBudget(const Clock& clock) : FailureLogBudget(clock, Limits()) {}

FailureLogBudget::FailureLogBudget(const Clock& clock, Limits limits, Logger log)
    : clock_(clock), limits_(limits), log_(std::move(log)), origin_(clock.Monotonic()) {}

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
  // Read under the lock, so that no failure counts in a minute closed before it.
  const std::int64_t minute = MinuteOf(clock_.Monotonic());
  if (open_ && minute != minute_) CloseLocked(summaries);
  if (!open_) {
    open_ = true;
    minute_ = minute;
    closesAt_.store((origin_ + (minute + 1) * Window).count(), std::memory_order_relaxed);
  }
  const auto found = byRoute_.find(route);
  RouteFailures* failures = found == byRoute_.end() ? nullptr : found->second;
  if (failures != nullptr &&
      std::find(failures->Kinds.begin(), failures->Kinds.end(), kind) != failures->Kinds.end()) {
    ++failures->LeftOut;
    return false;
  }
  if (kinds_ >= limits_.Kinds) {
    ++others_;
    return false;
  }
  if (failures == nullptr) {
    routes_.push_back(RouteFailures{std::string(route), {}, 0});
    failures = &routes_.back();
    byRoute_.emplace(failures->Route, failures);
  }
  failures->Kinds.emplace_back(kind);
  ++kinds_;
  assert(byRoute_.size() == routes_.size() && routes_.size() <= kinds_);
  return true;
}

void FailureLogBudget::Tick() {
  if (clock_.Monotonic().count() < closesAt_.load(std::memory_order_relaxed)) return;
  Summaries summaries;
  {
    std::lock_guard lock(mutex_);
    if (open_ && MinuteOf(clock_.Monotonic()) != minute_) CloseLocked(summaries);
  }
  WriteSummaries(summaries);
}

void FailureLogBudget::WriteLeftOut() {
  Summaries summaries;
  {
    std::lock_guard lock(mutex_);
    if (open_) CloseLocked(summaries);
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
  open_ = false;
  closesAt_.store(Clock::Duration::max().count(), std::memory_order_relaxed);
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

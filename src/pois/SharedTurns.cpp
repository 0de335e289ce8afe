/*
 * Keeps a counted list of clients and passes changes in it to the gates where the request's
 * waiters stand. Only a client's first claim and its last reach the gates; those between change
 * the count alone.
 */
#include "pois/SharedTurns.hpp"

#include <algorithm>
#include <utility>

namespace aislewing::pois {

void SharedTurns::Join(bool priority, std::string client) {
  std::lock_guard lock(mutex_);
  PriorityGate::Place place{priority, std::move(client)};
  const auto found = std::find_if(askers_.begin(), askers_.end(),
                                  [&](const Asker& asker) { return asker.At == place; });
  if (found != askers_.end()) {
    ++found->Claims;
    return;
  }
  askers_.push_back({place, 1});
  // The place is stored before the gates are told, and one lock covers both steps, so the list and
  // the gates agree for the next caller.
  for (const Listed& listed : listed_) listed.Gate->Join(listed.Waiter, place);
}

void SharedTurns::Leave(bool priority, const std::string& client) {
  std::lock_guard lock(mutex_);
  const PriorityGate::Place place{priority, client};
  const auto found = std::find_if(askers_.begin(), askers_.end(),
                                  [&](const Asker& asker) { return asker.At == place; });
  // The count drops inside this condition, so the lines below run only for the last claim.
  if (found == askers_.end() || --found->Claims > 0) return;
  askers_.erase(found);
  for (const Listed& listed : listed_) listed.Gate->Leave(listed.Waiter, place);
}

void SharedTurns::Unlist(const std::shared_ptr<PriorityGate::Waiter>& waiter) {
  std::lock_guard lock(mutex_);
  std::erase_if(listed_, [&](const Listed& listed) { return listed.Waiter == waiter; });
}

}  // namespace aislewing::pois

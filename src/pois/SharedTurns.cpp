#include "pois/SharedTurns.hpp"

#include <algorithm>
#include <utility>

namespace aislewing::pois {

void SharedTurns::Join(bool priority, std::string client) {
  std::lock_guard lock(mutex_);
  PriorityGate::Place place{priority, std::move(client)};
  if (std::find(askers_.begin(), askers_.end(), place) != askers_.end()) return;
  askers_.push_back(place);
  for (const Listed& listed : listed_) listed.Gate->Join(listed.Waiter, place);
}

void SharedTurns::Unlist(const std::shared_ptr<PriorityGate::Waiter>& waiter) {
  std::lock_guard lock(mutex_);
  std::erase_if(listed_, [&](const Listed& listed) { return listed.Waiter == waiter; });
}

}  // namespace aislewing::pois

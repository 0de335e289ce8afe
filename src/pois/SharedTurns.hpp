#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pois/PriorityGate.hpp"

namespace aislewing::pois {

/// The other askers a shared request also serves: when a client joins a fetch made for another
/// (two askers of one thing share one fetch), the fetch's requests wait in the joiner's turns as
/// well as their own and go at whichever comes first (see PriorityGate). A flow carries it to the
/// lanes (PacedHttp::SharedScope); a request that waits at a gate when a client joins takes the
/// new turn at once, and gives it up at once when that client leaves with its last claim.
///
/// Threading: every member may be called from any thread; mutex_ guards the askers and the
/// waiters listed. This lock is taken before a gate's, never after: a gate lists its waiter with
/// both held and unlists it once it has let go of its own, and Join and Leave tell the listed
/// gates with this lock held, so no gate hears of a join or a leave after its waiter has left it.
class SharedTurns {
 public:
  SharedTurns() = default;
  SharedTurns(const SharedTurns&) = delete;
  SharedTurns& operator=(const SharedTurns&) = delete;

  /// Adds a claim of `client` (in the priority queue with `priority`): its first adds the
  /// client's turns to the request's; further ones only count.
  void Join(bool priority, std::string client);
  /// Gives back one claim that Join added: the last one of `client` takes its turns from the
  /// request's again (a waiter keeps its own place). A claim never added changes nothing.
  void Leave(bool priority, const std::string& client);

 private:
  friend class PriorityGate;
  /// A client whose turns the request takes, and how many claims keep it there (one or more).
  struct Asker {
    PriorityGate::Place At;
    std::size_t Claims = 0;
  };
  /// A waiter carrying these turns, and the gate where it waits.
  struct Listed {
    PriorityGate* Gate = nullptr;
    std::shared_ptr<PriorityGate::Waiter> Waiter;
  };

  /// Forgets `waiter`, which has stopped waiting; called without the gate's lock.
  void Unlist(const std::shared_ptr<PriorityGate::Waiter>& waiter);

  mutable std::mutex mutex_;
  std::vector<Asker> askers_;  ///< in the order they joined
  std::vector<Listed> listed_;
};

}  // namespace aislewing::pois

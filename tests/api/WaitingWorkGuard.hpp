#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace aislewing::api::test {

/// What a guarded scenario reports while it runs: that it is moving, and what it found wrong.
/// Shared with the test, which may give up on the scenario while it still runs.
///
/// Threading: every member may be called from any thread.
class ScenarioReport {
 public:
  /// Something finished: an operation, an answer, a look at the work.
  void Moved() { moves_.fetch_add(1, std::memory_order_relaxed); }
  std::uint64_t Moves() const { return moves_.load(std::memory_order_relaxed); }
  /// Checks `done` every `poll` until it holds (true), or until nothing has moved for `still`
  /// (false).
  template <typename Done>
  bool WaitWhileMoving(Done done, std::chrono::milliseconds still,
                       std::chrono::milliseconds poll) const {
    std::uint64_t seen = Moves();
    auto lastMove = std::chrono::steady_clock::now();
    while (!done()) {
      const auto now = std::chrono::steady_clock::now();
      if (Moves() != seen) {
        seen = Moves();
        lastMove = now;
      } else if (now - lastMove > still) {
        return false;
      }
      std::this_thread::sleep_for(poll);
    }
    return true;
  }

  void Found(std::string finding) {
    std::lock_guard lock(mutex_);
    if (findings_.size() < MaxFindings) findings_.push_back(std::move(finding));
  }
  std::vector<std::string> Findings() const {
    std::lock_guard lock(mutex_);
    return findings_;
  }

 private:
  /// Enough to say what went wrong; a fault that breaks every answer need not list them all.
  static constexpr std::size_t MaxFindings = 20;
  std::atomic<std::uint64_t> moves_{0};
  mutable std::mutex mutex_;
  std::vector<std::string> findings_;
};

/// Runs `scenario` on a thread of its own and waits while it moves. True once it has returned;
/// false when it has not moved for `still`: the work it drives has locked up (a thread waiting
/// for a lock held for ever, or for a callback that waits for that lock). Then the thread is
/// detached and what the scenario owns is left to it on purpose: destroying a locked-up work
/// would wait for its threads for ever, and the test binary must go on to say what failed. So
/// the scenario owns everything it uses (`report` included) and reports only through `report`,
/// never with the test's own assertions.
inline bool RunGuarded(std::function<void(ScenarioReport&)> scenario,
                       std::shared_ptr<ScenarioReport> report, std::chrono::seconds still) {
  auto finished = std::make_shared<std::promise<void>>();
  std::future<void> done = finished->get_future();
  std::thread runner([scenario = std::move(scenario), report, finished] {
    scenario(*report);
    finished->set_value();
  });
  // It waits on the scenario's end itself, a while at a time, so it goes on as soon as that comes.
  const bool returned = report->WaitWhileMoving(
      [&] { return done.wait_for(std::chrono::milliseconds(20)) == std::future_status::ready; },
      still, std::chrono::milliseconds(0));
  if (!returned) {
    runner.detach();
    return false;
  }
  runner.join();
  return true;
}

}  // namespace aislewing::api::test

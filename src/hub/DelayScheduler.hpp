#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace aislewing::hub {

/// Runs actions after a delay; the client hub uses it for delayed "pong" answers.
///
/// Threading: After may be called from any thread; actions run on the scheduler's own thread.
class DelayScheduler {
 public:
  virtual ~DelayScheduler() = default;
  virtual void After(std::chrono::milliseconds delay, std::function<void()> action) = 0;
};

/// A DelayScheduler with one worker thread on the machine's steady clock. Actions still waiting
/// when it is destroyed are dropped.
class ThreadDelayScheduler final : public DelayScheduler {
 public:
  ThreadDelayScheduler();
  ~ThreadDelayScheduler() override;
  ThreadDelayScheduler(const ThreadDelayScheduler&) = delete;
  ThreadDelayScheduler& operator=(const ThreadDelayScheduler&) = delete;

  void After(std::chrono::milliseconds delay, std::function<void()> action) override;

 private:
  void Run(std::stop_token stop);

  std::mutex mutex_;
  std::condition_variable_any wake_;
  /// Guarded by mutex_; ordered by due time.
  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> due_;
  std::jthread worker_;
};

}  // namespace aislewing::hub

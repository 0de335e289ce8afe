#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace aislewing::hub::detail {

/// A few threads that share the sends of one broadcast: the caller and the helpers take slices
/// of the receivers in turn until none is left, and the broadcast returns once every slice is sent,
/// so a receiver's messages still go out in the order broadcast.
///
/// Threading: Run may be called from any thread, by several at once (each waits for its own
/// slices only, and runs them itself when the helpers are busy). mutex_ guards jobs_ and each
/// job's Done, Users and Failure; a job's Next is taken atomically. The helpers' core affinity is
/// set under mutex_ by the callers.
class SendingThreads {
 public:
  /// `helpers` threads besides the callers; 0 runs every slice on the caller.
  explicit SendingThreads(std::size_t helpers);
  ~SendingThreads();
  SendingThreads(const SendingThreads&) = delete;
  SendingThreads& operator=(const SendingThreads&) = delete;

  /// Threads a broadcast can run on: the helpers and the caller.
  std::size_t Threads() const { return helpers_.size() + 1; }
  /// Runs work(0) … work(slices - 1), each once, on the caller and the helpers (up to
  /// `threads - 1` of them woken for it), and returns when all have; the first failure of a slice
  /// is raised here after that. Slices are taken in order, each by whichever thread is free next.
  void Run(std::size_t slices, std::size_t threads,
           const std::function<void(std::size_t slice)>& work);

  /// Helpers for a process allowed on `cores` cores: one fewer than the cores, at most three.
  static std::size_t HelpersForCores(std::size_t cores);
  /// The cores this process may run on (its CPU affinity).
  static std::size_t AllowedCores();

 private:
  struct Job {
    const std::function<void(std::size_t)>* Work = nullptr;
    std::size_t Slices = 0;
    std::atomic<std::size_t> Next{0};
    std::size_t Done = 0;
    std::size_t Users = 0;
    std::exception_ptr Failure;
  };

  /// Runs slices of the job until none is left; returns how many it ran, and the first failure.
  static std::size_t RunSlices(Job& job, std::exception_ptr& failure);
  void Serve(const std::stop_token& stop);
  /// Keeps the helpers off the core a caller runs on, each on its own share of the other cores
  /// it may use. A woken thread is otherwise often queued on its waker's core (always, where the
  /// system reports no cache shared between cores, as on some virtual machines), and then the
  /// caller and a helper take turns on one core while another idles. Under mutex_.
  void SpreadAwayFromLocked(int callerCore);

  std::mutex mutex_;
  /// The core the helpers were last kept off; guarded by mutex_.
  int spreadFrom_ = -1;
  std::condition_variable_any wake_;
  std::condition_variable done_;
  std::deque<Job*> jobs_;
  std::vector<std::jthread> helpers_;
};

}  // namespace aislewing::hub::detail

#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "api/PendingAnswer.hpp"
#include "api/Result.hpp"
#include "common/Cancellation.hpp"
#include "common/Clock.hpp"
#include "common/Log.hpp"

namespace aislewing::api {

/// Runs the handlers that wait (for an outside service, for a photo, for a slot another request
/// holds) on threads of their own, so that many seats waiting at once never take the server's few
/// handler threads: health checks, seat joins, static files and other routes keep answering
/// meanwhile. A wait that only needs to be told when something is ready (WhenSettled) holds no
/// thread at all until then.
///
/// Threading: Run and WhenSettled may be called from any thread. mutex_ guards the queue, the
/// thread list, the timed waits and the counts. Work runs with no lock held; its failure is
/// logged and answered 500. A timed wait's stop callbacks are destroyed with mutex_ released, as
/// each of them takes it.
class WaitingWork {
 public:
  /// Threads started at most; further work queues.
  static constexpr std::size_t MaxThreads = 64;
  /// Work queued at most beyond the running threads; more is answered 503 at once.
  static constexpr std::size_t MaxQueued = 1024;
  /// Timed waits held at most; more are answered 503 at once.
  static constexpr std::size_t MaxTimed = 4096;

  /// `clock` (which must outlive this) gives the deadlines of WhenSettled.
  explicit WaitingWork(Clock& clock = SystemClock::Instance(),
                       Logger logger = Logger("Aislewing.Api.WaitingWork"));
  explicit WaitingWork(Logger logger);
  /// Stops and joins the threads.
  ~WaitingWork();
  WaitingWork(const WaitingWork&) = delete;
  WaitingWork& operator=(const WaitingWork&) = delete;

  /// The pending answer of `work`, run on a waiting thread; `what` names it in the log. Work whose
  /// `abort` fires before it starts is dropped (its client has gone) and answered 503.
  Result Run(std::function<Result()> work, std::string what, std::stop_token abort = {});
  /// The pending answer of `finish`, run on a waiting thread as soon as `settled` stops, the
  /// clock reaches `deadline` (monotonic) or `abort` fires, whichever comes first. No thread is
  /// held until then.
  Result WhenSettled(std::stop_token settled, Clock::Duration deadline, std::stop_token abort,
                     std::function<Result()> finish, std::string what);
  /// Answers queued work and timed waits 503, lets running work finish (its own stop signals end
  /// its waits) and joins the threads. Later calls answer 503. Safe to call twice.
  void Stop();

 private:
  struct Item {
    std::function<Result()> Work;
    std::string What;
    std::shared_ptr<PendingAnswer> Answer;
    std::stop_token Abort;
  };
  /// Ends a timed wait early when its token stops.
  struct Trigger {
    WaitingWork* Owner;
    std::uint64_t Id;
    void operator()() const noexcept { Owner->Fire(Id); }
  };
  struct Timed {
    Item Work;
    Clock::Duration Deadline{};
    bool Fired = false;
    std::unique_ptr<std::stop_callback<Trigger>> Settled;
    std::unique_ptr<std::stop_callback<Trigger>> Aborted;
  };

  /// Queues an item with mutex_ held; false when it is refused.
  bool EnqueueLocked(Item item);
  void Fire(std::uint64_t id);
  void Loop();
  void TimerLoop(std::stop_token stop);

  Clock& clock_;
  Logger log_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Item> queue_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;

  std::map<std::uint64_t, Timed> timed_;
  std::uint64_t nextTimed_ = 0;
  std::condition_variable_any timedAdded_;
  WakeSignal timerWake_;
  std::jthread timer_;  ///< started with the first timed wait
};

}  // namespace aislewing::api

#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/PendingAnswer.hpp"
#include "api/Request.hpp"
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
/// The threads, the queue and the timed waits are shared fairly by the client's address: each
/// address has a share of its own (MaxWorkPerAddress, MaxTimedPerAddress, MaxThreadsPerAddress),
/// beyond which that address alone is answered 503 (after RefusalDelay), and the addresses take
/// the free threads in turn. Asks from one address for the same thing (the same `what`) share one
/// run or wait and its answer, so a client asking again and again holds one share, not one per ask.
///
/// Every job has an abort signal of its own, stopped once every client it answers has gone (or
/// Stop is called): a job whose clients have all gone before it starts is dropped and answered
/// 503; running work is handed the signal.
///
/// Threading: every public member may be called from any thread. mutex_ guards the jobs, the
/// shares, the turns, the thread list and the counts. Work runs with no lock held; its failure is
/// logged and answered 500. Stop callbacks (a client leaving, a wait settling) take mutex_, so
/// they are made and destroyed with mutex_ released, and answers are completed unlocked.
class WaitingWork {
 public:
  /// The work of a job; `abort` stops when every client waiting for it has gone.
  using Work = std::function<Result(std::stop_token abort)>;

  /// Threads started at most; further work queues.
  static constexpr std::size_t MaxThreads = 64;
  /// Work queued at most beyond the running threads, all addresses together; more is refused.
  static constexpr std::size_t MaxQueued = 1024;
  /// Timed waits held at most, all addresses together; more are refused.
  static constexpr std::size_t MaxTimed = 4096;
  /// Work one address holds at most, queued or running; more from it is refused.
  static constexpr std::size_t MaxWorkPerAddress = 64;
  /// Timed waits one address holds at most, until answered; more from it are refused.
  static constexpr std::size_t MaxTimedPerAddress = 64;
  /// Threads one address's work takes at most at once; the rest of its work waits its turn.
  static constexpr std::size_t MaxThreadsPerAddress = 16;
  /// A refused ask is answered 503 after this pause, holding no thread, so that a client asking
  /// again at once cannot turn its refusals into a flood of requests that slows every other one.
  static constexpr std::chrono::seconds RefusalDelay{1};
  /// Refusals held for their pause at most; more are answered at once.
  static constexpr std::size_t MaxRefusals = 16384;

  /// `clock` (which must outlive this) gives the deadlines of WhenSettled.
  explicit WaitingWork(Clock& clock = SystemClock::Instance(),
                       Logger logger = Logger("Aislewing.Api.WaitingWork"));
  explicit WaitingWork(Logger logger);
  /// Stops and joins the threads.
  ~WaitingWork();
  WaitingWork(const WaitingWork&) = delete;
  WaitingWork& operator=(const WaitingWork&) = delete;

  /// The pending answer of `work` for `client`, run on a waiting thread in its address's turn;
  /// `what` names it in the log. Beyond the shares the answer is a refusal (503); after Stop, 503
  /// at once.
  Result Run(const Request& client, std::string what, Work work);
  /// As Run, but an ask from the same address with the same `what` while the first is queued or
  /// running joins it and gets a copy of its answer; so `what` must name everything the answer
  /// depends on.
  Result RunShared(const Request& client, std::string what, Work work);
  /// The pending answer of `finish`, run on a waiting thread as soon as `settled` stops, the
  /// clock reaches `deadline` (monotonic) or every client has gone, whichever comes first (then it
  /// is not run). No thread is held until then. An ask from the same address with the same `what`
  /// while the first is open joins it, deadline included.
  Result WhenSettled(const Request& client, std::string what, std::stop_token settled,
                     Clock::Duration deadline, std::function<Result()> finish);
  /// Answers queued work and timed waits 503, lets running work finish (its own stop signals end
  /// its waits) and joins the threads. Later calls answer 503. Safe to call twice.
  void Stop();

 private:
  enum class Kind { Work, Shared, Timed };
  struct Job;
  /// Counts a client gone from its job; the last to go stops the job's abort.
  struct Leave {
    WaitingWork* Owner;
    std::uint64_t Id;
    void operator()() const noexcept { Owner->Left(Id); }
  };
  /// Ends a timed wait early when its token stops.
  struct Trigger {
    WaitingWork* Owner;
    std::uint64_t Id;
    void operator()() const noexcept { Owner->Fire(Id); }
  };
  /// One client's claim on a job.
  struct Asker {
    std::shared_ptr<PendingAnswer> Answer;
    std::stop_token Abort;
    std::unique_ptr<std::stop_callback<Leave>> Leaving;
  };
  struct Job {
    std::uint64_t Id = 0;
    Kind Type = Kind::Work;
    std::string Address;
    std::string What;
    Work Run;
    std::vector<Asker> Askers;
    /// Askers whose client has not gone yet.
    std::size_t Present = 0;
    std::stop_source Abort;
    bool Fired = false;  ///< a timed wait's token has stopped
    Clock::Duration Deadline{};
    std::unique_ptr<std::stop_callback<Trigger>> Settled;
    std::unique_ptr<std::stop_callback<Trigger>> Aborted;
  };
  /// What one address holds.
  struct Share {
    std::deque<std::uint64_t> Queue;  ///< jobs waiting for a thread, oldest first
    std::size_t Work = 0;             ///< Run jobs, queued or running
    std::size_t Timed = 0;            ///< timed waits until answered
    std::size_t Running = 0;          ///< threads taken
    bool InTurn = false;              ///< in turns_
  };

  static std::string AddressOf(const Request& client);
  /// Joins an open job or opens a new one and queues or times it; the pending answer (of a
  /// refusal when the share is full), or 503 once stopping.
  Result Ask(const Request& client, Kind type, std::string what, Work work,
             std::stop_token settled = {}, Clock::Duration deadline = {});
  /// The pending answer of a refusal, or 503 at once when too many are held (mutex_ held).
  Result RefuseLocked();
  void StartTimerLocked();
  /// Puts a job in its address's queue and offers the address a turn (mutex_ held).
  void QueueLocked(Job& job);
  /// Gives `share` a turn when it has work waiting and a thread to spare (mutex_ held).
  void OfferTurnLocked(const std::string& address, Share& share);
  /// Wakes an idle thread for a turn waiting, or starts one (mutex_ held).
  void WakeThreadLocked();
  /// Takes a job off the books once it has run or was dropped (mutex_ held); its askers go to
  /// `askers`.
  void EndLocked(std::uint64_t id, std::vector<Asker>& askers);
  static void Answer(std::vector<Asker>& askers, const Result& result);
  void Left(std::uint64_t id);
  void Fire(std::uint64_t id);
  void Loop();
  void TimerLoop(std::stop_token stop);

  Clock& clock_;
  Logger log_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::uint64_t, std::shared_ptr<Job>> jobs_;
  /// Open shared jobs by address and what, for joining.
  std::map<std::pair<std::string, std::string>, std::uint64_t> open_;
  std::map<std::string, Share> shares_;
  /// Addresses that may start a job now, in turn.
  std::deque<std::string> turns_;
  std::uint64_t nextId_ = 0;
  std::size_t queued_ = 0;  ///< Run jobs waiting for a thread, all addresses
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;

  /// Timed waits not yet fired or due.
  std::set<std::uint64_t> timed_;
  /// Refusals waiting for their answer, oldest first (so in the order they are due).
  std::deque<std::pair<Clock::Duration, std::shared_ptr<PendingAnswer>>> refusals_;
  std::condition_variable_any timedAdded_;
  WakeSignal timerWake_;
  std::jthread timer_;  ///< started with the first timed wait or refusal
};

}  // namespace aislewing::api

#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <tuple>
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
/// meanwhile. A wait that only needs to be told when something is ready (WhenSettled, and a
/// shared run between its steps) holds no thread at all until then.
///
/// What it holds is shared fairly by the client's address (ClientKey: an IPv4 address, also one
/// carried in IPv6, or an IPv6 address, each as itself):
/// - Each address has a share of its own: MaxWorkPerAddress clients on its work (Run and
///   RunShared, queued, running or waiting between steps) and MaxTimedPerAddress clients on its
///   timed waits. Every client counts, also one that joins a run or wait its address holds
///   already (a run or wait whose clients have all gone counts one until it ends). Beyond its
///   share an address alone is answered 503 (after RefusalDelay).
/// - The global caps (MaxQueued work not running: waiting for a thread or for its next step;
///   MaxTimed timed waits not yet due) count runs and waits, not clients: a join takes neither.
///   An address's equal share of a cap is the cap divided by the number of addresses holding at
///   least one of its items, the asking address counted too. When a cap is full, an address
///   holding less than its equal share is still taken when the address holding most of that cap
///   holds at least two more than it: that address gives up one item (never running work), the
///   one with no client left first, then the one with fewest clients, the newest among equals
///   (a wait whose answer has come goes last); its clients are answered 503 after RefusalDelay,
///   as refused asks are, and nothing more runs for them. Otherwise the asking address is
///   refused. As an item only moves from an address to one holding at least two fewer, no two
///   addresses can go on taking places from each other.
/// - The threads are taken in turn by address, each address's work taking at most
///   MaxThreadsPerAddress. A thread that comes free goes to the waiting address running fewest,
///   among equals to the one waiting longest, so that an address running less than an equal
///   share of them is not kept waiting behind those running more. The finishing steps of timed
///   waits and the next steps of runs that waited, which are short and whose clients have waited
///   already, go before work, in the order they came due.
/// Asks from one address for the same thing (the same kind of ask and the same `what`) share one
/// run or wait and its answer.
///
/// Every job has an abort signal of its own, stopped once every client it answers has gone (or
/// Stop is called). Whether a job runs is decided once, when a thread takes it: a job whose
/// clients have all gone by then is dropped and answered 503; one taken with a client still
/// there runs to its end (or to its next wait), handed the signal. A client that has gone before
/// it asks (a request read after its client ended its side) is answered 503 at once and nothing
/// is opened for it. Run is for commands, and the log says when one is not run (its client had
/// gone, or it was given up for another address) and when one finishes after its client went.
///
/// Threading: every public member may be called from any thread. mutex_ guards the jobs, the
/// shares, the turns, the thread list and the counts. Work runs with no lock held; its failure is
/// logged and answered 500. Stop callbacks (a client leaving, a wait settling) take mutex_, so
/// they are made and destroyed with mutex_ released, and answers are completed unlocked. A job's
/// steps are replaced and destroyed only with mutex_ released, since they may hold what other
/// services lock.
class WaitingWork {
 public:
  /// The work of a job; `abort` stops when every client waiting for it has gone.
  using Work = std::function<Result(std::stop_token abort)>;
  struct Step;
  /// One step of a shared run; `abort` as for Work.
  using Steps = std::function<Step(std::stop_token abort)>;
  /// What a step of a shared run comes to: the run's answer, or a wait and the step after it.
  struct Step {
    /// The run's answer; none while it has a next step.
    std::optional<Result> Answer;
    /// The next step runs on a waiting thread once `Settled` stops or the clock reaches
    /// `Deadline` (monotonic), whichever comes first; no thread is held meanwhile.
    std::stop_token Settled;
    Clock::Duration Deadline{};
    Steps Next;

    static Step Done(Result answer);
    static Step After(std::stop_token settled, Clock::Duration deadline, Steps next);
  };

  /// Threads started at most; further work queues.
  static constexpr std::size_t MaxThreads = 64;
  /// Work held at most beside the running threads (waiting for a thread, or between the steps of
  /// a shared run), all addresses together; shared out by equal shares when full. Checked when a
  /// run is asked for: a run that waits again after a step keeps its place, so at most MaxThreads
  /// more can be held.
  static constexpr std::size_t MaxQueued = 1024;
  /// Timed waits not yet due at most, all addresses together; shared out by equal shares when
  /// full.
  static constexpr std::size_t MaxTimed = 4096;
  /// Clients one address has on work at most, queued or running; more from it are refused.
  static constexpr std::size_t MaxWorkPerAddress = 64;
  /// Clients one address has on timed waits at most, until answered; more from it are refused.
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

  /// The pending answer of the command `work` for `client`, run on a waiting thread in its
  /// address's turn; `what` names it in the log. Beyond the shares the answer is a refusal (503);
  /// after Stop, or for a client already gone, 503 at once.
  Result Run(const Request& client, std::string what, Work work);
  /// As Run, but an ask from the same address with the same `what` while the first is queued or
  /// running joins it and gets a copy of its answer; so `what` must name everything the answer
  /// depends on. Nothing is logged of clients gone.
  Result RunShared(const Request& client, std::string what, Work work);
  /// As RunShared, in steps: `first` runs on a waiting thread in its address's turn; each step
  /// either answers or names what to wait for and the step after it, which runs once that has
  /// come, before work (see Step). Between steps the run holds no thread, and it is dropped,
  /// unrun, when every client has gone.
  Result RunShared(const Request& client, std::string what, Steps first);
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
  /// A command (Run), a shared run (RunShared) or a timed wait (WhenSettled).
  enum class Kind { Work, Shared, Timed };
  /// The two caps shared out by equal shares: work waiting for a thread and waits not yet due.
  enum class Cap { Queue, Waits };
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
    /// Its next step; touched only by the thread that runs it, or once it has ended.
    Steps Run;
    std::vector<Asker> Askers;
    /// Askers whose client has not gone yet.
    std::size_t Present = 0;
    std::stop_source Abort;
    /// A timed wait not yet due, or a run waiting for its next step: in deadlines_.
    bool Waiting = false;
    bool Fired = false;  ///< its wait's token has stopped (or its clients have gone)
    Clock::Duration Deadline{};
    std::unique_ptr<std::stop_callback<Trigger>> Settled;
    std::unique_ptr<std::stop_callback<Trigger>> Aborted;
  };
  /// What one address holds.
  struct Share {
    /// Run and RunShared jobs waiting for a thread, oldest first: with Paused its part of
    /// MaxQueued.
    std::deque<std::uint64_t> Queue;
    std::set<std::uint64_t> Paused;  ///< shared runs waiting for their next step
    std::set<std::uint64_t> Waits;   ///< timed waits not yet due: its part of MaxTimed
    std::size_t Work = 0;            ///< clients on its Run and RunShared jobs (Weight)
    std::size_t Timed = 0;           ///< clients on its timed waits until answered (Weight)
    std::size_t Running = 0;         ///< threads its work takes
    /// Its place in turns_ while it waits for a thread, in the order the turns were offered.
    std::optional<std::uint64_t> Turn;

    /// Its part of MaxQueued.
    std::size_t Queued() const { return Queue.size() + Paused.size(); }
  };
  /// Addresses holding something of a cap, by how much, so that the count of holders and the
  /// biggest one are at hand.
  using Holders = std::set<std::pair<std::size_t, std::string>>;

  /// What a job counts against its address's share: its clients, and one while it is open
  /// with none.
  static std::size_t Weight(const Job& job) { return std::max<std::size_t>(job.Present, 1); }
  /// Joins an open job or opens a new one and queues or times it; the pending answer (of a
  /// refusal when the share is full), or 503 once stopping or for a client already gone.
  Result Ask(const Request& client, Kind type, std::string what, Steps run,
             std::stop_token settled = {}, Clock::Duration deadline = {});
  /// When `cap` is full and `asking` holds less than its equal share of it while the address
  /// holding most holds at least two more, takes that address's item to give up (see the class
  /// comment) off the books into `evicted` and its askers into `askers`; false when `asking`
  /// must be refused (mutex_ held).
  bool MakeRoomLocked(Cap cap, const Share& asking, std::vector<std::shared_ptr<Job>>& evicted,
                      std::vector<Asker>& askers);
  /// Which of `ids` (of one address) a full cap gives up; 0 when none.
  template <typename Ids>
  std::uint64_t GiveUpLocked(const Ids& ids) const;
  /// Moves `address` in `holders` from holding `before` to holding `after` (mutex_ held).
  static void RankLocked(Holders& holders, const std::string& address, std::size_t before,
                         std::size_t after);
  /// The pending answer of a refusal, or 503 at once when too many are held (mutex_ held).
  Result RefuseLocked();
  void StartTimerLocked();
  /// Puts a job in its address's queue and offers the address a turn (mutex_ held).
  void QueueLocked(Job& job);
  /// Takes the job at `at` in `share`'s queue out of it (mutex_ held).
  void UnqueueLocked(const std::string& address, Share& share,
                     std::deque<std::uint64_t>::iterator at);
  /// Puts a job that waits for its next step among the waits, by `deadline` (mutex_ held).
  void PauseLocked(Job& job, Clock::Duration deadline);
  /// Takes a timed wait, or a run waiting for its next step, out of the waits not yet due, if it
  /// is there (mutex_ held).
  void CloseWaitLocked(Job& job);
  /// Makes the callbacks that end a wait begun by `job` early (its token stopping, its clients
  /// gone), with mutex_ released, and hands them to the job unless the wait is over already.
  void WatchWait(const std::shared_ptr<Job>& job, std::stop_token settled);
  /// Gives `share` a turn when it has work waiting and a thread to spare (mutex_ held).
  void OfferTurnLocked(const std::string& address, Share& share);
  /// Takes `share`'s turn out of turns_, if it has one (mutex_ held).
  void WithdrawTurnLocked(Share& share);
  /// Wakes an idle thread for a turn waiting, or starts one (mutex_ held).
  void WakeThreadLocked();
  /// Forgets `address`'s share once it holds nothing (mutex_ held).
  void ForgetIfIdleLocked(const std::string& address);
  /// Takes a job off the books once it has run or was dropped (mutex_ held); its askers go to
  /// `askers`.
  void EndLocked(std::uint64_t id, std::vector<Asker>& askers);
  static void Answer(std::vector<Asker>& askers, const Result& result);
  /// Lets evicted jobs go once mutex_ is released: their callbacks are dropped, their aborts
  /// stopped and their askers answered 503 after RefusalDelay; a command given up is logged.
  void Evict(std::vector<std::shared_ptr<Job>>& evicted, std::vector<Asker>& askers);
  /// Answers `askers` 503 after RefusalDelay, or at once beyond MaxRefusals.
  void RefuseLater(std::vector<Asker>& askers);
  static bool AnyPresent(const std::vector<Asker>& askers);
  void Left(std::uint64_t id);
  void Fire(std::uint64_t id);
  void Loop();
  void TimerLoop(std::stop_token stop);

  Clock& clock_;
  Logger log_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::uint64_t, std::shared_ptr<Job>> jobs_;
  /// Open shared jobs by address, kind and what, for joining.
  std::map<std::tuple<std::string, Kind, std::string>, std::uint64_t> open_;
  std::map<std::string, Share> shares_;
  /// Addresses by the size of their Queue, and of their Waits.
  Holders queueHolders_;
  Holders waitHolders_;
  /// Addresses that may start a job now, by the threads each runs and then in turn: the next
  /// free thread goes to the first.
  std::map<std::pair<std::size_t, std::uint64_t>, std::string> turns_;
  std::uint64_t nextTurn_ = 0;
  std::uint64_t nextId_ = 1;  ///< 0 names no job
  /// Run and RunShared jobs waiting for a thread or their next step, all addresses.
  std::size_t queued_ = 0;
  /// Timed waits and runs due (settled, past their deadline or left by their clients) whose
  /// finishing or next step waits for a thread, in the order they came due.
  std::deque<std::uint64_t> due_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;

  /// Timed waits not yet due and runs waiting for their next step, by deadline (monotonic) and
  /// id.
  std::set<std::pair<Clock::Duration, std::uint64_t>> deadlines_;
  /// Timed waits whose token has stopped since the timer last looked.
  std::vector<std::uint64_t> fired_;
  /// Refusals waiting for their answer, oldest first (so in the order they are due).
  std::deque<std::pair<Clock::Duration, std::shared_ptr<PendingAnswer>>> refusals_;
  std::condition_variable_any timedAdded_;
  WakeSignal timerWake_;
  std::jthread timer_;  ///< started with the first timed wait or refusal
};

}  // namespace aislewing::api

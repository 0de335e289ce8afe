#pragma once

#include <algorithm>
#include <array>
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
#include <ostream>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "api/PendingAnswer.hpp"
#include "api/Request.hpp"
#include "api/Result.hpp"
#include "api/detail/EqualShareCap.hpp"
#include "common/Cancellation.hpp"
#include "common/ClientLogBudget.hpp"
#include "common/Clock.hpp"
#include "common/FailureLogBudget.hpp"
#include "common/Log.hpp"

namespace aislewing::api {

/// Runs the handlers that wait (for an outside service, for a photo, for a slot another request
/// holds) on threads of their own, so that many seats waiting at once never take the server's few
/// handler threads. A wait that only needs to be told when something is ready (WhenSettled, and a
/// shared run between its steps) holds no thread at all until then.
///
/// What it holds is shared by the client's address (ClientKey); docs/sharing.md ("Requests that
/// wait") says why, and where the shares stop working:
/// - Each address has WorkPerAddress clients on its work (Run, RunShared) and TimedPerAddress on
///   its timed waits, from the ask to the answer. Every client counts, also one that joins a run or
///   wait its address holds already (one whose clients have all gone counts one until it ends).
///   Beyond that the address alone is answered 503, after RefusalDelay.
/// - Two global caps count jobs, not clients, from the ask to the end: Work counts runs, Timed
///   counts timed waits. When a cap is full, an address holding less than its equal share (the cap
///   divided by the addresses holding some, the asker included) is taken if an address holding at
///   least two more has a job it can give up: queued, or waiting between steps or for its settling;
///   never one on a thread, nor one whose wait has ended for clients still there. The biggest such
///   address gives up one (with no client left first, then with fewest clients, then the newest),
///   its clients answered 503 after RefusalDelay. Otherwise the asker is refused.
/// - Threads go by address, at most ThreadsPerAddress each, to the waiting address running fewest
///   (among equals, the one waiting longest). Finishing steps of timed waits and next steps of runs
///   that waited go first, in the order they came due.
/// Asks from one address for the same thing (the same kind and `what`) share one run or wait.
/// A job's failure is logged under its kind (JobKind), a name of the bridge's own.
///
/// Every job has an abort signal, stopped once every client it answers has gone (or it is given
/// up, or Stop is called). A job whose clients have all gone when a thread takes its step is
/// dropped and answered 503; one taken with a client there runs its step to its end. A client gone
/// before it asks is answered 503 at once. Run is for commands: the log says when one is not run
/// (its client had gone, or it was given up) and when one finishes after its client went.
///
/// Threading: every public member may be called from any thread (SetSeam only before the first
/// ask). mutex_ guards the jobs, the shares, the caps, the turns, the thread list and the counts.
/// Work runs with no lock held; its failure is logged and answered 500. Stop callbacks (a client
/// leaving, a wait settling) take mutex_, and a stop callback's destructor waits for its callback
/// when that runs on another thread: so they are made and destroyed with mutex_ released, and
/// answers are completed unlocked. A job's steps are replaced and destroyed only with mutex_
/// released, since they may hold what other services lock.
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

  /// What the failure log counts a job's failures under (FailureLogBudget): a name the bridge's
  /// code gives it ("Source switch", "POI detail"), never one made of what a client sent, so
  /// that a step that fails for ever new values a client asks with writes one line a minute and
  /// leaves the table of the minute's failures to the bridge's others. Made of constant text
  /// only.
  class JobKind {
   public:
    // NOLINTNEXTLINE(google-explicit-constructor): made from the text at the call
    consteval JobKind(const char* name) : name_(name) {}
    constexpr std::string_view Name() const { return name_; }

   private:
    std::string_view name_;
  };
  /// What names a job: its kind, and what it is, which the log's lines say and asks share by:
  /// a text that may hold what a client sent and names everything the answer depends on ("POI
  /// detail 42 (de)"). A job whose kind says what it is takes its kind for both ("Source
  /// switch"). It views its texts: they must outlive the call it is given to, which copies them.
  class JobName {
   public:
    // NOLINTNEXTLINE(google-explicit-constructor): made from the text at the call
    consteval JobName(const char* kind) : kind_(kind), what_(kind) {}
    JobName(JobKind kind, std::string_view what) : kind_(kind), what_(what) {}

    JobKind Kind() const { return kind_; }
    std::string_view What() const { return what_; }

   private:
    JobKind kind_;
    std::string_view what_;
  };

  /// Threads started at most; further work queues.
  static constexpr std::size_t MaxThreads = 64;
  /// Runs held at most, all addresses together, from their ask to their end (queued, running,
  /// or between their steps); shared out by equal shares when full.
  static constexpr std::size_t MaxWork = 1024;
  /// Timed waits held at most, all addresses together, from their ask to their answer; shared
  /// out by equal shares when full.
  static constexpr std::size_t MaxTimed = 4096;
  /// Clients one address has on work at most, until answered; more from it are refused.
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

  /// The limits above; a test may make them small.
  struct Limits {
    std::size_t Threads = MaxThreads;
    std::size_t Work = MaxWork;
    std::size_t Timed = MaxTimed;
    std::size_t WorkPerAddress = MaxWorkPerAddress;
    std::size_t TimedPerAddress = MaxTimedPerAddress;
    std::size_t ThreadsPerAddress = MaxThreadsPerAddress;
    std::size_t Refusals = MaxRefusals;
  };

  /// What is held at a moment, all addresses together.
  struct Holding {
    std::size_t Work = 0;    ///< runs, on the Work cap
    std::size_t Timed = 0;   ///< timed waits, on the Timed cap
    std::size_t Queued = 0;  ///< runs waiting for a thread
    std::size_t Paused = 0;  ///< runs between their steps and timed waits not yet due
    /// Of those, the ones whose pause has ended (settled, left by their clients, or past their
    /// deadline) but which the timer has not yet handed to the threads.
    std::size_t Settling = 0;
    std::size_t Due = 0;        ///< steps come due, waiting for a thread
    std::size_t Stepping = 0;   ///< jobs on a thread
    std::size_t Clients = 0;    ///< clients counted on the addresses' shares
    std::size_t Addresses = 0;  ///< addresses holding something
    std::size_t Refusals = 0;   ///< refusals waiting for their pause to end

    friend bool operator==(const Holding&, const Holding&) = default;
    friend std::ostream& operator<<(std::ostream& os, const Holding& held);
  };

  /// `clock` (which must outlive this) gives the deadlines of WhenSettled. What the log says of
  /// a command comes under `logBudget` by its client's address, a step's failure under
  /// `failureLog` by the job's kind (none: a budget of its own).
  explicit WaitingWork(Clock& clock = SystemClock::Instance(),
                       Logger logger = Logger("Aislewing.Api.WaitingWork"));
  explicit WaitingWork(Logger logger);
  WaitingWork(Clock& clock, Logger logger, Limits limits,
              std::shared_ptr<ClientLogBudget> logBudget = nullptr,
              std::shared_ptr<FailureLogBudget> failureLog = nullptr);
  /// Stops and joins the threads.
  ~WaitingWork();
  WaitingWork(const WaitingWork&) = delete;
  WaitingWork& operator=(const WaitingWork&) = delete;

  /// The pending answer of the command `work` for `client`, run on a waiting thread in its
  /// address's turn; `name` names it in the log. Beyond the shares the answer is a refusal (503);
  /// after Stop, or for a client already gone, 503 at once.
  Result Run(const Request& client, JobName name, Work work);
  /// As Run, but an ask from the same address with the same name's What while the first is
  /// queued or running joins it and gets a copy of its answer; so the What must name everything
  /// the answer depends on. Nothing is logged of clients gone.
  Result RunShared(const Request& client, JobName name, Work work);
  /// As RunShared, in steps: `first` runs on a waiting thread in its address's turn; each step
  /// either answers or names what to wait for and the step after it, which runs once that has
  /// come, before work (see Step). Between steps the run holds no thread, and it is dropped,
  /// unrun, when every client has gone.
  Result RunShared(const Request& client, JobName name, Steps first);
  /// The pending answer of `finish`, run on a waiting thread as soon as `settled` stops, the
  /// clock reaches `deadline` (monotonic) or every client has gone, whichever comes first (then it
  /// is not run). No thread is held until then. An ask from the same address with the same
  /// name's What while the first is open joins it, deadline included.
  Result WhenSettled(const Request& client, JobName name, std::stop_token settled,
                     Clock::Duration deadline, std::function<Result()> finish);
  /// Answers queued work and timed waits 503, lets running work finish (its own stop signals end
  /// its waits) and joins the threads. Later calls answer 503. Safe to call twice.
  void Stop();

  /// A test's way into the gaps where the work lets go of its lock between two steps that belong
  /// together (a pause opened and its callback attached, a token stopped and its pause marked
  /// ended, a step taken and finished, a turn left and the next picked): every take of the lock
  /// passes it first, so a test can yield, sleep or act as another client there. The product has
  /// none.
  class Seam {
   public:
    /// Runs on the thread about to take the lock, holding none of the work's locks; it may call
    /// the work (whose takes of the lock pass here again) but must not wait for it.
    virtual void Pass() = 0;

   protected:
    ~Seam() = default;
  };
  /// Sets the seam every take of the lock passes (none when null); before the first ask, and
  /// `seam` must outlive this.
  void SetSeam(Seam* seam) { mutex_.Through = seam; }

  /// What is held now.
  Holding Held() const;
  /// Checks that the structures agree with each other and that no cap or share is exceeded
  /// (see the block beside the members), aborting with the broken rule when they do not. Debug
  /// builds also check after their own operations; release builds check only when this is called.
  void CheckInvariants() const;

 private:
  /// The work's lock: a plain mutex whose takes pass the seam first when a test has set one, so
  /// that whatever is split across two holds of it is met in the gap, a split made by a later
  /// change included. Without a seam a take costs one well-predicted branch more.
  class SeamedMutex {
   public:
    void lock() {
      if (Through != nullptr) [[unlikely]] {
        Through->Pass();
      }
      mutex_.lock();
    }
    bool try_lock() { return mutex_.try_lock(); }
    void unlock() { mutex_.unlock(); }

    Seam* Through = nullptr;

   private:
    std::mutex mutex_;
  };

  /// A command (Run), a shared run (RunShared) or a timed wait (WhenSettled).
  enum class Kind { Work, Shared, Timed };
  /// The caps a job counts on: runs (Work and Shared) and timed waits.
  enum class Cap { Work = 0, Timed = 1 };
  static constexpr std::size_t Caps = 2;
  /// Where a job is in its life.
  enum class Stage {
    Queued,    ///< a run waiting for its address's turn at a thread
    Running,   ///< a run's first step on a thread taken in its address's turn
    Paused,    ///< a run between its steps, or a timed wait: waiting to settle or for its deadline
    Due,       ///< a pause has ended: its next step waits for a thread, before work
    Stepping,  ///< a step after a pause, on a thread
    Ended,     ///< answered or dropped, off the books
  };
  struct Job;
  /// Counts a client gone from its job; the last to go stops the job's abort.
  struct Leave {
    WaitingWork* Owner;
    std::uint64_t Id;
    void operator()() const noexcept { Owner->Left(Id); }
  };
  /// Ends one pause of a job early when its token stops: it names the pause, so that a callback
  /// of a pause that is over finds nothing to end.
  struct Trigger {
    WaitingWork* Owner;
    std::uint64_t Id;
    std::uint64_t Pause;
    void operator()() const noexcept { Owner->Fire(Id, Pause); }
  };
  using PauseCallback = std::unique_ptr<std::stop_callback<Trigger>>;
  /// One client's claim on a job.
  struct Asker {
    std::shared_ptr<PendingAnswer> Answer;
    std::stop_token Abort;
    std::unique_ptr<std::stop_callback<Leave>> Leaving;
  };
  struct Job {
    std::uint64_t Id = 0;
    Kind Type = Kind::Work;
    Stage At = Stage::Queued;
    std::string Address;
    std::string What;
    /// Its kind's name (JobKind), which its failures are counted under.
    std::string_view FailureKey;
    /// Its next step; touched only by the thread that runs it, or once it has ended.
    Steps Run;
    std::vector<Asker> Askers;
    /// Askers whose client has not gone yet.
    std::size_t Present = 0;
    std::stop_source Abort;
    /// The pause it is in or was in last (0 before its first); each pause has a number of its own.
    std::uint64_t Pause = 0;
    bool Fired = false;          ///< Paused: its token has stopped, or its clients have gone
    Clock::Duration Deadline{};  ///< Paused: when the pause ends at the latest
    /// Paused: what the pause waits for, read as it is: a token stopped before the callback that
    /// watches it is attached, or while that callback waits for mutex_, has ended the pause.
    std::stop_token Settled;
    /// Paused: the callback that ends this pause when its token stops.
    PauseCallback OnSettled;
  };
  /// What one address holds.
  struct Share {
    /// Its runs waiting for a thread, oldest first.
    std::deque<std::uint64_t> Queue;
    /// Its paused jobs (runs between their steps and timed waits not yet due).
    std::set<std::uint64_t> Paused;
    /// Clients on its jobs of each cap (Weight): its own shares.
    std::array<std::size_t, Caps> Clients{};
    std::size_t Running = 0;  ///< threads its runs take in its turns
    /// Its place in turns_ while it waits for a thread, in the order the turns were offered.
    std::optional<std::uint64_t> Turn;
  };
  /// What a step that ran comes to: its answer, or the pause before the run's next step.
  struct Outcome {
    Result Answer = Result::StatusOnly(503);  ///< 503 for a step not run
    bool Pauses = false;                      ///< a next step follows a pause
    std::stop_token Settled;                  ///< Pauses: what the pause waits for
    Clock::Duration Deadline{};               ///< Pauses: when it ends at the latest
  };
  /// What the operations under mutex_ let go of, destroyed once it is released: the callbacks
  /// of pauses that are over and the jobs that ended (with their steps).
  struct Released {
    std::vector<PauseCallback> PauseCallbacks;
    std::vector<std::shared_ptr<Job>> Jobs;
  };

  static Cap CapOf(Kind type) { return type == Kind::Timed ? Cap::Timed : Cap::Work; }
  /// What a job counts against its address's share: its clients, and one while it is open
  /// with none.
  static std::size_t Weight(const Job& job) { return std::max<std::size_t>(job.Present, 1); }
  std::size_t PerAddress(Cap cap) const {
    return cap == Cap::Timed ? limits_.TimedPerAddress : limits_.WorkPerAddress;
  }
  detail::EqualShareCap& CapFor(Cap cap) { return caps_[static_cast<std::size_t>(cap)]; }
  /// Joins an open job or opens a new one and queues or pauses it; the pending answer (of a
  /// refusal when the share is full), or 503 once stopping or for a client already gone.
  Result Ask(const Request& client, Kind type, JobName name, Steps run,
             std::stop_token settled = {}, Clock::Duration deadline = {});
  /// When `cap` is full and `asking` holds less than its equal share of it while an address
  /// holding at least two more has a job it can give up, ends that job (see the class comment)
  /// with its askers going to `askers`; false when `asking` must be refused (mutex_ held).
  bool MakeRoomLocked(Cap cap, const std::string& asking, Released& released,
                      std::vector<Asker>& askers);
  /// Which of an address's jobs on `cap` a full cap gives up; 0 when it has none it can give up.
  std::uint64_t GiveUpLocked(const Share& share, Cap cap) const;
  /// The pending answer of a refusal, or 503 at once when too many are held (mutex_ held).
  Result RefuseLocked();
  void StartTimerLocked();
  /// Puts a run in its address's queue and offers the address a turn (mutex_ held).
  void QueueLocked(Job& job);
  /// Takes a queued run out of its address's queue (mutex_ held).
  void UnqueueLocked(Job& job, Share& share);
  /// Begins a new pause of `job` until `settled` stops or the clock reaches `deadline`; its
  /// number (mutex_ held).
  std::uint64_t PauseLocked(Job& job, std::stop_token settled, Clock::Duration deadline);
  /// Ends `job`'s pause: its callback goes to `released` (mutex_ held).
  void UnpauseLocked(Job& job, Released& released);
  /// Hands a paused job's next step to the threads, or ends it once stopping (mutex_ held).
  void MakeDueLocked(std::shared_ptr<Job> job, Released& released, std::vector<Asker>& dropped);
  /// Whether `job`'s pause has ended at `now` (its token stopped, its clients gone, or past its
  /// deadline), whether or not its callback has fired or the timer has handed it on yet (mutex_
  /// held).
  static bool PauseOver(const Job& job, Clock::Duration now) {
    return job.At == Stage::Paused &&
           (job.Fired || job.Deadline <= now || job.Settled.stop_requested());
  }
  /// Makes the callback that ends pause `pause` of `job` early when `settled` stops, with
  /// mutex_ released, and attaches it to the job unless that pause is over already.
  void AttachPauseCallback(const std::shared_ptr<Job>& job, std::uint64_t pause,
                           std::stop_token settled);
  /// Gives `share` a turn when it has work waiting and a thread to spare (mutex_ held).
  void OfferTurnLocked(const std::string& address, Share& share);
  /// Takes `share`'s turn out of turns_, if it has one (mutex_ held).
  void WithdrawTurnLocked(Share& share);
  /// Wakes an idle thread for a turn or a due step waiting, or starts one (mutex_ held).
  void WakeThreadLocked();
  /// Forgets `address`'s share once it holds nothing (mutex_ held).
  void ForgetIfIdleLocked(const std::string& address);
  /// Takes a job off the books, whatever stage it is in but on a thread (mutex_ held); its
  /// askers go to `askers`, the job itself and its pause's callback to `released`.
  void EndLocked(std::shared_ptr<Job> job, Released& released, std::vector<Asker>& askers);
  static void Answer(std::vector<Asker>& askers, const Result& result);
  /// Lets go of what `released` holds; mutex_ must be released.
  static void Let(Released& released);
  /// Answers `askers` 503 after RefusalDelay, or at once beyond the refusals held.
  void RefuseLater(std::vector<Asker>& askers);
  static bool AnyPresent(const std::vector<Asker>& askers);
  void Left(std::uint64_t id);
  /// Every client of `job` has gone: none counts on its share any more, and no ask joins it
  /// (mutex_ held).
  void AllGoneLocked(Job& job);
  void Fire(std::uint64_t id, std::uint64_t pause);
  /// A waiting thread: takes steps in turn until stopping.
  void Loop();
  /// The job whose step a free thread takes: a due step first, else the first queued run of
  /// the address whose turn comes first; none when there is neither (mutex_ held).
  std::shared_ptr<Job> TakeStepLocked();
  /// Runs `job`'s step with mutex_ released when a client still wants it; a failure is logged
  /// and answered 500.
  Outcome RunStep(Job& job, bool wanted);
  /// A run's first step has returned: its address runs one fewer (mutex_ held).
  void LeaveTurnLocked(Job& job);
  /// Pauses `job` for its next step, or ends it and answers its clients; `lock` holds mutex_ on
  /// entry and on return, and is released meanwhile.
  void FinishStep(std::unique_lock<SeamedMutex>& lock, std::shared_ptr<Job> job, bool wanted,
                  Outcome outcome);
  void TimerLoop(std::stop_token stop);
  /// CheckInvariants with mutex_ held: every rule, every time.
  void CheckInvariantsLocked() const;
  /// In debug builds, after an operation: CheckInvariantsLocked on every operation while few jobs
  /// are held and on a sample once many are, so that big tests stay quick. Nothing in release
  /// builds.
  void SpotCheckLocked() const;

  // The state, and how its structures tie together. A job is in jobs_ from its ask to its end,
  // and in exactly one stage meanwhile:
  //   Queued    in its share's Queue (runs only);
  //   Running   on a thread, counted in its share's Running (runs only);
  //   Paused    in deadlines_ by (Deadline, Id) and in its share's Paused; Settled is the token
  //             it waits for and OnSettled the callback of this pause (once made); when Fired,
  //             (Id, Pause) is in fired_;
  //   Due       in due_;
  //   Stepping  on a thread;
  //   Ended     in none of them, off jobs_.
  // Whatever its stage, a job counts one on its cap (caps_: Count is the jobs of that cap, each
  // address's holding its own jobs of it, never above the limit) and Weight on its share's Clients
  // of that cap (never above the address's share). A shared run or timed wait with a client
  // present is in open_ under (address, kind, what); one whose clients have all gone is not.
  // An address is in shares_ while it holds a job; its Turn is in turns_ exactly while it has
  // runs queued, threads to spare and the server is not stopping. Pauses are numbered afresh each
  // time (Job::Pause): a callback or a fired_ entry of a pause that is over finds its job in
  // another pause or stage, and does nothing.

  Clock& clock_;
  Logger log_;
  const std::shared_ptr<ClientLogBudget> logBudget_;
  const std::shared_ptr<FailureLogBudget> failureLog_;
  const Limits limits_;
  mutable SeamedMutex mutex_;
  std::condition_variable_any changed_;
  std::map<std::uint64_t, std::shared_ptr<Job>> jobs_;
  /// Open shared jobs by address, kind and what, for joining.
  std::map<std::tuple<std::string, Kind, std::string>, std::uint64_t> open_;
  std::map<std::string, Share> shares_;
  /// The Work and Timed caps.
  std::array<detail::EqualShareCap, Caps> caps_;
  /// Addresses that may start a job now, by the threads each runs and then in turn: the next
  /// free thread goes to the first.
  std::map<std::pair<std::size_t, std::uint64_t>, std::string> turns_;
  std::uint64_t nextTurn_ = 0;
  std::uint64_t nextId_ = 1;     ///< 0 names no job
  std::uint64_t nextPause_ = 1;  ///< 0 names no pause
  /// Jobs whose pause has ended, their next step waiting for a thread, in the order they came due.
  std::deque<std::uint64_t> due_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
  mutable std::size_t checks_ = 0;  ///< operations since start, to sample the debug check

  /// Paused jobs, by deadline (monotonic) and id.
  std::set<std::pair<Clock::Duration, std::uint64_t>> deadlines_;
  /// Pauses ended early (token stopped, or clients gone) since the timer last looked.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> fired_;
  /// Refusals waiting for their answer, oldest first (so in the order they are due).
  std::deque<std::pair<Clock::Duration, std::shared_ptr<PendingAnswer>>> refusals_;
  std::condition_variable_any timedAdded_;
  WakeSignal timerWake_;
  std::jthread timer_;  ///< started with the first timed wait or refusal
};

}  // namespace aislewing::api

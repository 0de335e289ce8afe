#include "api/WaitingWork.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iterator>
#include <utility>

namespace aislewing::api {

namespace {

Result Pending(std::shared_ptr<PendingAnswer> answer) {
  Result pending;
  pending.Pending = std::move(answer);
  return pending;
}

/// A job whose askers outnumber its present clients this much is cleared of the ones gone, so a
/// client that keeps asking and leaving cannot grow it without bound.
constexpr std::size_t GoneAskersKept = 16;

/// Up to this many jobs held, debug builds check the state after every operation; beyond, after
/// one operation in a quarter of the jobs, so that a check costs each operation about as much as
/// a few jobs and the checks of a test holding thousands of jobs stay within its own time.
constexpr std::size_t CheckedEveryTime = 64;

WaitingWork::Steps OneStep(WaitingWork::Work work) {
  return [work = std::move(work)](std::stop_token abort) {
    return WaitingWork::Step::Done(work(std::move(abort)));
  };
}

[[noreturn]] void Broken(const char* rule) {
  std::fprintf(stderr, "WaitingWork: broken rule: %s\n", rule);
  std::abort();
}

}  // namespace

WaitingWork::WaitingWork(Clock& clock, Logger logger, Limits limits,
                         std::shared_ptr<ClientLogBudget> logBudget,
                         std::shared_ptr<FailureLogBudget> failureLog)
    : clock_(clock),
      log_(std::move(logger)),
      logBudget_(logBudget ? std::move(logBudget) : std::make_shared<ClientLogBudget>(clock)),
      failureLog_(failureLog ? std::move(failureLog) : std::make_shared<FailureLogBudget>(clock)),
      limits_(limits),
      caps_{detail::EqualShareCap(limits.Work), detail::EqualShareCap(limits.Timed)} {}

WaitingWork::WaitingWork(Clock& clock, Logger logger)
    : WaitingWork(clock, std::move(logger), Limits()) {}

WaitingWork::WaitingWork(Logger logger) : WaitingWork(SystemClock::Instance(), std::move(logger)) {}

WaitingWork::~WaitingWork() {
  Stop();
}

WaitingWork::Step WaitingWork::Step::Done(Result answer) {
  Step step;
  step.Answer = std::move(answer);
  return step;
}

WaitingWork::Step WaitingWork::Step::After(std::stop_token settled, Clock::Duration deadline,
                                           Steps next) {
  Step step;
  step.Settled = std::move(settled);
  step.Deadline = deadline;
  step.Next = std::move(next);
  return step;
}

Result WaitingWork::Run(const Request& client, JobName name, Work work) {
  return Ask(client, Kind::Work, name, OneStep(std::move(work)));
}

Result WaitingWork::RunShared(const Request& client, JobName name, Work work) {
  return Ask(client, Kind::Shared, name, OneStep(std::move(work)));
}

Result WaitingWork::RunShared(const Request& client, JobName name, Steps first) {
  return Ask(client, Kind::Shared, name, std::move(first));
}

Result WaitingWork::WhenSettled(const Request& client, JobName name, std::stop_token settled,
                                Clock::Duration deadline, std::function<Result()> finish) {
  return Ask(
      client, Kind::Timed, name,
      [finish = std::move(finish)](std::stop_token) { return Step::Done(finish()); },
      std::move(settled), deadline);
}

Result WaitingWork::Ask(const Request& client, Kind type, JobName name, Steps run,
                        std::stop_token settled, Clock::Duration deadline) {
  std::string what(name.What());
  // A request read after its client ended its side: nobody waits for its answer, so nothing is
  // opened or run for it.
  if (client.Abort.stop_requested()) {
    if (type == Kind::Work) {
      logBudget_->Log(ClientKeyOf(client), log_, LogLevel::Information,
                      "{What} not run: its client left before it started", what);
    }
    return Result::StatusOnly(503);
  }
  const Cap cap = CapOf(type);
  auto answer = std::make_shared<PendingAnswer>();
  std::string address = ClientKeyOf(client);
  std::shared_ptr<Job> job;
  bool opened = false;
  std::uint64_t pause = 0;
  std::vector<Asker> gone;
  Released released;
  std::vector<Asker> givenUp;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return Result::StatusOnly(503);
    const auto known = shares_.find(address);
    // Every client counts against its address's share, also one joining what it holds already.
    if (known != shares_.end() &&
        known->second.Clients[static_cast<std::size_t>(cap)] >= PerAddress(cap)) {
      return RefuseLocked();
    }
    const auto open = type == Kind::Work ? open_.end() : open_.find({address, type, what});
    if (open != open_.end()) {
      job = jobs_.at(open->second);
      if (job->Askers.size() >= 2 * job->Present + GoneAskersKept) {
        const auto left =
            std::stable_partition(job->Askers.begin(), job->Askers.end(),
                                  [](const Asker& asker) { return !asker.Abort.stop_requested(); });
        std::move(left, job->Askers.end(), std::back_inserter(gone));
        job->Askers.erase(left, job->Askers.end());
      }
    } else {
      if (CapFor(cap).Full() && !MakeRoomLocked(cap, address, released, givenUp)) {
        SpotCheckLocked();
        return RefuseLocked();
      }
      job = std::make_shared<Job>();
      job->Id = nextId_++;
      job->Type = type;
      job->Address = std::move(address);
      job->What = std::move(what);
      job->FailureKey = name.Kind().Name();
      job->Run = std::move(run);
      jobs_.emplace(job->Id, job);
      if (type != Kind::Work) open_.emplace(std::tuple(job->Address, type, job->What), job->Id);
      CapFor(cap).Add(job->Address);
      opened = true;
    }
    // The answer is the job's before the job can run, so that no result is missed.
    job->Askers.push_back(Asker{answer, client.Abort, nullptr});
    // One more present client weighs one more, a new job's first included.
    ++shares_[job->Address].Clients[static_cast<std::size_t>(cap)];
    ++job->Present;
    if (opened && type == Kind::Timed) {
      pause = PauseLocked(*job, settled, deadline);
    } else if (opened) {
      QueueLocked(*job);
    }
    SpotCheckLocked();
  }
  for (const auto& ended : released.Jobs) {
    ended->Abort.request_stop();
    if (ended->Type == Kind::Work) {
      logBudget_->Log(ended->Address, log_, LogLevel::Information,
                      "{What} not run: given up for the work of an address holding less",
                      ended->What);
    }
  }
  Let(released);
  // Answered as a refusal is, so that a client asking again at once cannot make a flood of them.
  RefuseLater(givenUp);
  // Made with the lock released: a token that has already stopped calls back at once.
  auto leaving = std::make_unique<std::stop_callback<Leave>>(client.Abort, Leave{this, job->Id});
  {
    std::lock_guard lock(mutex_);
    // Still there unless the job has ended (or cleared this asker, gone) meanwhile.
    const auto mine = std::find_if(job->Askers.rbegin(), job->Askers.rend(),
                                   [&](const Asker& asker) { return asker.Answer == answer; });
    if (mine != job->Askers.rend()) mine->Leaving = std::move(leaving);
  }
  // The callback of a job that has already ended (still held here) goes now, unlocked.
  leaving.reset();
  Answer(gone, Result::StatusOnly(503));
  if (pause != 0) AttachPauseCallback(job, pause, std::move(settled));
  return Pending(std::move(answer));
}

void WaitingWork::AttachPauseCallback(const std::shared_ptr<Job>& job, std::uint64_t pause,
                                      std::stop_token settled) {
  // Made unlocked: a token stopped already calls back at once, and that takes mutex_.
  auto callback = std::make_unique<std::stop_callback<Trigger>>(std::move(settled),
                                                                Trigger{this, job->Id, pause});
  {
    std::lock_guard lock(mutex_);
    // A pause over already (due, given up, stopped, or followed by another) keeps no callback.
    if (job->At == Stage::Paused && job->Pause == pause && !job->OnSettled) {
      job->OnSettled = std::move(callback);
    }
    SpotCheckLocked();
  }
  callback.reset();
  timedAdded_.notify_all();
  timerWake_.Notify();
}

bool WaitingWork::MakeRoomLocked(Cap cap, const std::string& asking, Released& released,
                                 std::vector<Asker>& askers) {
  const detail::EqualShareCap& full = CapFor(cap);
  // Holding its equal share or more, the asking address is refused.
  if (!full.UnderEqualShare(asking)) return false;
  // Usually the biggest holder has a job it can give up: the addresses are not copied out.
  return full.GiveTo(asking, [&](const std::string& address) {
    const std::uint64_t id = GiveUpLocked(shares_.at(address), cap);
    if (id == 0) return false;
    EndLocked(jobs_.at(id), released, askers);
    return true;
  });
}

std::uint64_t WaitingWork::GiveUpLocked(const Share& share, Cap cap) const {
  // First one nobody waits for, then the one fewest wait for, the newest among equals. A pause
  // that has ended for clients still there is never given up: their answer has come, and its
  // step only waits for a thread. That holds from the moment it ends, a deadline passed or a
  // token stopped included, not only once its callback has fired or the timer has handed it on.
  const auto cost = [this](std::uint64_t id) {
    const Job& job = *jobs_.at(id);
    return std::tuple(job.Present, ~id);
  };
  const Clock::Duration now = clock_.Monotonic();
  std::uint64_t chosen = 0;
  const auto consider = [&](std::uint64_t id) {
    const Job& job = *jobs_.at(id);
    if (CapOf(job.Type) != cap || (PauseOver(job, now) && job.Present > 0)) return;
    if (chosen == 0 || cost(id) < cost(chosen)) chosen = id;
  };
  for (const std::uint64_t id : share.Queue) consider(id);
  for (const std::uint64_t id : share.Paused) consider(id);
  return chosen;
}

Result WaitingWork::RefuseLocked() {
  if (refusals_.size() >= limits_.Refusals) return Result::StatusOnly(503);
  auto answer = std::make_shared<PendingAnswer>();
  refusals_.emplace_back(clock_.Monotonic() + RefusalDelay, answer);
  StartTimerLocked();
  timedAdded_.notify_all();
  timerWake_.Notify();
  return Pending(std::move(answer));
}

void WaitingWork::StartTimerLocked() {
  if (!timer_.joinable()) {
    timer_ = std::jthread([this](std::stop_token stop) { TimerLoop(std::move(stop)); });
  }
}

void WaitingWork::QueueLocked(Job& job) {
  Share& share = shares_.at(job.Address);
  job.At = Stage::Queued;
  share.Queue.push_back(job.Id);
  OfferTurnLocked(job.Address, share);
  WakeThreadLocked();
}

void WaitingWork::UnqueueLocked(Job& job, Share& share) {
  share.Queue.erase(std::find(share.Queue.begin(), share.Queue.end(), job.Id));
  // A turn needs work waiting: a thread taking it finds the queue's first job.
  if (share.Queue.empty()) WithdrawTurnLocked(share);
}

std::uint64_t WaitingWork::PauseLocked(Job& job, std::stop_token settled,
                                       Clock::Duration deadline) {
  job.At = Stage::Paused;
  job.Pause = nextPause_++;
  job.Fired = false;
  job.Deadline = deadline;
  job.Settled = std::move(settled);
  deadlines_.emplace(deadline, job.Id);
  shares_.at(job.Address).Paused.insert(job.Id);
  StartTimerLocked();
  return job.Pause;
}

void WaitingWork::UnpauseLocked(Job& job, Released& released) {
  deadlines_.erase({job.Deadline, job.Id});
  shares_.at(job.Address).Paused.erase(job.Id);
  job.Fired = false;
  job.Settled = {};
  if (job.OnSettled) released.PauseCallbacks.push_back(std::move(job.OnSettled));
}

void WaitingWork::MakeDueLocked(std::shared_ptr<Job> job, Released& released,
                                std::vector<Asker>& dropped) {
  if (stopping_) return EndLocked(std::move(job), released, dropped);
  UnpauseLocked(*job, released);
  job->At = Stage::Due;
  due_.push_back(job->Id);
}

void WaitingWork::OfferTurnLocked(const std::string& address, Share& share) {
  if (stopping_ || share.Turn || share.Queue.empty() ||
      share.Running >= limits_.ThreadsPerAddress) {
    return;
  }
  share.Turn = nextTurn_++;
  turns_.emplace(std::pair(share.Running, *share.Turn), address);
}

void WaitingWork::WithdrawTurnLocked(Share& share) {
  if (!share.Turn) return;
  turns_.erase({share.Running, *share.Turn});
  share.Turn.reset();
}

void WaitingWork::WakeThreadLocked() {
  if (turns_.empty() && due_.empty()) return;
  if (idle_ > 0) {
    changed_.notify_one();
  } else if (threads_.size() < limits_.Threads) {
    threads_.emplace_back([this] { Loop(); });
  }
}

void WaitingWork::ForgetIfIdleLocked(const std::string& address) {
  const auto share = shares_.find(address);
  if (share == shares_.end()) return;
  if (CapFor(Cap::Work).HeldBy(address) == 0 && CapFor(Cap::Timed).HeldBy(address) == 0) {
    shares_.erase(share);
  }
}

void WaitingWork::EndLocked(std::shared_ptr<Job> job, Released& released,
                            std::vector<Asker>& askers) {
  if (job->At == Stage::Ended) return;
  const auto open = open_.find({job->Address, job->Type, job->What});
  if (open != open_.end() && open->second == job->Id) open_.erase(open);
  Share& share = shares_.at(job->Address);
  switch (job->At) {
    case Stage::Queued:
      UnqueueLocked(*job, share);
      break;
    case Stage::Paused:
      UnpauseLocked(*job, released);
      break;
    case Stage::Due:
      due_.erase(std::find(due_.begin(), due_.end(), job->Id));
      break;
    // A job on a thread is ended by that thread, once its step has returned and left its turn.
    case Stage::Running:
    case Stage::Stepping:
    case Stage::Ended:
      break;
  }
  job->At = Stage::Ended;
  const Cap cap = CapOf(job->Type);
  CapFor(cap).Remove(job->Address);
  share.Clients[static_cast<std::size_t>(cap)] -= Weight(*job);
  ForgetIfIdleLocked(job->Address);
  std::move(job->Askers.begin(), job->Askers.end(), std::back_inserter(askers));
  job->Askers.clear();
  jobs_.erase(job->Id);
  released.Jobs.push_back(std::move(job));
}

void WaitingWork::Answer(std::vector<Asker>& askers, const Result& result) {
  for (Asker& asker : askers) asker.Leaving.reset();
  for (Asker& asker : askers) asker.Answer->Complete(result);
  askers.clear();
}

void WaitingWork::Let(Released& released) {
  released.PauseCallbacks.clear();
  // Its steps may hold what other services lock: they go with the lock released.
  released.Jobs.clear();
}

void WaitingWork::RefuseLater(std::vector<Asker>& askers) {
  if (askers.empty()) return;
  for (Asker& asker : askers) asker.Leaving.reset();
  std::vector<Asker> now;
  {
    std::lock_guard lock(mutex_);
    const Clock::Duration due = clock_.Monotonic() + RefusalDelay;
    for (Asker& asker : askers) {
      if (!stopping_ && refusals_.size() < limits_.Refusals) {
        refusals_.emplace_back(due, std::move(asker.Answer));
      } else {
        now.push_back(std::move(asker));
      }
    }
    if (!refusals_.empty()) StartTimerLocked();
    SpotCheckLocked();
  }
  askers.clear();
  timedAdded_.notify_all();
  timerWake_.Notify();
  Answer(now, Result::StatusOnly(503));
}

bool WaitingWork::AnyPresent(const std::vector<Asker>& askers) {
  return std::any_of(askers.begin(), askers.end(),
                     [](const Asker& asker) { return !asker.Abort.stop_requested(); });
}

void WaitingWork::Left(std::uint64_t id) {
  std::stop_source abort;
  bool woken = false;
  {
    std::lock_guard lock(mutex_);
    const auto found = jobs_.find(id);
    if (found == jobs_.end()) return;
    Job& job = *found->second;
    if (job.Present == 0) return;
    if (job.Present > 1) {
      const std::size_t before = Weight(job);
      --job.Present;
      shares_.at(job.Address).Clients[static_cast<std::size_t>(CapOf(job.Type))] -=
          before - Weight(job);
      return SpotCheckLocked();
    }
    AllGoneLocked(job);
    // A pause with nobody left to answer ends now; the thread that takes it drops it unrun.
    if (job.At == Stage::Paused && !job.Fired) {
      job.Fired = true;
      fired_.emplace_back(id, job.Pause);
      woken = true;
    }
    abort = job.Abort;
    SpotCheckLocked();
  }
  if (woken) timerWake_.Notify();
  abort.request_stop();
}

void WaitingWork::AllGoneLocked(Job& job) {
  const std::size_t before = Weight(job);
  job.Present = 0;
  shares_.at(job.Address).Clients[static_cast<std::size_t>(CapOf(job.Type))] -=
      before - Weight(job);
  // A later ask starts afresh rather than joining a job being dropped.
  const auto open = open_.find({job.Address, job.Type, job.What});
  if (open != open_.end() && open->second == job.Id) open_.erase(open);
}

void WaitingWork::Fire(std::uint64_t id, std::uint64_t pause) {
  {
    std::lock_guard lock(mutex_);
    const auto found = jobs_.find(id);
    if (found == jobs_.end()) return;
    Job& job = *found->second;
    // A callback of a pause that is over finds its job in another pause, or no longer paused.
    if (job.At != Stage::Paused || job.Pause != pause || job.Fired) return;
    job.Fired = true;
    fired_.emplace_back(id, pause);
    SpotCheckLocked();
  }
  timerWake_.Notify();
}

void WaitingWork::TimerLoop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    std::vector<std::shared_ptr<PendingAnswer>> refused;
    Released released;
    std::vector<Asker> dropped;
    bool madeDue = false;
    Clock::Duration next = Clock::Duration::max();
    {
      std::unique_lock lock(mutex_);
      // Idle, it sleeps on no clock at all: only a new wait or refusal wakes it.
      const auto busy = [this] { return !deadlines_.empty() || !refusals_.empty(); };
      if (!timedAdded_.wait(lock, stop, busy)) return;
      const Clock::Duration now = clock_.Monotonic();
      while (!refusals_.empty() && refusals_.front().first <= now) {
        refused.push_back(std::move(refusals_.front().second));
        refusals_.pop_front();
      }
      if (!refusals_.empty()) next = refusals_.front().first;
      for (const auto& [id, pause] : fired_) {
        // Over meanwhile when it ended otherwise (Stop, given up, or past its deadline).
        const auto found = jobs_.find(id);
        if (found == jobs_.end()) continue;
        if (found->second->At != Stage::Paused || found->second->Pause != pause) continue;
        MakeDueLocked(found->second, released, dropped);
        madeDue = true;
      }
      fired_.clear();
      while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
        MakeDueLocked(jobs_.at(deadlines_.begin()->second), released, dropped);
        madeDue = true;
      }
      if (!deadlines_.empty()) next = std::min(next, deadlines_.begin()->first);
      if (madeDue) WakeThreadLocked();
      SpotCheckLocked();
    }
    Let(released);
    Answer(dropped, Result::StatusOnly(503));
    for (auto& answer : refused) answer->Complete(Result::StatusOnly(503));
    if (!madeDue && refused.empty()) timerWake_.WaitUntil(clock_, next, stop);
  }
}

void WaitingWork::Stop() {
  Released released;
  std::vector<Asker> askers;
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // What waits is answered now; what runs on a thread ends when its step returns.
    std::vector<std::shared_ptr<Job>> waiting;
    for (const auto& [id, job] : jobs_) {
      if (job->At != Stage::Running && job->At != Stage::Stepping) waiting.push_back(job);
    }
    for (const auto& job : waiting) EndLocked(job, released, askers);
    for (auto& [address, share] : shares_) WithdrawTurnLocked(share);
    fired_.clear();
    threads = std::move(threads_);
    SpotCheckLocked();
  }
  changed_.notify_all();
  if (timer_.joinable()) {
    timer_.request_stop();
    timer_.join();
  }
  decltype(refusals_) refusals;
  {
    std::lock_guard lock(mutex_);
    refusals = std::move(refusals_);
    refusals_.clear();
  }
  for (const auto& job : released.Jobs) job->Abort.request_stop();
  Let(released);
  Answer(askers, Result::StatusOnly(503));
  for (auto& [due, answer] : refusals) answer->Complete(Result::StatusOnly(503));
  for (std::thread& thread : threads) thread.join();
}

void WaitingWork::Loop() {
  std::unique_lock lock(mutex_);
  while (true) {
    ++idle_;
    changed_.wait(lock, [this] { return stopping_ || !turns_.empty() || !due_.empty(); });
    --idle_;
    std::shared_ptr<Job> job = TakeStepLocked();
    if (!job) return;
    // Decided here: a step taken while one of its clients is still there runs to its end,
    // whoever leaves meanwhile; one whose clients have all gone is not started, since nobody
    // reads its answer. Their signals have stopped, though their leave callbacks may not have
    // come yet: the job counts them gone now, so that no ask joins a job being dropped.
    const bool wanted = AnyPresent(job->Askers);
    if (!wanted) AllGoneLocked(*job);
    WakeThreadLocked();
    SpotCheckLocked();
    lock.unlock();
    if (!wanted) job->Abort.request_stop();
    Outcome outcome = RunStep(*job, wanted);
    lock.lock();
    if (job->At == Stage::Running) LeaveTurnLocked(*job);
    FinishStep(lock, std::move(job), wanted, std::move(outcome));
  }
}

std::shared_ptr<WaitingWork::Job> WaitingWork::TakeStepLocked() {
  if (!due_.empty()) {
    // A wait's finishing step, or a run's step after a wait, is short and its clients have
    // waited already: it goes first, beside the addresses' turns.
    std::shared_ptr<Job> job = jobs_.at(due_.front());
    due_.pop_front();
    job->At = Stage::Stepping;
    return job;
  }
  if (turns_.empty()) return nullptr;
  const std::string address = std::move(turns_.begin()->second);
  turns_.erase(turns_.begin());
  Share& share = shares_.at(address);
  share.Turn.reset();
  std::shared_ptr<Job> job = jobs_.at(share.Queue.front());
  UnqueueLocked(*job, share);
  job->At = Stage::Running;
  ++share.Running;
  OfferTurnLocked(address, share);
  return job;
}

WaitingWork::Outcome WaitingWork::RunStep(Job& job, bool wanted) {
  Outcome outcome;
  if (!wanted) {
    if (job.Type == Kind::Work) {
      logBudget_->Log(job.Address, log_, LogLevel::Information,
                      "{What} not run: its client left before it started", job.What);
    }
    return outcome;
  }
  try {
    Step step = job.Run(job.Abort.get_token());
    if (step.Answer) {
      outcome.Answer = std::move(*step.Answer);
    } else if (step.Next) {
      // The step that ran goes now, unlocked: the next one takes its place.
      job.Run = std::move(step.Next);
      outcome.Pauses = true;
      outcome.Settled = std::move(step.Settled);
      outcome.Deadline = step.Deadline;
    } else {
      failureLog_->Log(job.FailureKey, "no answer", log_,
                       "{What} for {Address} failed: a step gave neither an answer nor a next step",
                       job.What, job.Address);
      outcome.Answer = Result::StatusOnly(500);
    }
  } catch (const std::exception& error) {
    failureLog_->Log(job.FailureKey, log_, error, "{What} for {Address} failed", job.What,
                     job.Address);
    outcome.Answer = Result::StatusOnly(500);
  } catch (...) {
    failureLog_->Log(job.FailureKey, "unknown exception", log_, "{What} for {Address} failed",
                     job.What, job.Address);
    outcome.Answer = Result::StatusOnly(500);
  }
  return outcome;
}

void WaitingWork::LeaveTurnLocked(Job& job) {
  Share& share = shares_.at(job.Address);
  // Running one fewer, a turn it waits in moves up.
  const auto turn = share.Turn;
  WithdrawTurnLocked(share);
  --share.Running;
  if (turn) {
    share.Turn = turn;
    turns_.emplace(std::pair(share.Running, *turn), job.Address);
  }
  OfferTurnLocked(job.Address, share);
  job.At = Stage::Stepping;
}

void WaitingWork::FinishStep(std::unique_lock<SeamedMutex>& lock, std::shared_ptr<Job> job,
                             bool wanted, Outcome outcome) {
  // A run waiting for its next step holds no thread; with nobody left to answer it ends here.
  if (outcome.Pauses && !stopping_ && job->Present > 0) {
    const std::uint64_t pause = PauseLocked(*job, outcome.Settled, outcome.Deadline);
    SpotCheckLocked();
    lock.unlock();
    AttachPauseCallback(job, pause, std::move(outcome.Settled));
    job.reset();
    lock.lock();
    return;
  }
  std::vector<Asker> askers;
  Released released;
  EndLocked(job, released, askers);
  SpotCheckLocked();
  lock.unlock();
  if (wanted && job->Type == Kind::Work && !AnyPresent(askers)) {
    logBudget_->Log(job->Address, log_, LogLevel::Information,
                    "{What} finished after its client left ({Status})", job->What,
                    outcome.Answer.Status);
  }
  Let(released);
  Answer(askers, outcome.Answer);
  // Its last step, and what the step holds, go unlocked too.
  job.reset();
  lock.lock();
}

WaitingWork::Holding WaitingWork::Held() const {
  std::lock_guard lock(mutex_);
  Holding held;
  const Clock::Duration now = clock_.Monotonic();
  held.Work = caps_[static_cast<std::size_t>(Cap::Work)].Count();
  held.Timed = caps_[static_cast<std::size_t>(Cap::Timed)].Count();
  for (const auto& [id, job] : jobs_) {
    held.Queued += job->At == Stage::Queued ? 1 : 0;
    held.Paused += job->At == Stage::Paused ? 1 : 0;
    held.Settling += PauseOver(*job, now) ? 1 : 0;
    held.Due += job->At == Stage::Due ? 1 : 0;
    held.Stepping += job->At == Stage::Running || job->At == Stage::Stepping ? 1 : 0;
  }
  for (const auto& [address, share] : shares_) {
    for (const std::size_t clients : share.Clients) held.Clients += clients;
  }
  held.Addresses = shares_.size();
  held.Refusals = refusals_.size();
  return held;
}

std::ostream& operator<<(std::ostream& os, const WaitingWork::Holding& held) {
  return os << "Holding { Work = " << held.Work << ", Timed = " << held.Timed
            << ", Queued = " << held.Queued << ", Paused = " << held.Paused
            << ", Settling = " << held.Settling << ", Due = " << held.Due
            << ", Stepping = " << held.Stepping << ", Clients = " << held.Clients
            << ", Addresses = " << held.Addresses << ", Refusals = " << held.Refusals << " }";
}

void WaitingWork::CheckInvariants() const {
  std::lock_guard lock(mutex_);
  CheckInvariantsLocked();
}

void WaitingWork::SpotCheckLocked() const {
#ifndef NDEBUG
  ++checks_;
  const std::size_t every = jobs_.size() <= CheckedEveryTime ? 1 : jobs_.size() / 4;
  if (checks_ % every == 0) CheckInvariantsLocked();
#endif
}

void WaitingWork::CheckInvariantsLocked() const {
  const auto require = [](bool holds, const char* rule) {
    if (!holds) Broken(rule);
  };
  // What the jobs say each address and cap should hold, to compare with what is kept.
  struct Expected {
    std::array<std::size_t, Caps> Jobs{};
    std::array<std::size_t, Caps> Clients{};
    std::size_t Queued = 0;
    std::size_t Paused = 0;
    std::size_t Running = 0;
  };
  std::map<const Share*, Expected> expected;
  std::size_t paused = 0;
  std::size_t due = 0;
  std::size_t joinable = 0;
  for (const auto& [id, job] : jobs_) {
    require(job && job->Id == id, "a job is kept under its own id");
    require(job->At != Stage::Ended, "an ended job is off the books");
    const auto held = shares_.find(job->Address);
    require(held != shares_.end(), "a job's address has a share");
    const Share& share = held->second;
    const auto cap = static_cast<std::size_t>(CapOf(job->Type));
    Expected& mine = expected[&share];
    ++mine.Jobs[cap];
    mine.Clients[cap] += Weight(*job);
    const bool queued = std::count(share.Queue.begin(), share.Queue.end(), id) == 1;
    require(queued == (job->At == Stage::Queued), "a job is in its address's queue iff queued");
    require(share.Paused.contains(id) == (job->At == Stage::Paused),
            "a job is among its address's paused jobs iff paused");
    require(deadlines_.contains({job->Deadline, id}) == (job->At == Stage::Paused),
            "a job is among the deadlines iff paused");
    require(!job->OnSettled || job->At == Stage::Paused, "only a paused job holds a callback");
    require(!job->Settled.stop_possible() || job->At == Stage::Paused,
            "only a paused job holds the token it waits for");
    require(job->Type != Kind::Timed || job->At == Stage::Paused || job->At == Stage::Due ||
                job->At == Stage::Stepping,
            "a timed wait is never queued or running in a turn");
    if (job->At == Stage::Paused && job->Fired) {
      require(std::find(fired_.begin(), fired_.end(), std::pair(id, job->Pause)) != fired_.end(),
              "a fired pause is in fired_");
    }
    mine.Queued += job->At == Stage::Queued ? 1 : 0;
    mine.Paused += job->At == Stage::Paused ? 1 : 0;
    mine.Running += job->At == Stage::Running ? 1 : 0;
    paused += job->At == Stage::Paused ? 1 : 0;
    due += job->At == Stage::Due ? 1 : 0;
    joinable += job->Type != Kind::Work && job->Present > 0 ? 1 : 0;
  }
  // Each job with a client present open for joining under its own key, and no other.
  for (const auto& [key, id] : open_) {
    const auto open = jobs_.find(id);
    require(open != jobs_.end(), "an open job is on the books");
    const Job& job = *open->second;
    require(std::get<0>(key) == job.Address && std::get<1>(key) == job.Type &&
                std::get<2>(key) == job.What,
            "an open job is under its own key");
    require(job.Type != Kind::Work && job.Present > 0, "an open job has a client present");
  }
  require(open_.size() == joinable, "every shared job with a client present is open");
  require(deadlines_.size() == paused, "the deadlines are the paused jobs'");
  require(due_.size() == due, "due_ holds the due jobs, once each");
  for (const std::uint64_t id : due_) {
    require(jobs_.contains(id) && jobs_.at(id)->At == Stage::Due, "due_ holds due jobs");
  }
  std::size_t turns = 0;
  for (const auto& [address, share] : shares_) {
    const Expected& mine = expected[&share];
    require(mine.Jobs[0] + mine.Jobs[1] > 0, "an address's share is kept while it holds a job");
    require(share.Queue.size() == mine.Queued, "an address's queue holds its queued jobs");
    require(share.Paused.size() == mine.Paused, "an address's paused jobs are its own");
    require(share.Running == mine.Running, "Running counts the address's runs in its turns");
    require(share.Running <= limits_.ThreadsPerAddress, "an address takes its threads at most");
    for (std::size_t cap = 0; cap < Caps; ++cap) {
      require(caps_[cap].HeldBy(address) == mine.Jobs[cap], "a cap counts the address's jobs");
      require(share.Clients[cap] == mine.Clients[cap], "Clients is the weight of its jobs");
      require(share.Clients[cap] <= PerAddress(static_cast<Cap>(cap)),
              "an address holds no more than its share");
    }
    const bool mayTurn =
        !stopping_ && !share.Queue.empty() && share.Running < limits_.ThreadsPerAddress;
    require(share.Turn.has_value() == mayTurn,
            "an address has a turn iff it has runs queued and threads to spare");
    if (share.Turn) {
      const auto turn = turns_.find({share.Running, *share.Turn});
      require(turn != turns_.end() && turn->second == address, "a turn is in turns_");
      ++turns;
    }
  }
  require(turns == turns_.size(), "turns_ holds only the addresses' turns");
  for (std::size_t cap = 0; cap < Caps; ++cap) {
    require(caps_[cap].Consistent(), "a cap's counts agree");
    require(caps_[cap].Count() <= caps_[cap].Limit(), "a cap holds no more than its limit");
    require(caps_[cap].Holders() <= shares_.size(), "a cap's holders have shares");
  }
  require(idle_ <= threads_.size() || stopping_, "idle threads are threads");
  require(threads_.size() <= limits_.Threads, "threads are started up to their limit");
  require(refusals_.size() <= limits_.Refusals, "refusals held up to their limit");
}

}  // namespace aislewing::api

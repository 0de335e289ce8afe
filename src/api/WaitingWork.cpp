#include "api/WaitingWork.hpp"

#include <algorithm>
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

WaitingWork::Steps OneStep(WaitingWork::Work work) {
  return [work = std::move(work)](std::stop_token abort) {
    return WaitingWork::Step::Done(work(std::move(abort)));
  };
}

}  // namespace

WaitingWork::WaitingWork(Clock& clock, Logger logger) : clock_(clock), log_(std::move(logger)) {}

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

Result WaitingWork::Run(const Request& client, std::string what, Work work) {
  return Ask(client, Kind::Work, std::move(what), OneStep(std::move(work)));
}

Result WaitingWork::RunShared(const Request& client, std::string what, Work work) {
  return Ask(client, Kind::Shared, std::move(what), OneStep(std::move(work)));
}

Result WaitingWork::RunShared(const Request& client, std::string what, Steps first) {
  return Ask(client, Kind::Shared, std::move(what), std::move(first));
}

Result WaitingWork::WhenSettled(const Request& client, std::string what, std::stop_token settled,
                                Clock::Duration deadline, std::function<Result()> finish) {
  return Ask(
      client, Kind::Timed, std::move(what),
      [finish = std::move(finish)](std::stop_token) { return Step::Done(finish()); },
      std::move(settled), deadline);
}

Result WaitingWork::Ask(const Request& client, Kind type, std::string what, Steps run,
                        std::stop_token settled, Clock::Duration deadline) {
  // A request read after its client ended its side: nobody waits for its answer, so nothing is
  // opened or run for it.
  if (client.Abort.stop_requested()) {
    if (type == Kind::Work) log_.Info("{What} not run: its client left before it started", what);
    return Result::StatusOnly(503);
  }
  auto answer = std::make_shared<PendingAnswer>();
  std::string address = ClientKeyOf(client);
  std::shared_ptr<Job> job;
  bool opened = false;
  std::vector<Asker> gone;
  std::vector<std::shared_ptr<Job>> evicted;
  std::vector<Asker> evictedAskers;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return Result::StatusOnly(503);
    Share& share = shares_[address];
    std::size_t& held = type == Kind::Timed ? share.Timed : share.Work;
    // Every client counts against its address's share, also one joining what it holds already.
    if (held >= (type == Kind::Timed ? MaxTimedPerAddress : MaxWorkPerAddress)) {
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
      const bool room =
          type == Kind::Timed
              ? deadlines_.size() < MaxTimed ||
                    MakeRoomLocked(Cap::Waits, share, evicted, evictedAskers)
              : queued_ < MaxQueued || MakeRoomLocked(Cap::Queue, share, evicted, evictedAskers);
      if (!room) {
        ForgetIfIdleLocked(address);
        return RefuseLocked();
      }
      job = std::make_shared<Job>();
      job->Id = nextId_++;
      job->Type = type;
      job->Address = std::move(address);
      job->What = std::move(what);
      job->Run = std::move(run);
      jobs_.emplace(job->Id, job);
      if (type != Kind::Work) open_.emplace(std::tuple(job->Address, type, job->What), job->Id);
      opened = true;
    }
    // The answer is the job's before the job can run, so that no result is missed.
    job->Askers.push_back(Asker{answer, client.Abort, nullptr});
    ++job->Present;
    ++held;
    if (opened && type == Kind::Timed) {
      PauseLocked(*job, deadline);
    } else if (opened) {
      QueueLocked(*job);
    }
  }
  Evict(evicted, evictedAskers);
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
  if (opened && type == Kind::Timed) WatchWait(job, std::move(settled));
  return Pending(std::move(answer));
}

void WaitingWork::WatchWait(const std::shared_ptr<Job>& job, std::stop_token settled) {
  auto onSettled =
      std::make_unique<std::stop_callback<Trigger>>(std::move(settled), Trigger{this, job->Id});
  auto onAborted =
      std::make_unique<std::stop_callback<Trigger>>(job->Abort.get_token(), Trigger{this, job->Id});
  {
    std::lock_guard lock(mutex_);
    // A wait over already (due, given up or stopped) has had its callbacks dropped.
    if (job->Waiting) {
      job->Settled = std::move(onSettled);
      job->Aborted = std::move(onAborted);
    }
  }
  onSettled.reset();
  onAborted.reset();
  timedAdded_.notify_all();
  timerWake_.Notify();
}

bool WaitingWork::MakeRoomLocked(Cap cap, const Share& asking,
                                 std::vector<std::shared_ptr<Job>>& evicted,
                                 std::vector<Asker>& askers) {
  Holders& holders = cap == Cap::Queue ? queueHolders_ : waitHolders_;
  const std::size_t held = cap == Cap::Queue ? asking.Queued() : asking.Waits.size();
  const std::size_t limit = cap == Cap::Queue ? MaxQueued : MaxTimed;
  const std::size_t addresses = holders.size() + (held == 0 ? 1 : 0);
  // Holding its equal share (limit / addresses) or more, the asking address is refused.
  if (holders.empty() || held * addresses >= limit) return false;
  // An item moves only to an address holding at least two fewer: then the one giving it up still
  // holds no less than the one taking it, and its client asking again cannot take it back.
  const auto& [most, biggest] = *holders.rbegin();
  if (most < held + 2) return false;
  const std::string address = biggest;
  Share& from = shares_.at(address);
  std::uint64_t id = 0;
  if (cap == Cap::Queue) {
    const std::uint64_t queued = GiveUpLocked(from.Queue);
    const std::uint64_t paused = GiveUpLocked(from.Paused);
    id = GiveUpLocked(std::vector<std::uint64_t>{queued, paused});
    if (const auto at = std::find(from.Queue.begin(), from.Queue.end(), id);
        at != from.Queue.end()) {
      UnqueueLocked(address, from, at);
    } else {
      CloseWaitLocked(*jobs_.at(id));
    }
  } else {
    id = GiveUpLocked(from.Waits);
    CloseWaitLocked(*jobs_.at(id));
  }
  evicted.push_back(jobs_.at(id));
  EndLocked(id, askers);
  return true;
}

template <typename Ids>
std::uint64_t WaitingWork::GiveUpLocked(const Ids& ids) const {
  // First one nobody waits for, then the one fewest wait for, the newest among equals; a wait
  // whose answer has come is given up last, since its clients are about to be answered.
  const auto cost = [this](std::uint64_t id) {
    const Job& job = *jobs_.at(id);
    return std::tuple(job.Present > 0 && job.Fired, job.Present, ~id);
  };
  std::uint64_t chosen = 0;
  bool any = false;
  for (const std::uint64_t id : ids) {
    if (!jobs_.contains(id)) continue;
    if (!any || cost(id) < cost(chosen)) chosen = id;
    any = true;
  }
  return chosen;
}

void WaitingWork::RankLocked(Holders& holders, const std::string& address, std::size_t before,
                             std::size_t after) {
  if (before == after) return;
  if (before > 0) holders.erase({before, address});
  if (after > 0) holders.emplace(after, address);
}

Result WaitingWork::RefuseLocked() {
  if (refusals_.size() >= MaxRefusals) return Result::StatusOnly(503);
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
  RankLocked(queueHolders_, job.Address, share.Queued(), share.Queued() + 1);
  share.Queue.push_back(job.Id);
  ++queued_;
  OfferTurnLocked(job.Address, share);
  WakeThreadLocked();
}

void WaitingWork::UnqueueLocked(const std::string& address, Share& share,
                                std::deque<std::uint64_t>::iterator at) {
  --queued_;
  RankLocked(queueHolders_, address, share.Queued(), share.Queued() - 1);
  share.Queue.erase(at);
  // A turn needs work waiting: a thread taking it finds the queue's first job.
  if (share.Queue.empty()) WithdrawTurnLocked(share);
}

void WaitingWork::PauseLocked(Job& job, Clock::Duration deadline) {
  job.Waiting = true;
  job.Fired = false;
  job.Deadline = deadline;
  deadlines_.emplace(deadline, job.Id);
  Share& share = shares_.at(job.Address);
  if (job.Type == Kind::Timed) {
    RankLocked(waitHolders_, job.Address, share.Waits.size(), share.Waits.size() + 1);
    share.Waits.insert(job.Id);
  } else {
    RankLocked(queueHolders_, job.Address, share.Queued(), share.Queued() + 1);
    share.Paused.insert(job.Id);
    ++queued_;
  }
  StartTimerLocked();
}

void WaitingWork::CloseWaitLocked(Job& job) {
  if (!job.Waiting) return;
  job.Waiting = false;
  deadlines_.erase({job.Deadline, job.Id});
  Share& share = shares_.at(job.Address);
  if (job.Type == Kind::Timed) {
    RankLocked(waitHolders_, job.Address, share.Waits.size(), share.Waits.size() - 1);
    share.Waits.erase(job.Id);
  } else {
    RankLocked(queueHolders_, job.Address, share.Queued(), share.Queued() - 1);
    share.Paused.erase(job.Id);
    --queued_;
  }
}

void WaitingWork::OfferTurnLocked(const std::string& address, Share& share) {
  if (share.Turn || share.Queue.empty() || share.Running >= MaxThreadsPerAddress) return;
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
  } else if (threads_.size() < MaxThreads) {
    threads_.emplace_back([this] { Loop(); });
  }
}

void WaitingWork::ForgetIfIdleLocked(const std::string& address) {
  const auto share = shares_.find(address);
  if (share == shares_.end()) return;
  const Share& held = share->second;
  if (held.Work == 0 && held.Timed == 0 && held.Running == 0 && held.Queued() == 0 &&
      held.Waits.empty()) {
    shares_.erase(share);
  }
}

void WaitingWork::EndLocked(std::uint64_t id, std::vector<Asker>& askers) {
  const auto found = jobs_.find(id);
  if (found == jobs_.end()) return;
  Job& job = *found->second;
  const auto open = open_.find({job.Address, job.Type, job.What});
  if (open != open_.end() && open->second == id) open_.erase(open);
  CloseWaitLocked(job);
  Share& share = shares_.at(job.Address);
  (job.Type == Kind::Timed ? share.Timed : share.Work) -= Weight(job);
  ForgetIfIdleLocked(job.Address);
  std::move(job.Askers.begin(), job.Askers.end(), std::back_inserter(askers));
  job.Askers.clear();
  jobs_.erase(found);
}

void WaitingWork::Answer(std::vector<Asker>& askers, const Result& result) {
  for (Asker& asker : askers) asker.Leaving.reset();
  for (Asker& asker : askers) asker.Answer->Complete(result);
  askers.clear();
}

void WaitingWork::Evict(std::vector<std::shared_ptr<Job>>& evicted, std::vector<Asker>& askers) {
  for (const auto& job : evicted) {
    job->Settled.reset();
    job->Aborted.reset();
    job->Abort.request_stop();
    if (job->Type == Kind::Work) {
      log_.Info("{What} not run: given up for the work of an address holding less", job->What);
    }
  }
  // Its steps may hold what other services lock: they go with the lock released.
  evicted.clear();
  // Answered as a refusal is, so that a client asking again at once cannot make a flood of them.
  RefuseLater(askers);
}

void WaitingWork::RefuseLater(std::vector<Asker>& askers) {
  if (askers.empty()) return;
  for (Asker& asker : askers) asker.Leaving.reset();
  std::vector<Asker> now;
  {
    std::lock_guard lock(mutex_);
    const Clock::Duration due = clock_.Monotonic() + RefusalDelay;
    for (Asker& asker : askers) {
      if (!stopping_ && refusals_.size() < MaxRefusals) {
        refusals_.emplace_back(due, std::move(asker.Answer));
      } else {
        now.push_back(std::move(asker));
      }
    }
    if (!refusals_.empty()) StartTimerLocked();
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
  {
    std::lock_guard lock(mutex_);
    const auto found = jobs_.find(id);
    if (found == jobs_.end()) return;
    Job& job = *found->second;
    if (job.Present == 0) return;
    const std::size_t before = Weight(job);
    --job.Present;
    Share& share = shares_.at(job.Address);
    (job.Type == Kind::Timed ? share.Timed : share.Work) -= before - Weight(job);
    if (job.Present > 0) return;
    // Every client has gone: a later ask starts afresh rather than joining a job being dropped.
    const auto open = open_.find({job.Address, job.Type, job.What});
    if (open != open_.end() && open->second == id) open_.erase(open);
    abort = job.Abort;
  }
  abort.request_stop();
}

void WaitingWork::Fire(std::uint64_t id) {
  {
    std::lock_guard lock(mutex_);
    const auto found = jobs_.find(id);
    if (found == jobs_.end() || !found->second->Waiting || found->second->Fired) return;
    found->second->Fired = true;
    fired_.push_back(id);
  }
  timerWake_.Notify();
}

void WaitingWork::TimerLoop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    std::vector<std::shared_ptr<Job>> due;
    std::vector<std::shared_ptr<PendingAnswer>> refused;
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
      for (const std::uint64_t id : fired_) {
        // Gone meanwhile when it ended otherwise (Stop, or given up for another address).
        if (const auto job = jobs_.find(id); job != jobs_.end() && job->second->Waiting) {
          due.push_back(job->second);
          CloseWaitLocked(*job->second);
        }
      }
      fired_.clear();
      while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
        const auto& job = jobs_.at(deadlines_.begin()->second);
        due.push_back(job);
        CloseWaitLocked(*job);
      }
      if (!deadlines_.empty()) next = std::min(next, deadlines_.begin()->first);
    }
    for (auto& answer : refused) answer->Complete(Result::StatusOnly(503));
    if (due.empty()) {
      if (refused.empty()) timerWake_.WaitUntil(clock_, next, stop);
      continue;
    }
    for (const auto& job : due) {
      job->Settled.reset();
      job->Aborted.reset();
    }
    std::vector<Asker> dropped;
    {
      std::lock_guard lock(mutex_);
      for (const auto& job : due) {
        if (stopping_) {
          EndLocked(job->Id, dropped);
        } else {
          due_.push_back(job->Id);
        }
      }
      WakeThreadLocked();
    }
    Answer(dropped, Result::StatusOnly(503));
  }
}

void WaitingWork::Stop() {
  std::vector<std::shared_ptr<Job>> dropped;
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (auto& [address, share] : shares_) {
      for (const std::uint64_t id : share.Queue) dropped.push_back(jobs_.at(id));
      RankLocked(queueHolders_, address, share.Queued(), share.Paused.size());
      queued_ -= share.Queue.size();
      share.Queue.clear();
      share.Turn.reset();
    }
    for (const std::uint64_t id : due_) dropped.push_back(jobs_.at(id));
    due_.clear();
    turns_.clear();
    threads = std::move(threads_);
  }
  changed_.notify_all();
  if (timer_.joinable()) {
    timer_.request_stop();
    timer_.join();
  }
  std::vector<Asker> askers;
  decltype(refusals_) refusals;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [deadline, id] : deadlines_) dropped.push_back(jobs_.at(id));
    for (const auto& job : dropped) EndLocked(job->Id, askers);
    refusals = std::move(refusals_);
    refusals_.clear();
  }
  for (const auto& job : dropped) {
    job->Settled.reset();
    job->Aborted.reset();
  }
  dropped.clear();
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
    std::shared_ptr<Job> job;
    bool finishing = false;
    if (!due_.empty()) {
      // A wait's finishing step, or a run's step after a wait, is short and its clients have
      // waited already: it goes first, beside the addresses' turns.
      job = jobs_.at(due_.front());
      due_.pop_front();
      finishing = true;
    } else if (!turns_.empty()) {
      const std::string address = std::move(turns_.begin()->second);
      turns_.erase(turns_.begin());
      Share& share = shares_.at(address);
      share.Turn.reset();
      job = jobs_.at(share.Queue.front());
      UnqueueLocked(address, share, share.Queue.begin());
      ++share.Running;
      OfferTurnLocked(address, share);
    } else {
      return;
    }
    // Decided once, here: a job taken while one of its clients is still there runs to its end,
    // whoever leaves meanwhile; one whose clients have all gone is not started, since nobody
    // reads its answer.
    const bool wanted = AnyPresent(job->Askers);
    WakeThreadLocked();
    lock.unlock();

    Result result = Result::StatusOnly(503);
    std::optional<Step> next;
    if (wanted) {
      try {
        Step step = job->Run(job->Abort.get_token());
        if (step.Answer) {
          result = std::move(*step.Answer);
        } else if (step.Next) {
          next = std::move(step);
        } else {
          log_.Error("{What} failed: a step gave neither an answer nor a next step", job->What);
          result = Result::StatusOnly(500);
        }
      } catch (const std::exception& error) {
        log_.Error(error, "{What} failed", job->What);
        result = Result::StatusOnly(500);
      } catch (...) {
        log_.Error("{What} failed", job->What);
        result = Result::StatusOnly(500);
      }
    } else if (job->Type == Kind::Work) {
      log_.Info("{What} not run: its client left before it started", job->What);
    }
    // The step that ran goes now, unlocked: the next one takes its place.
    if (next) job->Run = std::move(next->Next);

    std::vector<Asker> askers;
    lock.lock();
    if (!finishing) {
      Share& done = shares_.at(job->Address);
      // Running one fewer, a turn it waits in moves up.
      const auto turn = done.Turn;
      WithdrawTurnLocked(done);
      --done.Running;
      if (turn) {
        done.Turn = turn;
        turns_.emplace(std::pair(done.Running, *turn), job->Address);
      }
      OfferTurnLocked(job->Address, done);
    }
    // A run waiting for its next step holds no thread; with nobody left to answer it ends here.
    if (next && !stopping_ && job->Present > 0 && jobs_.contains(job->Id)) {
      PauseLocked(*job, next->Deadline);
      lock.unlock();
      WatchWait(job, std::move(next->Settled));
      next.reset();
      job.reset();
      lock.lock();
      continue;
    }
    EndLocked(job->Id, askers);
    lock.unlock();
    if (wanted && job->Type == Kind::Work && !AnyPresent(askers)) {
      log_.Info("{What} finished after its client left ({Status})", job->What, result.Status);
    }
    Answer(askers, result);
    job.reset();
    lock.lock();
  }
}

}  // namespace aislewing::api

#include "api/WaitingWork.hpp"

#include <algorithm>
#include <exception>
#include <utility>

namespace aislewing::api {

namespace {

Result Pending(std::shared_ptr<PendingAnswer> answer) {
  Result pending;
  pending.Pending = std::move(answer);
  return pending;
}

}  // namespace

WaitingWork::WaitingWork(Clock& clock, Logger logger) : clock_(clock), log_(std::move(logger)) {}

WaitingWork::WaitingWork(Logger logger) : WaitingWork(SystemClock::Instance(), std::move(logger)) {}

WaitingWork::~WaitingWork() {
  Stop();
}

bool WaitingWork::EnqueueLocked(Item item) {
  if (stopping_ || queue_.size() >= MaxQueued) return false;
  queue_.push_back(std::move(item));
  if (idle_ < queue_.size() && threads_.size() < MaxThreads) {
    threads_.emplace_back([this] { Loop(); });
  }
  return true;
}

Result WaitingWork::Run(std::function<Result()> work, std::string what, std::stop_token abort) {
  auto answer = std::make_shared<PendingAnswer>();
  {
    std::lock_guard lock(mutex_);
    if (!EnqueueLocked(Item{std::move(work), std::move(what), answer, std::move(abort)})) {
      return Result::StatusOnly(503);
    }
  }
  changed_.notify_one();
  return Pending(std::move(answer));
}

Result WaitingWork::WhenSettled(std::stop_token settled, Clock::Duration deadline,
                                std::stop_token abort, std::function<Result()> finish,
                                std::string what) {
  auto answer = std::make_shared<PendingAnswer>();
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mutex_);
    if (stopping_ || timed_.size() >= MaxTimed) return Result::StatusOnly(503);
    id = nextTimed_++;
    Timed timed;
    timed.Work = Item{std::move(finish), std::move(what), answer, {}};
    timed.Deadline = deadline;
    timed_.emplace(id, std::move(timed));
    if (!timer_.joinable()) {
      timer_ = std::jthread([this](std::stop_token stop) { TimerLoop(std::move(stop)); });
    }
  }
  // Made with the lock released: a token that has already stopped calls Fire at once.
  auto onSettled = std::make_unique<std::stop_callback<Trigger>>(settled, Trigger{this, id});
  auto onAbort = std::make_unique<std::stop_callback<Trigger>>(abort, Trigger{this, id});
  {
    std::lock_guard lock(mutex_);
    const auto found = timed_.find(id);
    if (found != timed_.end()) {
      found->second.Settled = std::move(onSettled);
      found->second.Aborted = std::move(onAbort);
    }
  }
  // The callbacks of a wait that has already ended (still held here) go now, unlocked.
  onSettled.reset();
  onAbort.reset();
  timedAdded_.notify_all();
  timerWake_.Notify();
  return Pending(std::move(answer));
}

void WaitingWork::Fire(std::uint64_t id) {
  {
    std::lock_guard lock(mutex_);
    const auto found = timed_.find(id);
    if (found == timed_.end()) return;
    found->second.Fired = true;
  }
  timerWake_.Notify();
}

void WaitingWork::TimerLoop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    std::vector<Timed> due;
    Clock::Duration next = Clock::Duration::max();
    {
      std::unique_lock lock(mutex_);
      // Idle, it sleeps on no clock at all: only a new wait wakes it.
      if (!timedAdded_.wait(lock, stop, [this] { return !timed_.empty(); })) return;
      const Clock::Duration now = clock_.Monotonic();
      for (auto it = timed_.begin(); it != timed_.end();) {
        if (it->second.Fired || it->second.Deadline <= now) {
          due.push_back(std::move(it->second));
          it = timed_.erase(it);
        } else {
          next = std::min(next, it->second.Deadline);
          ++it;
        }
      }
    }
    if (due.empty()) {
      timerWake_.WaitUntil(clock_, next, stop);
      continue;
    }
    std::vector<std::shared_ptr<PendingAnswer>> refused;
    for (Timed& timed : due) {
      timed.Settled.reset();
      timed.Aborted.reset();
    }
    {
      std::lock_guard lock(mutex_);
      for (Timed& timed : due) {
        auto answer = timed.Work.Answer;
        if (!EnqueueLocked(std::move(timed.Work))) refused.push_back(std::move(answer));
      }
    }
    changed_.notify_all();
    for (auto& answer : refused) answer->Complete(Result::StatusOnly(503));
  }
}

void WaitingWork::Stop() {
  std::deque<Item> dropped;
  std::vector<std::thread> threads;
  std::map<std::uint64_t, Timed> timed;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    dropped = std::move(queue_);
    queue_.clear();
    threads = std::move(threads_);
  }
  changed_.notify_all();
  if (timer_.joinable()) {
    timer_.request_stop();
    timer_.join();
  }
  {
    std::lock_guard lock(mutex_);
    timed = std::move(timed_);
    timed_.clear();
  }
  for (auto& [id, wait] : timed) {
    wait.Settled.reset();
    wait.Aborted.reset();
    wait.Work.Answer->Complete(Result::StatusOnly(503));
  }
  for (Item& item : dropped) item.Answer->Complete(Result::StatusOnly(503));
  for (std::thread& thread : threads) thread.join();
}

void WaitingWork::Loop() {
  while (true) {
    Item item;
    {
      std::unique_lock lock(mutex_);
      ++idle_;
      changed_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      --idle_;
      if (queue_.empty()) return;
      item = std::move(queue_.front());
      queue_.pop_front();
    }
    // Its client has gone: nobody reads the answer, so the work is not started.
    if (item.Abort.stop_requested()) {
      item.Answer->Complete(Result::StatusOnly(503));
      continue;
    }
    Result result = Result::StatusOnly(500);
    try {
      result = item.Work();
    } catch (const std::exception& error) {
      log_.Error(error, "{What} failed", item.What);
    } catch (...) {
      log_.Error("{What} failed", item.What);
    }
    item.Answer->Complete(std::move(result));
  }
}

}  // namespace aislewing::api

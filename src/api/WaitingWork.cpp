#include "api/WaitingWork.hpp"

#include <exception>
#include <utility>

namespace aislewing::api {

WaitingWork::WaitingWork(Logger logger) : log_(std::move(logger)) {}

WaitingWork::~WaitingWork() {
  Stop();
}

Result WaitingWork::Run(std::function<Result()> work, std::string what) {
  auto answer = std::make_shared<PendingAnswer>();
  {
    std::lock_guard lock(mutex_);
    if (stopping_ || queue_.size() >= MaxQueued) return Result::StatusOnly(503);
    queue_.push_back(Item{std::move(work), std::move(what), answer});
    if (idle_ < queue_.size() && threads_.size() < MaxThreads) {
      threads_.emplace_back([this] { Loop(); });
    }
  }
  changed_.notify_one();
  Result pending;
  pending.Pending = std::move(answer);
  return pending;
}

void WaitingWork::Stop() {
  std::deque<Item> dropped;
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    dropped = std::move(queue_);
    queue_.clear();
    threads = std::move(threads_);
  }
  changed_.notify_all();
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

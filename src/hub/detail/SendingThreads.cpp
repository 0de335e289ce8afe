#include "hub/detail/SendingThreads.hpp"

#include <algorithm>

#ifdef __linux__
#include <pthread.h>
#include <sched.h>
#include <unistd.h>
#endif

namespace aislewing::hub::detail {

SendingThreads::SendingThreads(std::size_t helpers) {
  helpers_.reserve(helpers);
  for (std::size_t i = 0; i < helpers; ++i) {
    helpers_.emplace_back([this](const std::stop_token& stop) { Serve(stop); });
  }
}

SendingThreads::~SendingThreads() {
  for (std::jthread& helper : helpers_) helper.request_stop();
  wake_.notify_all();
  helpers_.clear();
}

std::size_t SendingThreads::HelpersForCores(std::size_t cores) {
  return std::min<std::size_t>(cores, 4) - std::min<std::size_t>(cores, 1);
}

std::size_t SendingThreads::AllowedCores() {
#ifdef __linux__
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof(allowed), &allowed) == 0) {
    return static_cast<std::size_t>(CPU_COUNT(&allowed));
  }
#endif
  return std::max(1u, std::thread::hardware_concurrency());
}

std::size_t SendingThreads::RunSlices(Job& job, std::exception_ptr& failure) {
  std::size_t ran = 0;
  for (std::size_t slice = job.Next.fetch_add(1); slice < job.Slices;
       slice = job.Next.fetch_add(1)) {
    try {
      (*job.Work)(slice);
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
    ++ran;
  }
  return ran;
}

void SendingThreads::Run(std::size_t slices, std::size_t threads,
                         const std::function<void(std::size_t)>& work) {
  if (slices == 0) return;
  Job job;
  job.Work = &work;
  job.Slices = slices;
  const std::size_t wanted = std::min({slices, threads, helpers_.size() + 1}) - 1;
  if (wanted > 0) {
#ifdef __linux__
    const int callerCore = ::sched_getcpu();
#else
    const int callerCore = -1;
#endif
    {
      std::lock_guard lock(mutex_);
      if (callerCore >= 0 && callerCore != spreadFrom_) SpreadAwayFromLocked(callerCore);
      jobs_.push_back(&job);
    }
    if (wanted >= helpers_.size()) {
      wake_.notify_all();
    } else {
      for (std::size_t i = 0; i < wanted; ++i) wake_.notify_one();
    }
  }
  std::exception_ptr failure;
  const std::size_t ran = RunSlices(job, failure);
  {
    std::unique_lock lock(mutex_);
    // No helper takes the job up from here on; those that have it are waited out, as the job
    // lives on this thread's stack.
    if (const auto it = std::find(jobs_.begin(), jobs_.end(), &job); it != jobs_.end()) {
      jobs_.erase(it);
    }
    job.Done += ran;
    if (failure && !job.Failure) job.Failure = failure;
    done_.wait(lock, [&] { return job.Done == job.Slices && job.Users == 0; });
  }
  if (job.Failure) std::rethrow_exception(job.Failure);
}

void SendingThreads::SpreadAwayFromLocked(int callerCore) {
  spreadFrom_ = callerCore;
#ifdef __linux__
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  // The cores of the process (its main thread's), whatever the caller itself is limited to.
  if (::sched_getaffinity(::getpid(), sizeof(allowed), &allowed) != 0) return;
  std::vector<int> others;
  for (int core = 0; core < CPU_SETSIZE; ++core) {
    if (core != callerCore && CPU_ISSET(core, &allowed)) others.push_back(core);
  }
  // A process on one core leaves the helpers where they are.
  if (others.empty()) return;
  for (std::size_t i = 0; i < helpers_.size(); ++i) {
    cpu_set_t share;
    CPU_ZERO(&share);
    for (std::size_t k = i % others.size(); k < others.size(); k += helpers_.size()) {
      CPU_SET(others[k], &share);
    }
    // Refused (a core taken away meanwhile): the helper runs where the system puts it.
    ::pthread_setaffinity_np(helpers_[i].native_handle(), sizeof(share), &share);
  }
#endif
}

void SendingThreads::Serve(const std::stop_token& stop) {
  std::unique_lock lock(mutex_);
  while (wake_.wait(lock, stop, [this] { return !jobs_.empty(); })) {
    Job* job = jobs_.front();
    ++job->Users;
    lock.unlock();
    std::exception_ptr failure;
    const std::size_t ran = RunSlices(*job, failure);
    lock.lock();
    --job->Users;
    job->Done += ran;
    if (failure && !job->Failure) job->Failure = failure;
    // Every slice is taken: later helpers look at the next job.
    if (!jobs_.empty() && jobs_.front() == job) jobs_.pop_front();
    if (job->Done == job->Slices && job->Users == 0) done_.notify_all();
  }
}

}  // namespace aislewing::hub::detail

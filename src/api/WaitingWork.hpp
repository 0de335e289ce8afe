#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/PendingAnswer.hpp"
#include "api/Result.hpp"
#include "common/Log.hpp"

namespace aislewing::api {

/// Runs the handlers that wait (for an outside service, for a photo) on threads of their own, so
/// that many seats waiting at once never take the server's few handler threads: health checks,
/// static files and other routes keep answering meanwhile.
///
/// Threading: Run may be called from any thread. mutex_ guards the queue, the thread list and
/// the counts. Work runs with no lock held; its failure is logged and answered 500.
class WaitingWork {
 public:
  /// Threads started at most; further work queues.
  static constexpr std::size_t MaxThreads = 64;
  /// Work queued at most beyond the running threads; more is answered 503 at once.
  static constexpr std::size_t MaxQueued = 1024;

  explicit WaitingWork(Logger logger = Logger("Aislewing.Api.WaitingWork"));
  /// Stops and joins the threads.
  ~WaitingWork();
  WaitingWork(const WaitingWork&) = delete;
  WaitingWork& operator=(const WaitingWork&) = delete;

  /// The pending answer of `work`, run on a waiting thread; `what` names it in the log.
  Result Run(std::function<Result()> work, std::string what);
  /// Answers queued work 503, lets running work finish (its own stop signals end its waits) and
  /// joins the threads. Later Run calls answer 503. Safe to call twice.
  void Stop();

 private:
  struct Item {
    std::function<Result()> Work;
    std::string What;
    std::shared_ptr<PendingAnswer> Answer;
  };

  void Loop();

  Logger log_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Item> queue_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace aislewing::api

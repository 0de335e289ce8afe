#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pois/HostWatch.hpp"

namespace aislewing::destination::detail {

/// The next version of a counter that wraps past the largest 32-bit value.
inline std::int32_t NextVersion(std::int32_t version) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(version) + 1U);
}

/// What a background task learned from the error it caught: its message, and whether it is one
/// of the expected failures of outside services and files (logged at information level) rather
/// than a fault (logged as a warning). Call inside a catch block.
struct CaughtError {
  std::string Message;
  bool Expected = false;
  /// The host a paced request failed on, for a retry that waits for it to answer again.
  std::optional<pois::HostRecovery> Recovery{};
};
CaughtError Examine(const std::exception_ptr& error);

/// The task threads of a service's runs. Threads of ended tasks are joined when the next ones
/// start, so replaced runs do not pile up; JoinAll waits for every task.
///
/// Threading: one owner at a time (the service's start lock).
class TaskThreads {
 public:
  TaskThreads() = default;
  TaskThreads(const TaskThreads&) = delete;
  TaskThreads& operator=(const TaskThreads&) = delete;
  ~TaskThreads() { JoinAll(); }

  void Spawn(std::function<void()> body);
  /// Joins the threads whose task has ended.
  void Reap();
  void JoinAll();

 private:
  struct Task {
    std::thread Thread;
    std::shared_ptr<std::atomic<bool>> Done;
  };
  std::vector<Task> tasks_;
};

}  // namespace aislewing::destination::detail

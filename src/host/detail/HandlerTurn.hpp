#pragma once

// Where a request's handler stands between the connection's strand, a worker thread and a shed.

#include <atomic>
#include <cassert>
#include <cstdint>

namespace aislewing::host::detail {

/// Where a request's handler stands, settled between the connection's strand, the worker thread
/// that runs the handler and a shed that chooses the connection meanwhile:
///
///   Idle --Queue--> Queued --Begin--> Running --Finish--> Done --TakeUp--> Idle
///                   Queued --Drop---> Dropped   (never runs: its connection is gone)
///
/// Queue, TakeUp and Drop run on the strand, Begin and Finish on the worker thread; Begin and Drop
/// race for a queued handler, and a compare-and-swap settles which of them wins. A handler that
/// has begun runs to its end, and a shed leaves its connection until the strand has taken its
/// outcome up: from Running to TakeUp the work is done for the client, whatever happens meanwhile.
/// After that the connection is the strand's again, and may be shed as any other (see
/// SessionPhase: an answer that comes later is then lost). Each step asserts, in debug builds,
/// the stage it comes from.
///
/// Threading: any thread; one atomic.
class HandlerTurn {
 public:
  /// The strand hands the request over: its handler waits for a worker thread.
  void Queue() {
    [[maybe_unused]] const auto was = stage_.exchange(Stage::Queued);
    assert(was == Stage::Idle);
  }
  /// The worker thread takes the handler up: false when it was dropped, and it never runs.
  bool Begin() {
    auto expected = Stage::Queued;
    return stage_.compare_exchange_strong(expected, Stage::Running);
  }
  /// The handler has run; its outcome is on its way to the strand.
  void Finish() {
    [[maybe_unused]] const auto was = stage_.exchange(Stage::Done);
    assert(was == Stage::Running);
  }
  /// The strand has the outcome.
  void TakeUp() {
    [[maybe_unused]] const auto was = stage_.exchange(Stage::Idle);
    assert(was == Stage::Done);
  }
  /// A shed chose the connection: true when no handler runs or has run for it (one still queued
  /// is dropped), so that it may be cut.
  bool Drop() {
    auto expected = Stage::Queued;
    return stage_.compare_exchange_strong(expected, Stage::Dropped) || expected == Stage::Idle;
  }

  bool Idle() const { return stage_.load() == Stage::Idle; }
  /// Whether a handler runs or has run, its answer on its way: as a shed sees it, the two are
  /// alike.
  bool Runs() const {
    const auto stage = stage_.load();
    return stage == Stage::Running || stage == Stage::Done;
  }

 private:
  enum class Stage : std::uint8_t {
    Idle,     ///< none waits to run, or its outcome has been taken up
    Queued,   ///< waits for a worker thread
    Running,  ///< runs on a worker thread: the connection is never closed by a shed meanwhile
    Done,     ///< has run, and its outcome waits for the strand: kept as a running one is
    Dropped,  ///< shed while it waited: it never runs
  };

  std::atomic<Stage> stage_ = Stage::Idle;
};

}  // namespace aislewing::host::detail

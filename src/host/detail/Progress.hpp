#pragma once

// Whether a connection's transfer keeps up the minimum rate, as a shed weighs it.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "common/Clock.hpp"

namespace aislewing::host::detail {

/// Whether a transfer (a request head, a body, an answer its client acknowledges) progresses: it
/// does throughout its grace, and then while its client sends, or acknowledges, at least
/// MinBytesPerSecond over the window. Kept as the moment it stops progressing (Until): the
/// transfer begins with its grace ahead; each byte then buys 1/MinBytesPerSecond of a second,
/// counted from no earlier than a window ago (a transfer that idled long owes a window's bytes,
/// no more, to progress again) and never more than a window ahead (one that came quickly and
/// stopped idles a window after its last bytes). So a transfer that keeps up the rate never
/// idles, one below it idles once its grace and its credit are spent, and a byte now and then
/// is no progress. docs/sharing.md says why.
///
/// Threading: none; its owner serialises the calls (a session's strand).
class Progress {
 public:
  using Ticks = Clock::Duration::rep;

  /// How long a transfer's rate is counted over, and how long one that stops still progresses.
  static constexpr std::chrono::seconds Window{1};

  explicit Progress(std::size_t minBytesPerSecond) : minBytesPerSecond_(minBytesPerSecond) {}

  /// A transfer begins at `now`, its rate counted once `grace` is over.
  void Begin(Ticks now, Clock::Duration grace) { until_ = now + grace.count(); }
  /// Nothing is in transfer from `now`: it idles from then.
  void Stop(Ticks now) { until_ = now; }
  /// `bytes` moved by `now`.
  void Moved(std::uint64_t bytes, Ticks now) {
    const Ticks window = Clock::Duration(Window).count();
    const Ticks from = std::max(until_, now - window);
    // Bytes past what buys the whole span from a window ago to a window ahead buy nothing more,
    // so the product stays far within its type.
    const std::uint64_t most =
        static_cast<std::uint64_t>(2 * Window.count() + 2) * minBytesPerSecond_;
    const auto counted = static_cast<Ticks>(std::min(bytes, most));
    const Ticks perByte = Clock::Duration(std::chrono::seconds(1)).count() /
                          static_cast<Ticks>(std::max<std::size_t>(minBytesPerSecond_, 1));
    // Bytes never take from a grace not yet over.
    until_ = std::max(until_, std::min(from + counted * perByte, now + window));
  }
  /// Until when it progresses; once that is past, it has idled since then.
  Ticks Until() const { return until_; }

 private:
  std::size_t minBytesPerSecond_;
  Ticks until_ = 0;
};

/// How far an answer progresses: by the bytes its client has acknowledged alone, which the system
/// tells as what it still holds of the bytes written to the connection. A look that finds
/// nothing newly acknowledged moves nothing, however long since the last one.
///
/// Threading: none; its owner serialises the calls (a session's strand).
class AnswerProgress {
 public:
  using Ticks = Progress::Ticks;

  explicit AnswerProgress(std::size_t minBytesPerSecond) : progress_(minBytesPerSecond) {}

  /// An answer begins at `now`: its rate counts once a window is over.
  void Begin(Ticks now) { progress_.Begin(now, Progress::Window); }
  /// A look at `now` found `unacknowledged` bytes of the `written` to the connection so far
  /// still unacknowledged.
  void Look(std::uint64_t written, std::uint64_t unacknowledged, Ticks now) {
    const std::uint64_t acknowledged = written > unacknowledged ? written - unacknowledged : 0;
    if (acknowledged <= acknowledged_) return;
    progress_.Moved(acknowledged - acknowledged_, now);
    acknowledged_ = acknowledged;
  }
  Ticks Until() const { return progress_.Until(); }

 private:
  Progress progress_;
  /// The most bytes of the connection found acknowledged: looks that come out of order, or count
  /// a write not yet seen, never move it back.
  std::uint64_t acknowledged_ = 0;
};

}  // namespace aislewing::host::detail

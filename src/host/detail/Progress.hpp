#pragma once

// Whether a connection's transfer keeps up the minimum rate, as a shed weighs it.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "common/Clock.hpp"

namespace aislewing::host::detail {

/// Whether a transfer (a request head, a body, an answer its client acknowledges) progresses: it
/// does throughout its grace, and then while what its client sent, or acknowledged, within the
/// last window keeps up MinBytesPerSecond (one younger than a window, what it sent since it
/// began). Kept as the moment it stops progressing (Until) if nothing more comes: the window then
/// no longer holds a window's worth of bytes. So a transfer
/// that keeps up the rate over the last window progresses, whatever came before (a stall, a
/// trickle); one below the rate idles once its grace is over; one that came quickly and stopped
/// idles a window after enough of its last bytes; and a byte now and then is no progress.
/// docs/sharing.md says why.
///
/// What came is kept in slices of the window, each with the time of the last bytes in it: a
/// slice's bytes count as if they all came then, so the rate is judged at most a slice's share of
/// the window in the client's favour.
///
/// Threading: none; its owner serialises the calls (a session's strand).
class Progress {
 public:
  using Ticks = Clock::Duration::rep;

  /// How long a transfer's rate is counted over, and how long one that stops still progresses.
  static constexpr std::chrono::seconds Window{1};
  /// The window's slices.
  static constexpr std::size_t Slices = 20;

  explicit Progress(std::size_t minBytesPerSecond)
      : needed_(static_cast<std::uint64_t>(minBytesPerSecond) *
                static_cast<std::uint64_t>(Window.count())) {}

  /// A transfer begins at `now`, its rate counted once `grace` is over.
  void Begin(Ticks now, Clock::Duration grace) {
    Forget(now);
    until_ = now + grace.count();
  }
  /// Nothing is in transfer from `now`: it idles from then.
  void Stop(Ticks now) {
    Forget(now);
    until_ = now;
  }
  /// `bytes` moved by `now`.
  void Moved(std::uint64_t bytes, Ticks now) {
    if (bytes == 0) return;
    // Younger than a window, it is judged on what it sent since it began: a window's bytes would
    // ask it for a rate over time it had not begun yet.
    sent_ = std::min<std::uint64_t>(sent_ + bytes, needed_);
    if (needed_ > 0) {
      until_ = std::max(
          until_, begun_ + static_cast<Ticks>(sent_) * WindowTicks / static_cast<Ticks>(needed_));
    }
    const Ticks slice = SliceOf(now);
    if (slice > newest_) {
      // Slices that passed with nothing in them are empty now.
      for (Ticks s = std::max(newest_ + 1, slice - Ring + 1); s <= slice; ++s) At(s) = {};
      newest_ = slice;
    }
    // A slice older than the newest (a look that came late) counts where it belongs, if the
    // window still holds it.
    if (slice <= newest_ - Ring) return;
    Slice& at = At(slice);
    // A slice holding a window's bytes needs no more: the count stays far within its type.
    at.Bytes = static_cast<std::uint32_t>(std::min<std::uint64_t>(
        {at.Bytes + bytes, needed_, std::numeric_limits<std::uint32_t>::max()}));
    at.Last = std::max(at.Last, static_cast<std::uint32_t>(now - slice * SliceTicks));
    // From the newest slice back, the first that makes a window's bytes with those after it:
    // the transfer progresses until it leaves the window.
    std::uint64_t sum = 0;
    for (Ticks s = newest_; s > newest_ - Ring; --s) {
      sum += At(s).Bytes;
      if (sum >= needed_) {
        // Bytes never take from a grace not yet over.
        until_ = std::max(until_, s * SliceTicks + At(s).Last + WindowTicks);
        return;
      }
    }
  }
  /// Until when it progresses; once that is past, it has idled since then.
  Ticks Until() const { return until_; }

 private:
  /// What came in one slice, and when the last of it came, from the slice's start.
  struct Slice {
    std::uint32_t Last = 0;
    std::uint32_t Bytes = 0;
  };
  static constexpr Ticks WindowTicks = Clock::Duration(Window).count();
  static constexpr Ticks SliceTicks = WindowTicks / static_cast<Ticks>(Slices);
  static_assert(SliceTicks <= std::numeric_limits<std::uint32_t>::max());
  /// The slices kept: one more than the window's, as the newest has only begun.
  static constexpr Ticks Ring = static_cast<Ticks>(Slices) + 1;

  static Ticks SliceOf(Ticks now) {
    return now >= 0 ? now / SliceTicks : -((-now + SliceTicks - 1) / SliceTicks);
  }
  Slice& At(Ticks slice) {
    return slices_[static_cast<std::size_t>(((slice % Ring) + Ring) % Ring)];
  }
  void Forget(Ticks now) {
    slices_ = {};
    newest_ = std::numeric_limits<Ticks>::min() / 2;
    begun_ = now;
    sent_ = 0;
  }

  /// A window's bytes at the minimum rate.
  std::uint64_t needed_;
  Ticks until_ = 0;
  /// When the transfer began, and what it sent since, up to a window's bytes.
  Ticks begun_ = 0;
  std::uint64_t sent_ = 0;
  /// The newest slice anything came in, and what came in it and the slices before it.
  Ticks newest_ = std::numeric_limits<Ticks>::min() / 2;
  std::array<Slice, static_cast<std::size_t>(Ring)> slices_{};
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

#pragma once

// Sends on many sockets with one system call (io_uring).

#include <cstddef>
#include <memory>

struct io_uring;

namespace aislewing::host::detail {

/// Sends on many sockets with one system call: a Linux io_uring of this thread's own (liburing).
/// A broadcast to thousands of seats otherwise pays a system call entry, a descriptor lookup and
/// a return for every seat. Each send is non-blocking, exactly as a plain
/// `send(fd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL)`, and is made before the call returns.
///
/// Threading: one ring per thread, used only by the thread that owns it.
class SendRing {
 public:
  struct Send {
    int Fd = -1;
    const char* Data = nullptr;
    std::size_t Size = 0;
  };
  /// Sends one call takes at most.
  static constexpr std::size_t Capacity = 64;

  /// The one way the server's direct sends are made: several with one system call through this
  /// thread's ring when it has one, else (and for a single send) one by one. `results[i]` is the
  /// bytes send i wrote, or the negative error number it failed with (-EAGAIN when the socket's
  /// buffer was full; -EIO when the ring failed and what the send wrote is unknown).
  static void SendAll(const Send* sends, std::size_t count, long* results);
  /// What SendAll does with a system call per send.
  static void SendOneByOne(const Send* sends, std::size_t count, long* results);
  /// This thread's ring, made on first use; null when the system offers none (a kernel before
  /// 5.18, or a sandbox that refuses io_uring), while one can't be made (out of descriptors, or
  /// its probe send failed for the moment: tried again a second later), after it failed, or
  /// while rings are turned off.
  static SendRing* ForThisThread();
  /// Turns the rings of every thread on or off (on by default).
  static void SetEnabled(bool enabled);
  /// For tests: the send `n` places on (0: the next one) among those made through SendAll
  /// reports -EIO, as after a ring failure, and goes nowhere.
  static void FailSendForTest(std::size_t n);
  /// For tests: the probe of the next ring made reports -`error` instead of sending (0: it sends).
  static void FailProbeForTest(int error);
  /// For tests: forgets that a ring's probe or set-up said the system has no rings.
  static void ForgetNoRingsForTest();

  SendRing(const SendRing&) = delete;
  SendRing& operator=(const SendRing&) = delete;
  ~SendRing();

  /// Makes `count` sends (at most Capacity; more go one by one) with one system call, with the
  /// results SendAll gives.
  void SendTogether(const Send* sends, std::size_t count, long* results);

 private:
  enum class Opened {
    Yes,
    /// Not now: short of descriptors or memory, or a send of the moment failed.
    NotNow,
    /// The system has no rings, or none that sends as SendTogether needs.
    Never,
  };

  SendRing() = default;
  Opened Open();
  /// Takes the completions that have come in, their results into `results`; returns how many.
  std::size_t Reap(long* results, std::size_t count);
  /// Closes the ring after it failed (which cancels whatever it still holds): its thread sends
  /// one by one from then on.
  void GiveUp();

  /// Null once the ring has failed.
  std::unique_ptr<io_uring> ring_;
};

}  // namespace aislewing::host::detail

#pragma once

// Transport internals: included only by the server's own .cpp files.

#include <cstddef>
#include <cstdint>

namespace aislewing::host::detail {

/// Sends on many sockets with one system call: a Linux io_uring of this thread's own, driven
/// through the raw system calls. A broadcast to thousands of seats otherwise pays a system call
/// entry, a descriptor lookup and a return for every seat. Each send is non-blocking, exactly as
/// a plain `send(fd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL)`, and is made before SendAll
/// returns.
///
/// Threading: one ring per thread, used only by the thread that owns it.
class SendRing {
 public:
  struct Send {
    int Fd = -1;
    const char* Data = nullptr;
    std::size_t Size = 0;
  };
  /// Sends one SendAll call takes at most.
  static constexpr std::size_t Capacity = 64;

  /// This thread's ring, made on first use; null when the system offers none (an older kernel,
  /// or a sandbox that refuses io_uring), while one can't be made (out of descriptors: tried
  /// again a second later), or while rings are turned off. Callers then send one by one.
  static SendRing* ForThisThread();
  /// Turns the rings of every thread on or off (on by default).
  static void SetEnabled(bool enabled);
  /// For tests: the send `n` places on (0: the next one) among those made through SendAll
  /// reports -EIO, as after a ring failure, and goes nowhere.
  static void FailSendForTest(std::size_t n);
  /// What SendAll does, with a system call per send: for threads without a ring.
  static void SendOneByOne(const Send* sends, std::size_t count, long* results);

  SendRing(const SendRing&) = delete;
  SendRing& operator=(const SendRing&) = delete;
  ~SendRing();

  /// Makes `count` (at most Capacity) sends; `results[i]` is the bytes send i wrote, or the
  /// negative error number it failed with (-EAGAIN when the socket's buffer was full; -EIO when
  /// the ring failed and what the send wrote is unknown).
  void SendAll(const Send* sends, std::size_t count, long* results);

 private:
  SendRing() = default;
  /// 0, or why no ring with what SendAll needs could be made (an error number; EOPNOTSUPP when
  /// the kernel's ring lacks something).
  int Open();
  /// Collects the results of `count` submitted sends, cancelling any still outstanding after a
  /// guard wait. False when the ring failed.
  bool Reap(std::size_t count, long* results);

  int fd_ = -1;
  void* sqRing_ = nullptr;
  std::size_t sqRingBytes_ = 0;
  void* cqRing_ = nullptr;
  std::size_t cqRingBytes_ = 0;
  void* sqes_ = nullptr;
  std::size_t sqesBytes_ = 0;
  unsigned* sqTail_ = nullptr;
  unsigned sqMask_ = 0;
  unsigned* cqHead_ = nullptr;
  unsigned* cqTail_ = nullptr;
  unsigned cqMask_ = 0;
  void* cqes_ = nullptr;
  /// Set once the ring misbehaved: its thread sends one by one from then on.
  bool broken_ = false;
};

}  // namespace aislewing::host::detail

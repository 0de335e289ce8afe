#include "host/detail/SendRing.hpp"

#include <liburing.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>

namespace aislewing::host::detail {

namespace {

std::atomic<bool> ringsEnabled{true};
/// Set once the system refused a ring: no thread tries again.
std::atomic<bool> ringsUnavailable{false};
/// Sends to go through SendAll before the one a test fails; negative when none is to fail.
std::atomic<long> sendsBeforeFailure{-1};
/// The error number the next probe reports, as a test asked; 0 when it sends.
std::atomic<int> probeFailure{0};

/// Whether a ring's failure says the kernel cannot do it (no io_uring, no send on it, a flag it
/// does not know), rather than a shortage of the moment that the next ring may not meet.
bool RingNeverWorks(int error) {
  return error == ENOSYS || error == EINVAL || error == EOPNOTSUPP;
}

/// How long a ring waits for sends the submission did not complete. A non-blocking send
/// completes within the submission itself, so this bounds only a kernel that parks one.
constexpr long long GuardWaitNs = 200'000'000;

}  // namespace

void SendRing::SendAll(const Send* sends, std::size_t count, long* results) {
  if (const long before = sendsBeforeFailure.load(); before >= 0) {
    sendsBeforeFailure.store(before - static_cast<long>(count));
    if (before < static_cast<long>(count)) {
      const auto failed = static_cast<std::size_t>(before);
      SendAll(sends, failed, results);
      results[failed] = -EIO;
      return SendAll(sends + failed + 1, count - failed - 1, results + failed + 1);
    }
  }
  SendRing* ring = count > 1 ? ForThisThread() : nullptr;
  if (ring != nullptr) return ring->SendTogether(sends, count, results);
  SendOneByOne(sends, count, results);
}

void SendRing::SendOneByOne(const Send* sends, std::size_t count, long* results) {
  for (std::size_t i = 0; i < count; ++i) {
    ssize_t sent = 0;
    do {
      sent = ::send(sends[i].Fd, sends[i].Data, sends[i].Size, MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    results[i] = sent < 0 ? -errno : static_cast<long>(sent);
  }
}

SendRing* SendRing::ForThisThread() {
  thread_local std::unique_ptr<SendRing> ring;
  thread_local std::chrono::steady_clock::time_point retryAt{};
  if (!ringsEnabled.load(std::memory_order_relaxed)) return nullptr;
  if (ring) return ring->ring_ ? ring.get() : nullptr;
  if (ringsUnavailable.load(std::memory_order_relaxed)) return nullptr;
  const auto now = std::chrono::steady_clock::now();
  if (now < retryAt) return nullptr;
  std::unique_ptr<SendRing> made(new SendRing());
  const Opened opened = made->Open();
  if (opened == Opened::Yes) {
    ring = std::move(made);
    return ring.get();
  }
  // A kernel or sandbox without rings stays so; a process out of descriptors or memory for the
  // moment gets its ring a little later.
  if (opened == Opened::Never) ringsUnavailable.store(true, std::memory_order_relaxed);
  retryAt = now + std::chrono::seconds(1);
  return nullptr;
}

void SendRing::SetEnabled(bool enabled) {
  ringsEnabled.store(enabled);
}

void SendRing::FailSendForTest(std::size_t n) {
  sendsBeforeFailure.store(static_cast<long>(n));
}

void SendRing::FailProbeForTest(int error) {
  probeFailure.store(error);
}

void SendRing::ForgetNoRingsForTest() {
  ringsUnavailable.store(false);
}

SendRing::Opened SendRing::Open() {
  auto ring = std::make_unique<io_uring>();
  io_uring_params params{};
  // Every entry is submitted even when one before it fails, so each send gets its own result.
  params.flags = IORING_SETUP_SUBMIT_ALL;
  const int failed =
      io_uring_queue_init_params(static_cast<unsigned>(Capacity), ring.get(), &params);
  // A sandbox refuses io_uring as not permitted.
  if (failed == -EPERM || failed == -EACCES || (failed < 0 && RingNeverWorks(-failed))) {
    return Opened::Never;
  }
  if (failed < 0) return Opened::NotNow;
  ring_ = std::move(ring);

  // A send on a socket pair proves the kernel takes the operation as SendTogether gives it. Only
  // an answer that it cannot is lasting: a full buffer or a shortage of kernel memory is not.
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return Opened::NotNow;
  const Send probe{pair[0], "x", 1};
  long result = 0;
  if (const int failure = probeFailure.exchange(0); failure != 0) {
    result = -failure;
  } else {
    SendTogether(&probe, 1, &result);
  }
  ::close(pair[0]);
  ::close(pair[1]);
  if (ring_ && result == 1) return Opened::Yes;
  // A ring that failed while sending (-EIO) gave up; the next one is tried later.
  return result < 0 && RingNeverWorks(static_cast<int>(-result)) ? Opened::Never : Opened::NotNow;
}

SendRing::~SendRing() {
  if (ring_) io_uring_queue_exit(ring_.get());
}

void SendRing::SendTogether(const Send* sends, std::size_t count, long* results) {
  if (!ring_ || count > Capacity) return SendOneByOne(sends, count, results);
  // A send the ring never reports on may have gone out in part: its seat's stream is lost.
  std::fill_n(results, count, -EIO);
  for (std::size_t i = 0; i < count; ++i) {
    // Never null: the queue is empty between calls and holds Capacity entries.
    io_uring_sqe* entry = io_uring_get_sqe(ring_.get());
    io_uring_prep_send(entry, sends[i].Fd, sends[i].Data, sends[i].Size,
                       MSG_DONTWAIT | MSG_NOSIGNAL);
    io_uring_sqe_set_data64(entry, i);
  }
  // Submitted without waiting for anything; a moment's shortage of kernel memory is tried again,
  // a few times only.
  std::size_t submitted = 0;
  for (int tries = 0; submitted < count && tries < 3; ++tries) {
    const int done = io_uring_submit(ring_.get());
    if (done > 0) {
      submitted += static_cast<std::size_t>(done);
    } else if (done != -EAGAIN && done != -EBUSY && done != -EINTR) {
      break;
    }
  }
  std::size_t reaped = Reap(results, count);
  if (submitted == count && reaped < count) {
    __kernel_timespec guard{0, GuardWaitNs};
    io_uring_cqe* first = nullptr;
    io_uring_wait_cqes(ring_.get(), &first, static_cast<unsigned>(count - reaped), &guard, nullptr);
    reaped += Reap(results, count);
  }
  if (reaped < count) GiveUp();
}

std::size_t SendRing::Reap(long* results, std::size_t count) {
  unsigned head = 0;
  io_uring_cqe* completion = nullptr;
  unsigned seen = 0;
  io_uring_for_each_cqe(ring_.get(), head, completion) {
    const std::uint64_t i = io_uring_cqe_get_data64(completion);
    if (i < count) results[i] = completion->res;
    ++seen;
  }
  io_uring_cq_advance(ring_.get(), seen);
  return seen;
}

void SendRing::GiveUp() {
  io_uring_queue_exit(ring_.get());
  ring_.reset();
}

}  // namespace aislewing::host::detail

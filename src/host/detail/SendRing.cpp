#include "host/detail/SendRing.hpp"

#include <linux/io_uring.h>
#include <linux/time_types.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>

namespace aislewing::host::detail {

namespace {

std::atomic<bool> ringsEnabled{true};
/// Sends to go through SendAll before the one a test fails; negative when none is to fail.
std::atomic<long> sendsBeforeFailure{-1};
/// Set once the system refused a ring: no thread tries again.
std::atomic<bool> ringsUnavailable{false};

/// Marks the cancel that SendAll submits when sends are still outstanding after a wait.
constexpr std::uint64_t CancelTag = ~std::uint64_t{0};
/// How long SendAll waits for outstanding sends before it cancels them. Non-blocking sends
/// complete inside the submitting call, so this is only a guard against a kernel that parks one.
constexpr long long GuardWaitNs = 200'000'000;

int Setup(unsigned entries, io_uring_params* params) {
  return static_cast<int>(::syscall(__NR_io_uring_setup, entries, params));
}

int Enter(int fd, unsigned submit, unsigned wait, unsigned flags, const void* arg,
          std::size_t argBytes) {
  return static_cast<int>(::syscall(__NR_io_uring_enter, fd, submit, wait, flags, arg, argBytes));
}

void* Map(int fd, std::size_t bytes, off_t offset) {
  void* at = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, offset);
  return at == MAP_FAILED ? nullptr : at;
}

}  // namespace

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
  if (ring) return ring->broken_ ? nullptr : ring.get();
  if (ringsUnavailable.load(std::memory_order_relaxed)) return nullptr;
  const auto now = std::chrono::steady_clock::now();
  if (now < retryAt) return nullptr;
  std::unique_ptr<SendRing> made(new SendRing());
  const int failure = made->Open();
  if (failure == 0) {
    ring = std::move(made);
    return ring.get();
  }
  // A kernel or sandbox without rings stays so; a process out of descriptors or memory for the
  // moment gets its ring a little later.
  const bool lasting = failure == ENOSYS || failure == EPERM || failure == EACCES ||
                       failure == EINVAL || failure == EOPNOTSUPP;
  if (lasting) ringsUnavailable.store(true, std::memory_order_relaxed);
  retryAt = now + std::chrono::seconds(1);
  return nullptr;
}

void SendRing::SetEnabled(bool enabled) {
  ringsEnabled.store(enabled);
}

void SendRing::FailSendForTest(std::size_t n) {
  sendsBeforeFailure.store(static_cast<long>(n));
}

int SendRing::Open() {
  io_uring_params params{};
  // Every entry is submitted even when one before it fails, so each send gets its own result.
  params.flags = IORING_SETUP_SUBMIT_ALL;
  fd_ = Setup(static_cast<unsigned>(Capacity), &params);
  if (fd_ < 0) return errno;
  if ((params.features & IORING_FEAT_NODROP) == 0 || params.sq_entries < Capacity ||
      params.cq_entries < Capacity + 1) {
    return EOPNOTSUPP;
  }
  sqRingBytes_ = params.sq_off.array + params.sq_entries * sizeof(unsigned);
  cqRingBytes_ = params.cq_off.cqes + params.cq_entries * sizeof(io_uring_cqe);
  const bool single = (params.features & IORING_FEAT_SINGLE_MMAP) != 0;
  if (single) sqRingBytes_ = cqRingBytes_ = std::max(sqRingBytes_, cqRingBytes_);
  sqRing_ = Map(fd_, sqRingBytes_, IORING_OFF_SQ_RING);
  if (sqRing_ == nullptr) return ENOMEM;
  if (single) {
    cqRing_ = sqRing_;
  } else {
    cqRing_ = Map(fd_, cqRingBytes_, IORING_OFF_CQ_RING);
    if (cqRing_ == nullptr) return ENOMEM;
  }
  sqesBytes_ = params.sq_entries * sizeof(io_uring_sqe);
  sqes_ = Map(fd_, sqesBytes_, IORING_OFF_SQES);
  if (sqes_ == nullptr) return ENOMEM;

  auto* sq = static_cast<char*>(sqRing_);
  auto* cq = static_cast<char*>(cqRing_);
  sqTail_ = reinterpret_cast<unsigned*>(sq + params.sq_off.tail);
  sqMask_ = *reinterpret_cast<unsigned*>(sq + params.sq_off.ring_mask);
  auto* array = reinterpret_cast<unsigned*>(sq + params.sq_off.array);
  for (unsigned i = 0; i < params.sq_entries; ++i) array[i] = i;
  cqHead_ = reinterpret_cast<unsigned*>(cq + params.cq_off.head);
  cqTail_ = reinterpret_cast<unsigned*>(cq + params.cq_off.tail);
  cqMask_ = *reinterpret_cast<unsigned*>(cq + params.cq_off.ring_mask);
  cqes_ = cq + params.cq_off.cqes;

  // A send on a socket pair proves the kernel takes the operation as SendAll gives it.
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return errno;
  const Send probe{pair[0], "x", 1};
  long result = 0;
  SendAll(&probe, 1, &result);
  ::close(pair[0]);
  ::close(pair[1]);
  return !broken_ && result == 1 ? 0 : EOPNOTSUPP;
}

SendRing::~SendRing() {
  if (sqes_ != nullptr) ::munmap(sqes_, sqesBytes_);
  if (cqRing_ != nullptr && cqRing_ != sqRing_) ::munmap(cqRing_, cqRingBytes_);
  if (sqRing_ != nullptr) ::munmap(sqRing_, sqRingBytes_);
  if (fd_ >= 0) ::close(fd_);
}

void SendRing::SendAll(const Send* sends, std::size_t count, long* results) {
  if (broken_ || count > Capacity) return SendOneByOne(sends, count, results);
  if (count == 0) return;
  if (const long before = sendsBeforeFailure.load(); before >= 0) {
    sendsBeforeFailure.store(before - static_cast<long>(count));
    if (before < static_cast<long>(count)) {
      SendAll(sends, static_cast<std::size_t>(before), results);
      results[before] = -EIO;
      const auto after = static_cast<std::size_t>(before) + 1;
      return SendAll(sends + after, count - after, results + after);
    }
  }
  // A send the ring never reports on may have gone out in part: its seat's stream is lost.
  for (std::size_t i = 0; i < count; ++i) results[i] = -EIO;
  auto* entries = static_cast<io_uring_sqe*>(sqes_);
  const unsigned tail = *sqTail_;
  for (std::size_t i = 0; i < count; ++i) {
    io_uring_sqe& entry = entries[(tail + i) & sqMask_];
    std::memset(&entry, 0, sizeof entry);
    entry.opcode = IORING_OP_SEND;
    entry.fd = sends[i].Fd;
    entry.addr = reinterpret_cast<std::uint64_t>(sends[i].Data);
    entry.len = static_cast<std::uint32_t>(sends[i].Size);
    entry.msg_flags = MSG_DONTWAIT | MSG_NOSIGNAL;
    entry.user_data = i;
  }
  __atomic_store_n(sqTail_, tail + static_cast<unsigned>(count), __ATOMIC_RELEASE);

  std::size_t submitted = 0;
  // A signal or a moment's shortage of kernel memory is tried again, a few times only.
  for (int tries = 0; submitted < count && tries < 100; ++tries) {
    const int done =
        Enter(fd_, static_cast<unsigned>(count - submitted),
              static_cast<unsigned>(count - submitted), IORING_ENTER_GETEVENTS, nullptr, 0);
    if (done > 0) {
      submitted += static_cast<std::size_t>(done);
    } else if (done == 0 || (errno != EINTR && errno != EAGAIN && errno != EBUSY)) {
      break;
    }
  }
  // A ring that failed part-way is given up: this thread sends one by one from then on.
  if (submitted < count || !Reap(count, results)) broken_ = true;
}

bool SendRing::Reap(std::size_t count, long* results) {
  auto* completions = static_cast<io_uring_cqe*>(cqes_);
  std::size_t reaped = 0;
  bool cancelled = false;
  while (reaped < count) {
    unsigned head = *cqHead_;
    const unsigned tail = __atomic_load_n(cqTail_, __ATOMIC_ACQUIRE);
    for (; head != tail; ++head) {
      const io_uring_cqe& completion = completions[head & cqMask_];
      if (completion.user_data < count) {
        // A cancelled send went nowhere; the queued path sends it.
        results[completion.user_data] = completion.res == -ECANCELED ? -EAGAIN : completion.res;
        ++reaped;
      }
    }
    __atomic_store_n(cqHead_, head, __ATOMIC_RELEASE);
    if (reaped == count) break;
    if (!cancelled) {
      __kernel_timespec guard{0, GuardWaitNs};
      io_uring_getevents_arg arg{};
      arg.ts = reinterpret_cast<std::uint64_t>(&guard);
      const int waited =
          Enter(fd_, 0, 1, IORING_ENTER_GETEVENTS | IORING_ENTER_EXT_ARG, &arg, sizeof arg);
      if (waited >= 0 || errno == EINTR) continue;
      if (errno != ETIME) return false;
      auto* entries = static_cast<io_uring_sqe*>(sqes_);
      const unsigned tail2 = *sqTail_;
      io_uring_sqe& entry = entries[tail2 & sqMask_];
      std::memset(&entry, 0, sizeof entry);
      entry.opcode = IORING_OP_ASYNC_CANCEL;
      entry.cancel_flags = IORING_ASYNC_CANCEL_ANY;
      entry.user_data = CancelTag;
      __atomic_store_n(sqTail_, tail2 + 1, __ATOMIC_RELEASE);
      if (Enter(fd_, 1, 0, 0, nullptr, 0) != 1) return false;
      cancelled = true;
      continue;
    }
    if (Enter(fd_, 0, 1, IORING_ENTER_GETEVENTS, nullptr, 0) < 0 && errno != EINTR) return false;
  }
  return true;
}

}  // namespace aislewing::host::detail

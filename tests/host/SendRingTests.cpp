/*
 * Sends batches over local socket pairs and checks that each send reports its own byte count or
 * negated errno, both through the calling thread's ring and through the one-by-one path. The later
 * tests ask for rings on short-lived threads, to see which failures stay with one thread and which
 * are remembered for the threads after it. Those tests change state the whole process shares, the
 * descriptor limit and the memory that rings are unavailable, so each puts it back before going
 * on.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "host/detail/SendRing.hpp"

namespace aislewing::host::detail {
namespace {

/// A connected stream pair with small buffers, so that a test can fill one.
struct Pair {
  // A value of -1 marks an end as not open, and the destructor skips it.
  int Near = -1;
  int Far = -1;
  Pair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) throw std::runtime_error("socketpair");
    Near = fds[0];
    Far = fds[1];
    const int bytes = 8192;
    ::setsockopt(Near, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
    ::setsockopt(Far, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  }
  // A copy would close the same two descriptors again. With no move either, a vector of pairs has
  // to be built at its full size and cannot grow.
  Pair(const Pair&) = delete;
  Pair& operator=(const Pair&) = delete;
  ~Pair() {
    if (Near >= 0) ::close(Near);
    if (Far >= 0) ::close(Far);
  }
  // Stops at the first send that takes nothing, so the next non-blocking send finds no room.
  void Fill() const {
    const std::string chunk(4096, 'f');
    while (::send(Near, chunk.data(), chunk.size(), MSG_DONTWAIT) > 0) {
    }
  }
  // Takes only what is already queued and never waits, so the sends must have finished before it
  // is called.
  std::string Drain() const {
    std::string got;
    char buffer[65536];
    for (ssize_t n; (n = ::recv(Far, buffer, sizeof buffer, MSG_DONTWAIT)) > 0;)
      got.append(buffer, n);
    return got;
  }
};

TEST(SendRing, EverySendGetsItsOwnResultAsAPlainSendWould) {
  const std::string small = "frame";
  const std::string large(1 << 20, 'L');
  enum class Case { Whole, Full, PeerGone, BadDescriptor, Part };
  // Whole sends stand between the failing ones, so a failure that ended the batch or shifted the
  // results would show in the next slot.
  const Case cases[] = {Case::Whole, Case::Full,          Case::Whole, Case::PeerGone,
                        Case::Whole, Case::BadDescriptor, Case::Part,  Case::Whole};
  SendRing* sender = SendRing::ForThisThread();
  for (const bool ring : {true, false}) {
    SCOPED_TRACE(ring ? "ring" : "one by one");
    // A system without rings (an older kernel, a sandbox refusing them) has only the other path.
    if (ring && sender == nullptr) continue;
    // Each pass needs new pairs, as the last one left some full or with an end closed.
    std::vector<Pair> pairs(std::size(cases));
    std::vector<SendRing::Send> sends;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      Pair& pair = pairs[i];
      SendRing::Send send{pair.Near, small.data(), small.size()};
      switch (cases[i]) {
        case Case::Whole:
          break;
        case Case::Full:
          pair.Fill();
          break;
        // Leaving -1 behind keeps the destructor from closing a number that may since have been
        // given to another descriptor.
        case Case::PeerGone:
          ::close(std::exchange(pair.Far, -1));
          break;
        case Case::BadDescriptor:
          send.Fd = -1;
          break;
        case Case::Part:
          // One MiB against buffers asked to be 8192 bytes: only a first part fits, and the result
          // is that part's length.
          send.Data = large.data();
          send.Size = large.size();
          break;
      }
      sends.push_back(send);
    }
    // A slot never written stays 0, which none of the cases below accepts.
    std::array<long, std::size(cases)> results{};
    if (ring) {
      sender->SendTogether(sends.data(), sends.size(), results.data());
    } else {
      SendRing::SendOneByOne(sends.data(), sends.size(), results.data());
    }
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      SCOPED_TRACE(i);
      switch (cases[i]) {
        case Case::Whole:
          EXPECT_EQ(results[i], static_cast<long>(small.size()));
          EXPECT_EQ(pairs[i].Drain(), small);
          break;
        case Case::Full:
          EXPECT_EQ(results[i], -EAGAIN);
          break;
        case Case::PeerGone:
          EXPECT_EQ(results[i], -EPIPE);
          break;
        case Case::BadDescriptor:
          EXPECT_EQ(results[i], -EBADF);
          break;
        case Case::Part:
          EXPECT_GT(results[i], 0);
          EXPECT_LT(results[i], static_cast<long>(large.size()));
          EXPECT_EQ(pairs[i].Drain(), large.substr(0, static_cast<std::size_t>(results[i])));
          break;
      }
    }
  }
}

TEST(SendRing, AFullRingOfSendsAndMoreThanItHoldsAllGoOut) {
  SendRing* sender = SendRing::ForThisThread();
  if (sender == nullptr) GTEST_SKIP() << "this system gives no send ring";
  std::vector<Pair> pairs(SendRing::Capacity + 3);
  std::vector<SendRing::Send> sends;
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < pairs.size(); ++i) texts.push_back("seat " + std::to_string(i));
  // The pointers are taken only once all texts are in place, since a growing vector moves its
  // strings and short ones carry their characters with them.
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    sends.push_back({pairs[i].Near, texts[i].data(), texts[i].size()});
  }
  std::vector<long> results(pairs.size());
  // Several rounds: the ring's slots wrap around.
  for (int round = 0; round < 5; ++round) {
    sender->SendTogether(sends.data(), SendRing::Capacity, results.data());
    // Data and results are offset alike, so the last three results land behind the first batch's.
    sender->SendTogether(sends.data() + SendRing::Capacity, 3, results.data() + SendRing::Capacity);
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      ASSERT_EQ(results[i], static_cast<long>(texts[i].size())) << i;
      // Draining also empties the pair for the next round.
      ASSERT_EQ(pairs[i].Drain(), texts[i]);
    }
  }
  // Past its capacity the ring sends one by one, with the same results.
  sender->SendTogether(sends.data(), sends.size(), results.data());
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    EXPECT_EQ(results[i], static_cast<long>(texts[i].size()));
    EXPECT_EQ(pairs[i].Drain(), texts[i]);
  }
}

/// Whether a thread of its own gets a ring, its probe failing with `probeFailure` when not 0.
bool RingOnNewThread(int probeFailure = 0) {
  bool got = false;
  // A new thread has asked for no ring yet, so the probe really runs; joining it makes `got` ready
  // to read.
  std::thread([&] {
    SendRing::FailProbeForTest(probeFailure);
    got = SendRing::ForThisThread() != nullptr;
  }).join();
  return got;
}

TEST(SendRing, AThreadOutOfDescriptorsLeavesRingsToTheOthers) {
  if (!RingOnNewThread()) GTEST_SKIP() << "this system gives no send ring";
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  // The lowest free number becomes the limit: if it is 7, only 0 to 6 are allowed, and all are
  // taken.
  const int lowestFree = ::dup(0);
  ASSERT_GE(lowestFree, 0);
  ::close(lowestFree);
  rlimit tight = before;
  tight.rlim_cur = static_cast<rlim_t>(lowestFree);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  const bool gotWhileOut = RingOnNewThread();
  // Restored before the result is checked, so that the thread below can open descriptors again.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
  EXPECT_FALSE(gotWhileOut);
  EXPECT_TRUE(RingOnNewThread());
}

TEST(SendRing, OnlyAProbeSayingTheKernelCannotSendTurnsRingsOffForGood) {
  if (!RingOnNewThread()) GTEST_SKIP() << "this system gives no send ring";
  // A full buffer or a moment's shortage of kernel memory: the next thread's ring is made.
  for (const int error : {EAGAIN, ENOBUFS}) {
    SCOPED_TRACE(error);
    EXPECT_FALSE(RingOnNewThread(error));
    EXPECT_TRUE(RingOnNewThread());
  }
  // No send on the kernel's ring: no thread tries again.
  for (const int error : {EOPNOTSUPP, ENOSYS, EINVAL}) {
    SCOPED_TRACE(error);
    EXPECT_FALSE(RingOnNewThread(error));
    // No failure is set here, so only the remembered one can deny the ring.
    EXPECT_FALSE(RingOnNewThread());
    // Without this the next error's first check would pass whatever its probe did.
    SendRing::ForgetNoRingsForTest();
    EXPECT_TRUE(RingOnNewThread());
  }
}

}  // namespace
}  // namespace aislewing::host::detail

#pragma once

// The outgoing side of one websocket, shared by the broadcasting threads and its strand.

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/associated_allocator.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "host/detail/MessageFrames.hpp"

namespace aislewing::host::detail {

/// The outgoing side of one websocket, shared by two kinds of writer whose frames must never
/// interleave: a broadcasting thread sending a whole frame at once with a non-blocking send, and
/// the socket's strand (queued messages, and the pings, pongs and closes the websocket layer
/// writes through this layer). A gate says who has a frame partly on the wire: nobody, a direct
/// sender (for the length of one system call, or until the batch that holds its send is sent),
/// or the strand (for as long as its write takes; strand writers that find it taken wait
/// in line, in order).
///
/// The strand waits out a direct sender by spinning, which cannot deadlock: a direct sender never
/// waits for the strand of a wire it holds. A send made alone holds the gate for one non-blocking
/// system call. Sends held together (a broadcast's slice, a publication of the seats' lists) hold
/// it until their batch is sent; meanwhile their thread sends to each socket once and does
/// nothing more with a socket whose send it holds (the one strand it may run inline is that of
/// the socket whose handler it is in, and that only before that socket's own send), and the
/// locks it takes are never held across such a wait. Debug builds check the rule at both waits:
/// a thread that waits for a wire whose direct send it has claimed and not yet settled stops the
/// process.
///
/// Threading: ClaimDirect, Settle, Fd and PrefetchDirect may be called from any thread;
/// everything else runs on the socket's strand.
class SharedWire {
 public:
  using next_layer_type = boost::beast::tcp_stream;
  using executor_type = next_layer_type::executor_type;
  using RawDone = std::function<void(boost::beast::error_code)>;
  enum class Direct : std::uint8_t { Sent, Partial, NotSent };

  explicit SharedWire(boost::beast::tcp_stream&& stream)
      : stream_(std::move(stream)),
        executor_(stream_.get_executor()),
        fd_(stream_.socket().native_handle()) {}

  next_layer_type& next_layer() { return stream_; }
  const next_layer_type& next_layer() const { return stream_; }
  executor_type get_executor() const { return executor_; }

  /// After the handshake: writes from here on are websocket frames, and direct sends may start,
  /// unless they have ended already (the socket closed while its handshake's end was on its way:
  /// its number may be another connection's by now).
  void OpenFrames() {
    framing_ = true;
    if (!ended_) open_.store(true);
  }
  /// Ends direct sends for good, waiting out one in progress (a send made alone, or held in a
  /// batch).
  void CloseDirect() {
    ended_ = true;
    open_.store(false);
    if (gate_.load() == DirectHeld) AssertNotClaimedHere("closes direct sends");
    while (gate_.load() == DirectHeld) std::this_thread::yield();
  }

  /// Any thread: claims the wire for a direct send that the caller makes itself, later, on
  /// Fd(); false when something else is on the wire or direct sends have ended. Every claim is
  /// settled with Settle, and until then the gate waits for it.
  bool ClaimDirect() {
    if (!open_.load()) return false;
    int expected = Free;
    if (!gate_.compare_exchange_strong(expected, DirectHeld)) return false;
    // Checked again inside the gate: a close or abort clears it before it waits for the gate.
    if (!open_.load()) {
      gate_.store(Free);
      return false;
    }
    NoteClaimedHere();
    return true;
  }
  int Fd() const { return fd_; }

  /// Any thread: settles a claim whose send wrote `sent` of `total` bytes. With `keep` set, even
  /// a send that wrote nothing keeps the wire for the strand (Partial with nothing written), as
  /// its caller has already been told the frames are on their way.
  Direct Settle(std::size_t sent, std::size_t total, bool keep, std::size_t& written) {
    NoteSettledHere();
    if (sent == total) {
      gate_.store(Free, std::memory_order_release);
      return Direct::Sent;
    }
    if (sent == 0 && !keep) {
      gate_.store(Free, std::memory_order_release);
      return Direct::NotSent;
    }
    written = sent;
    gate_.store(StrandHeld, std::memory_order_release);
    return Direct::Partial;
  }

  /// Any thread: starts loading what a direct send reads and claims, ahead of the call.
  void PrefetchDirect() const { __builtin_prefetch(&gate_, 1); }

  /// Strand, once the socket is closed: lets go of a wire the strand holds with no write in
  /// flight (the rest of a direct send it will never write, or a direct send the ring lost), so
  /// the writers waiting for it start, fail on the closed socket and run their handlers.
  void ReleaseIdle() {
    if (!busy_ && gate_.load() == StrandHeld) Release();
  }

  /// Strand, after CloseDirect: sends `frame`, a last whole frame, at once, when nothing else is
  /// on the wire and the socket takes all of it without waiting; false when it did not go, or
  /// went only in part (the connection must then be reset, not closed after it).
  bool SendLast(std::string_view frame) {
    // A socket closed already (by the websocket layer, after a close handshake) may have its
    // number given to another connection: nothing goes out on it.
    if (!framing_ || busy_ || !waiters_.empty() || !stream_.socket().is_open()) return false;
    int expected = Free;
    if (!gate_.compare_exchange_strong(expected, StrandHeld)) return false;
    const auto sent = ::send(fd_, frame.data(), frame.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    gate_.store(Free);
    return sent == static_cast<ssize_t>(frame.size());
  }

  /// Strand: sends the rest of a partial direct send; the gate is already the strand's.
  void FinishDirect(std::vector<boost::asio::const_buffer> rest, RawDone done) {
    busy_ = true;
    StartRaw(std::move(rest), std::move(done));
  }

  /// Strand: writes whole frames, after any write in progress or waiting.
  void WriteRaw(std::vector<boost::asio::const_buffer> buffers, RawDone done) {
    if (!waiters_.empty() || !TryAcquire()) {
      waiters_.push_back(std::make_unique<RawWaiter>(this, std::move(buffers), std::move(done)));
      return;
    }
    StartRaw(std::move(buffers), std::move(done));
  }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return stream_.async_read_some(buffers, std::forward<Token>(token));
  }

  /// The websocket layer's own writes: frames it writes whole, one write after the other.
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    // Spelt this->: clang takes the dependent call in a generic lambda for one not using this.
    return boost::asio::async_initiate<Token, void(boost::beast::error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) { this->BeginLayerWrite(b, std::move(handler)); },
        token, buffers);
  }

 private:
  enum : int { Free = 0, StrandHeld = 1, DirectHeld = 2 };

  struct Waiter {
    virtual ~Waiter() = default;
    /// Starts the write; the gate is already held for it.
    virtual void Start() = 0;
  };
  struct RawWaiter final : Waiter {
    RawWaiter(SharedWire* wire, std::vector<boost::asio::const_buffer> buffers, RawDone done)
        : Wire(wire), Buffers(std::move(buffers)), Done(std::move(done)) {}
    void Start() override { Wire->StartRaw(std::move(Buffers), std::move(Done)); }
    SharedWire* Wire;
    std::vector<boost::asio::const_buffer> Buffers;
    RawDone Done;
  };
  template <class Buffers, class Handler>
  struct LayerWaiter final : Waiter {
    LayerWaiter(SharedWire* wire, const Buffers& buffers, Handler handler)
        : Wire(wire), Bufs(buffers), Next(std::move(handler)) {}
    void Start() override { Wire->StartLayerWrite(Bufs, std::move(Next)); }
    SharedWire* Wire;
    Buffers Bufs;
    Handler Next;
  };
  /// Completes a layer write after counting its bytes against the frames; keeps the handler's
  /// executor and allocator.
  template <class Buffers, class Handler>
  struct Counted {
    SharedWire* Wire;
    Buffers Bufs;
    Handler Next;

    using executor_type = boost::asio::associated_executor_t<Handler, SharedWire::executor_type>;
    executor_type get_executor() const noexcept {
      return boost::asio::get_associated_executor(Next, Wire->get_executor());
    }
    using allocator_type = boost::asio::associated_allocator_t<Handler>;
    allocator_type get_allocator() const noexcept {
      return boost::asio::get_associated_allocator(Next);
    }
    void operator()(boost::beast::error_code ec, std::size_t bytes) {
      Wire->LayerWrote(Bufs, ec, bytes);
      std::move(Next)(ec, bytes);
    }
  };

  /// Takes the gate for a strand writer: waits out a direct send, but not a partial direct
  /// send's rest, which is itself waiting for the strand.
  bool TryAcquire() {
    if (busy_) return false;
    for (int spins = 0;; ++spins) {
      int expected = Free;
      if (gate_.compare_exchange_weak(expected, StrandHeld)) {
        busy_ = true;
        return true;
      }
      if (expected == StrandHeld) return false;
      if (spins == 0) AssertNotClaimedHere("writes from the socket's strand");
      if (spins > 64) std::this_thread::yield();
    }
  }

  // Debug builds keep the wires whose direct sends the calling thread has claimed and not yet
  // settled, and stop the process when the thread is about to wait for one of them (a send held
  // with a slice's sends whose batch it has not sent): that wait would never end. Release builds
  // keep and check nothing.
  void NoteClaimedHere() {
#ifndef NDEBUG
    ClaimedHere().push_back(this);
#endif
  }
  void NoteSettledHere() {
#ifndef NDEBUG
    std::erase(ClaimedHere(), this);
#endif
  }
  void AssertNotClaimedHere([[maybe_unused]] const char* waiter) const {
#ifndef NDEBUG
    const auto& claimed = ClaimedHere();
    if (std::find(claimed.begin(), claimed.end(), this) == claimed.end()) return;
    std::fprintf(stderr,
                 "Held sends broken: a thread that %s waits for a websocket's direct send that it "
                 "holds itself, and would wait forever. A thread holding a slice's sends must "
                 "never run a held socket's strand inline.\n",
                 waiter);
    std::abort();
#endif
  }
  static std::vector<const SharedWire*>& ClaimedHere() {
    thread_local std::vector<const SharedWire*> claimed;
    return claimed;
  }

  void Release() {
    busy_ = false;
    gate_.store(Free);
    if (waiters_.empty() || !TryAcquire()) return;
    std::unique_ptr<Waiter> next = std::move(waiters_.front());
    waiters_.pop_front();
    next->Start();
  }

  void StartRaw(std::vector<boost::asio::const_buffer> buffers, RawDone done) {
    auto held = std::make_shared<std::vector<boost::asio::const_buffer>>(std::move(buffers));
    boost::asio::async_write(
        stream_, *held,
        [this, held, done = std::move(done)](boost::beast::error_code ec, std::size_t) {
          Release();
          done(ec);
        });
  }

  template <class Buffers, class Handler>
  void BeginLayerWrite(const Buffers& buffers, Handler handler) {
    if (!framing_ || frameLeft_ > 0) {
      // The handshake's answer, or the rest of a frame this layer already holds the gate for.
      return StartLayerWrite(buffers, std::move(handler));
    }
    if (!waiters_.empty() || !TryAcquire()) {
      waiters_.push_back(
          std::make_unique<LayerWaiter<Buffers, Handler>>(this, buffers, std::move(handler)));
      return;
    }
    StartLayerWrite(buffers, std::move(handler));
  }

  template <class Buffers, class Handler>
  void StartLayerWrite(const Buffers& buffers, Handler handler) {
    if (framing_ && frameLeft_ == 0) frameLeft_ = FrameAt(buffers, 0);
    stream_.async_write_some(buffers, Counted<Buffers, Handler>{this, buffers, std::move(handler)});
  }

  template <class Buffers>
  void LayerWrote(const Buffers& buffers, boost::beast::error_code ec, std::size_t bytes) {
    if (!framing_) return;
    if (ec) {
      // The connection is broken; nothing more of this frame will follow.
      frameLeft_ = 0;
      return Release();
    }
    std::size_t offset = 0;
    while (bytes > 0) {
      if (frameLeft_ == 0) frameLeft_ = FrameAt(buffers, offset);
      const std::size_t take = std::min(bytes, frameLeft_);
      frameLeft_ -= take;
      bytes -= take;
      offset += take;
    }
    if (frameLeft_ == 0) Release();
  }

  /// Size of the frame starting `offset` bytes into the buffers; the rest of the buffers when its
  /// header is cut short. A close frame ends direct sends.
  template <class Buffers>
  std::size_t FrameAt(const Buffers& buffers, std::size_t offset) {
    std::uint8_t head[MessageFrames::MaxHeaderBytes] = {};
    std::size_t got = 0;
    std::size_t rest = 0;
    std::size_t skip = offset;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      const boost::asio::const_buffer piece(*it);
      const auto* data = static_cast<const std::uint8_t*>(piece.data());
      std::size_t size = piece.size();
      if (skip >= size) {
        skip -= size;
        continue;
      }
      data += skip;
      size -= skip;
      skip = 0;
      rest += size;
      const std::size_t copy = std::min(size, sizeof head - got);
      std::copy(data, data + copy, head + got);
      got += copy;
    }
    if (got >= 1 && (head[0] & 0x0F) == 0x08) open_.store(false);
    const std::size_t size = MessageFrames::FrameSize(head, got);
    return size == 0 ? rest : size;
  }

  boost::beast::tcp_stream stream_;
  const executor_type executor_;
  // What a direct send reads and claims, within one cache line.
  alignas(16) const int fd_;
  std::atomic<int> gate_{Free};
  std::atomic<bool> open_{false};
  // Strand state.
  bool framing_ = false;
  bool ended_ = false;  ///< direct sends have ended for good
  bool busy_ = false;
  std::size_t frameLeft_ = 0;
  std::deque<std::unique_ptr<Waiter>> waiters_;
};

/// The websocket layer's closing of the connection: that of the TCP stream underneath.
inline void teardown(boost::beast::role_type role, SharedWire& wire, boost::beast::error_code& ec) {
  using boost::beast::websocket::teardown;
  teardown(role, wire.next_layer().socket(), ec);
}

template <class Handler>
void async_teardown(boost::beast::role_type role, SharedWire& wire, Handler&& handler) {
  using boost::beast::websocket::async_teardown;
  async_teardown(role, wire.next_layer().socket(), std::forward<Handler>(handler));
}

}  // namespace aislewing::host::detail

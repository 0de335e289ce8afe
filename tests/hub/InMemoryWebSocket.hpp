#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "hub/WebSocket.hpp"

namespace aislewing::hub::test {

/// A websocket in memory. The test delivers incoming messages and reads what the hub sent.
/// Completions run inside the call that triggers them, on the test's thread. With HoldSends the
/// socket stands for a slow peer: sends are kept outstanding until the test completes them.
class InMemoryWebSocket final : public WebSocket {
 public:
  struct CloseFrame {
    std::uint16_t Status = 0;
    std::string Description;
    friend bool operator==(const CloseFrame&, const CloseFrame&) = default;
  };

  // --- the peer's side ---
  void Deliver(std::string text) { Complete(Received{ReceiveStatus::Message, std::move(text)}); }
  void DeliverPeerClose() { Complete(Received{ReceiveStatus::PeerClosed, {}}); }
  void HoldSends(bool hold) {
    std::lock_guard lock(mutex_);
    hold_ = hold;
  }
  void FailSends(bool fail) {
    std::lock_guard lock(mutex_);
    fail_ = fail;
  }
  /// Takes messages offered for a direct send while sends are neither held nor failing, as a
  /// socket with room in its kernel buffer would.
  void TakeDirectSends(bool take) {
    std::lock_guard lock(mutex_);
    direct_ = take;
  }
  /// Holds messages it would take at once in the slice's held sends until they are sent, as a
  /// transport that makes a slice's sends together; until then nothing else goes out on this
  /// socket.
  void GatherDirectSends(bool gather) {
    std::lock_guard lock(mutex_);
    gather_ = gather;
  }
  /// Runs `action` on each message AsyncSend sends at once, on the sending thread, as the send
  /// ends: the test can act between two of the hub's sends.
  void WhenSent(std::function<void(const std::string&)> action) {
    std::lock_guard lock(mutex_);
    whenSent_ = std::move(action);
  }
  /// Finishes the held sends in order, as a slow peer that catches up.
  void ReleaseHeld() {
    std::vector<std::pair<std::shared_ptr<const std::string>, Done>> held;
    {
      std::lock_guard lock(mutex_);
      held.swap(held_);
      for (const auto& item : held) sent_.push_back(*item.first);
    }
    for (auto& item : held) item.second(true);
  }
  /// How many messages went out through a direct send.
  std::size_t DirectCount() const {
    std::lock_guard lock(mutex_);
    return directCount_;
  }
  std::vector<std::string> Sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  std::size_t HeldCount() const {
    std::lock_guard lock(mutex_);
    return held_.size();
  }
  std::optional<CloseFrame> Closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }
  bool Aborted() const {
    std::lock_guard lock(mutex_);
    return aborted_;
  }
  /// The hub is waiting for the next message.
  bool Receiving() const {
    std::lock_guard lock(mutex_);
    return static_cast<bool>(receive_);
  }

  // --- WebSocket ---
  bool TrySendNow(const std::shared_ptr<const std::string>& message) override {
    std::lock_guard lock(mutex_);
    return TakeNow(message);
  }
  bool TrySendSoon(const std::shared_ptr<const std::string>& message, HeldSends& held) override {
    {
      std::lock_guard lock(mutex_);
      if (!gather_) return TakeNow(message);
      if (!direct_ || hold_ || fail_ || aborted_ || closed_ || gathered_ > 0) return false;
      ++gathered_;
      ++directCount_;
    }
    ++gatheredAll_;
    held.BatchOf<Gathered>().Items.emplace_back(this, message);
    return true;
  }
  /// Messages held by gathering sockets, not yet sent.
  static std::size_t GatheredCount() { return gatheredAll_; }
  void AsyncSend(std::shared_ptr<const std::string> message, Done done) override {
    bool ok = true;
    std::function<void(const std::string&)> whenSent;
    {
      std::lock_guard lock(mutex_);
      if (gathered_ > 0) {
        waiting_.emplace_back(std::move(message), std::move(done));
        return;
      }
      if (aborted_ || fail_) {
        ok = false;
      } else if (closed_) {
        ok = true;  // nothing is sent on a closed socket
      } else if (hold_) {
        held_.emplace_back(std::move(message), std::move(done));
        return;
      } else {
        sent_.push_back(*message);
        whenSent = whenSent_;
      }
    }
    if (whenSent) whenSent(*message);
    done(ok);
  }
  void AsyncClose(std::uint16_t status, std::string description, Done done) override {
    {
      std::lock_guard lock(mutex_);
      if (!closed_) closed_ = CloseFrame{status, std::move(description)};
    }
    done(true);
  }
  void AsyncReceive(std::size_t maxBytes, ReceiveDone done) override {
    std::unique_lock lock(mutex_);
    maxBytes_ = maxBytes;
    if (aborted_) {
      lock.unlock();
      done(Received{});
      return;
    }
    receive_ = std::move(done);
  }
  void Abort() override {
    ReceiveDone receive;
    std::vector<std::pair<std::shared_ptr<const std::string>, Done>> held;
    {
      std::lock_guard lock(mutex_);
      aborted_ = true;
      receive = std::exchange(receive_, {});
      held.swap(held_);
    }
    for (auto& item : held) item.second(false);
    if (receive) receive(Received{});
  }

 private:
  struct Gathered final : HeldSends::Batch {
    std::vector<std::pair<InMemoryWebSocket*, std::shared_ptr<const std::string>>> Items;
    void Send() override {
      for (auto& [socket, message] : std::exchange(Items, {})) socket->Flush(*message);
    }
  };

  /// With the lock held.
  bool TakeNow(const std::shared_ptr<const std::string>& message) {
    if (!direct_ || hold_ || fail_ || aborted_ || closed_ || gathered_ > 0) return false;
    sent_.push_back(*message);
    ++directCount_;
    return true;
  }
  /// Sends a gathered message; what waited behind it follows.
  void Flush(const std::string& message) {
    std::vector<std::pair<std::shared_ptr<const std::string>, Done>> waiting;
    {
      std::lock_guard lock(mutex_);
      sent_.push_back(message);
      if (--gathered_ == 0) waiting.swap(waiting_);
    }
    --gatheredAll_;
    for (auto& [next, done] : waiting) AsyncSend(std::move(next), std::move(done));
  }

  void Complete(Received received) {
    ReceiveDone receive;
    {
      std::lock_guard lock(mutex_);
      receive = std::exchange(receive_, {});
      if (received.Status == ReceiveStatus::Message && received.Text.size() > maxBytes_) {
        received = Received{ReceiveStatus::TooBig, {}};
      }
    }
    if (receive) receive(std::move(received));
  }

  mutable std::mutex mutex_;
  std::vector<std::string> sent_;
  std::vector<std::pair<std::shared_ptr<const std::string>, Done>> held_;
  std::optional<CloseFrame> closed_;
  ReceiveDone receive_;
  std::size_t maxBytes_ = 0;
  bool hold_ = false;
  bool fail_ = false;
  bool aborted_ = false;
  bool direct_ = false;
  bool gather_ = false;
  std::size_t gathered_ = 0;
  std::vector<std::pair<std::shared_ptr<const std::string>, Done>> waiting_;
  std::function<void(const std::string&)> whenSent_;
  std::size_t directCount_ = 0;
  static inline std::atomic<std::size_t> gatheredAll_{0};
};

}  // namespace aislewing::hub::test

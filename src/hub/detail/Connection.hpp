#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "hub/WebSocket.hpp"

namespace aislewing::hub::detail {

/// One open websocket of the hub with its bounded send queue: messages (and a final close) go out
/// in the order queued, each shared read-only with every other receiver. With nothing in flight
/// a message is offered to the socket to send at once; otherwise it waits, and everything waiting
/// goes out in the next write.
///
/// Threading: Send, Close and Abort may be called from any thread. The common case of a
/// broadcast (nothing in flight or waiting) takes no lock: the direct send claims the atomic
/// direct_ word, which is Open only while the queue is idle. mutex_ guards the queue and its
/// flags and is never held while a completion handler is called; whoever holds it with direct_
/// Shut is the only sender. DeviceId and TakenSignature are guarded by the hub lock, not by this
/// object.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  enum class SendResult : std::uint8_t { Queued, Overflow, Failed };

  Connection(std::string id, std::shared_ptr<WebSocket> socket, std::string remote,
             std::string address, bool admin, std::size_t queueLimit, std::function<void()> onEnd);

  /// 36-character lower-case hyphenated GUID, new for every socket.
  const std::string& Id() const { return id_; }
  /// The remote address text; "local" for a bridge window.
  const std::string& Remote() const { return remote_; }
  /// The client's address as limits are shared out, which its log lines are budgeted by.
  const std::string& Address() const { return address_; }
  bool Admin() const { return admin_; }
  WebSocket& Socket() const { return *socket_; }

  // A broadcast's hints, one receiver apart, so that a send finds its chain of objects in cache:
  // this object's send state first, then (once that has arrived) its socket, then (once that has)
  // what the socket's direct send reads. Each only starts loads; none waits for memory.
  void PrefetchState() const {
    __builtin_prefetch(&socket_);
    __builtin_prefetch(&direct_, 1);
  }
  void PrefetchSocket() const {
    // The socket's first bytes hold what the hint below reads; they may cross a cache line.
    const auto* socket = reinterpret_cast<const char*>(socket_.get());
    __builtin_prefetch(socket);
    __builtin_prefetch(socket + 32);
  }
  void PrefetchSend() const { socket_->PrefetchSend(); }

  /// Queues a message. Overflow when the queue is full, Failed after an earlier failed send or
  /// an abort; either way nothing is queued. After a close, messages are silently not sent.
  /// Given `held`, the socket may hold a direct send back in it (see WebSocket::TrySendSoon).
  SendResult Send(const std::shared_ptr<const std::string>& message, HeldSends* held = nullptr);
  /// Queues a message that outdates the one sent this way before (the seat's list of taken
  /// seats): if that one still waits, it leaves the queue as this one joins its end, so a storm
  /// of changes costs the connection one waiting list at most. `held` as for Send.
  SendResult SendLatest(const std::shared_ptr<const std::string>& message,
                        HeldSends* held = nullptr);
  /// Queues the close of the output side after what is already queued.
  void Close(std::uint16_t status, std::string description);
  /// Called once, from a completion, when a send fails.
  void SetOnFailure(std::function<void()> handler);
  /// Refuses every later send and drops the socket at once.
  void Abort();
  /// True for the first caller only: the end steps of the connection run once.
  bool MarkEnded() { return !ended_.exchange(true); }
  /// The route's end notification, taken once.
  std::function<void()> TakeOnEnd();

  // Guarded by the hub lock.
  std::optional<std::string> DeviceId;
  /// The text form of the last "seats" list queued, shared with the other receivers of the list.
  std::shared_ptr<const std::string> TakenSignature;

 private:
  struct Item {
    std::shared_ptr<const std::string> Message;  ///< null for the close
    /// Sent with SendLatest: a later such message replaces it while it waits.
    bool Replaceable = false;
    std::uint16_t Status = 0;
    std::string Description;
  };
  /// Who may send: any thread at once (Open), a thread in a direct send (Sending), or only the
  /// holder of mutex_ (Shut: a write in flight or waiting, a failure or a close).
  enum DirectState : std::uint8_t { Open, Sending, Shut };

  /// With the lock held: makes the queue the only sender, waiting out a direct send in progress
  /// (one non-blocking system call).
  void ShutDirect();
  /// Sends or queues an item (not a close), `held` as for Send; called with the lock held.
  SendResult Queue(std::unique_lock<std::mutex>& lock, Item item, HeldSends* held);
  /// Starts the front item, or every message before the next close; called with busy_ set and
  /// the lock held, returns with it released.
  void StartNext(std::unique_lock<std::mutex>& lock);
  void Completed(bool ok);

  // What a broadcast reads for every seat, kept together.
  const std::shared_ptr<WebSocket> socket_;
  const bool admin_;
  std::atomic<std::uint8_t> direct_{Open};

  const std::string id_;
  const std::string remote_;
  const std::string address_;
  const std::size_t queueLimit_;
  std::atomic<bool> ended_{false};

  std::mutex mutex_;
  std::deque<Item> queue_;  ///< waiting items, the one in flight excluded
  bool busy_ = false;       ///< a send or close is in flight
  bool failed_ = false;
  bool closeQueued_ = false;
  std::function<void()> onFailure_;
  std::function<void()> onEnd_;
};

}  // namespace aislewing::hub::detail

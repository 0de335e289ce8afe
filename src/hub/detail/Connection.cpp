/*
 * Carries messages to one socket by two routes: a lock-free direct send while nothing is in
 * flight, and a queue under mutex_ for the rest. A message the direct route can't take falls
 * through to Queue, which shuts that route before it looks at the queue. StartNext takes waiting
 * items out and starts a write, and Completed then either starts the next one or reopens the
 * direct route.
 */
#include "hub/detail/Connection.hpp"

#include <thread>
#include <utility>
#include <vector>

namespace aislewing::hub::detail {

Connection::Connection(std::string id, std::shared_ptr<WebSocket> socket, std::string remote,
                       std::string address, bool admin, std::size_t queueLimit,
                       std::function<void()> onEnd)
    : socket_(std::move(socket)),
      admin_(admin),
      id_(std::move(id)),
      remote_(std::move(remote)),
      address_(std::move(address)),
      queueLimit_(queueLimit),
      onEnd_(std::move(onEnd)) {}

Connection::SendResult Connection::Send(const std::shared_ptr<const std::string>& message,
                                        HeldSends* held) {
  // The common case: nothing in flight or waiting, and the socket takes the message at once.
  std::uint8_t expected = Open;
  // Fails when the route is Shut and also while another thread is Sending; both cases go on to the
  // queue.
  if (direct_.compare_exchange_strong(expected, Sending)) {
    const bool sent =
        held != nullptr ? socket_->TrySendSoon(message, *held) : socket_->TrySendNow(message);
    // Whoever claims the word next reads it with a full fence of its own.
    direct_.store(Open, std::memory_order_release);
    if (sent) return SendResult::Queued;
  }
  std::unique_lock lock(mutex_);
  return Queue(lock, Item{message, false, 0, {}}, held);
}

Connection::SendResult Connection::SendLatest(const std::shared_ptr<const std::string>& message,
                                              HeldSends* held) {
  std::unique_lock lock(mutex_);
  // The message in flight has already left queue_, so it can't be withdrawn here.
  std::erase_if(queue_, [](const Item& item) { return item.Replaceable; });
  return Queue(lock, Item{message, true, 0, {}}, held);
}

Connection::SendResult Connection::Queue(std::unique_lock<std::mutex>& lock, Item item,
                                         HeldSends* held) {
  if (failed_) return SendResult::Failed;
  if (closeQueued_) return SendResult::Queued;
  // Comes before the look at busy_, as a direct send still running on another thread must finish
  // before this message may go out.
  ShutDirect();
  if (!busy_ && queue_.empty() &&
      (held != nullptr ? socket_->TrySendSoon(item.Message, *held)
                       : socket_->TrySendNow(item.Message))) {
    direct_.store(Open);
    return SendResult::Queued;
  }
  // The limit counts waiting items only: with a limit of 2, one write in flight and two messages
  // waiting, the next one overflows. direct_ stays Shut afterwards, so later sends reach the
  // failed_ test above.
  if (queue_.size() >= queueLimit_) {
    failed_ = true;
    queue_.clear();
    return SendResult::Overflow;
  }
  queue_.push_back(std::move(item));
  if (!busy_) {
    busy_ = true;
    StartNext(lock);
  }
  return SendResult::Queued;
}

void Connection::Close(std::uint16_t status, std::string description) {
  std::unique_lock lock(mutex_);
  if (failed_ || closeQueued_) return;
  ShutDirect();
  closeQueued_ = true;
  // The close skips the limit test, so it still finds room behind a full queue.
  queue_.push_back(Item{nullptr, false, status, std::move(description)});
  if (!busy_) {
    busy_ = true;
    StartNext(lock);
  }
}

void Connection::SetOnFailure(std::function<void()> handler) {
  std::lock_guard lock(mutex_);
  onFailure_ = std::move(handler);
}

void Connection::Abort() {
  {
    std::lock_guard lock(mutex_);
    ShutDirect();
    failed_ = true;
    queue_.clear();
  }
  // Called outside the lock, since an outstanding operation may complete inside this call and
  // Completed takes mutex_.
  socket_->Abort();
}

void Connection::ShutDirect() {
  for (int spins = 0;;) {
    std::uint8_t expected = Open;
    if (direct_.compare_exchange_weak(expected, Shut) || expected == Shut) return;
    if (++spins > 64) std::this_thread::yield();
  }
}

std::function<void()> Connection::TakeOnEnd() {
  std::lock_guard lock(mutex_);
  return std::exchange(onEnd_, {});
}

void Connection::StartNext(std::unique_lock<std::mutex>& lock) {
  // Captured by the completion handlers, which keeps the connection alive until they have run.
  auto self = shared_from_this();
  if (!queue_.front().Message) {
    Item close = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    // A failed close changes nothing: the connection is ending either way.
    socket_->AsyncClose(close.Status, std::move(close.Description),
                        [self](bool) { self->Completed(true); });
    return;
  }
  // Every message waiting up to the close goes out in one write.
  std::vector<std::shared_ptr<const std::string>> messages;
  // With A, B and a close waiting, A and B leave in one write and the close starts from its
  // completion.
  while (!queue_.empty() && queue_.front().Message) {
    messages.push_back(std::move(queue_.front().Message));
    queue_.pop_front();
  }
  lock.unlock();
  if (messages.size() == 1) {
    socket_->AsyncSend(std::move(messages.front()), [self](bool ok) { self->Completed(ok); });
  } else {
    socket_->AsyncSendAll(std::move(messages), [self](bool ok) { self->Completed(ok); });
  }
}

void Connection::Completed(bool ok) {
  std::unique_lock lock(mutex_);
  // After an abort or an overflow failed_ is already set, so the failure handler isn't called for
  // the write that was in flight.
  if (!ok && !failed_) {
    failed_ = true;
    queue_.clear();
    busy_ = false;
    auto handler = onFailure_;
    lock.unlock();
    if (handler) handler();
    return;
  }
  if (failed_ || queue_.empty()) {
    busy_ = false;
    // Idle again: the next message may go out at once from the sending thread.
    if (!failed_ && !closeQueued_) direct_.store(Open);
    return;
  }
  StartNext(lock);
}

}  // namespace aislewing::hub::detail

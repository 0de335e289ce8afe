#pragma once

#include <memory>

namespace aislewing::hub {

/// Sends that sockets hold back to make together (those of a broadcast's slice, or of a
/// publication of the seats' lists): sends made in one go cost far less than a system call each.
/// Made by the sender, handed down to each socket's TrySendSoon, and it makes what it holds when
/// it ends (or at Send), so it must end while the sender still keeps its sockets alive. Until a
/// send is made, its thread must not wait for that socket (run its strand inline, close it): the
/// wait would be for the send the thread itself holds (the server's sockets stop a debug build
/// there).
///
/// Threading: used by the one thread that makes the sends.
class HeldSends {
 public:
  /// What one kind of socket holds; made by the first of its sockets that holds a send.
  class Batch {
   public:
    virtual ~Batch() = default;
    /// Makes every send held so far; the batch may hold more afterwards.
    virtual void Send() = 0;
  };

  HeldSends() = default;
  HeldSends(const HeldSends&) = delete;
  HeldSends& operator=(const HeldSends&) = delete;
  ~HeldSends() { Send(); }

  /// Makes every send held so far.
  void Send() {
    if (batch_) batch_->Send();
  }

  /// The batch of the sockets of kind `B`, made when there is none; the sends another kind of
  /// socket held are made first.
  template <class B>
  B& BatchOf() {
    if (auto* same = dynamic_cast<B*>(batch_.get())) return *same;
    Send();
    auto made = std::make_unique<B>();
    B& batch = *made;
    batch_ = std::move(made);
    return batch;
  }

 private:
  std::unique_ptr<Batch> batch_;
};

}  // namespace aislewing::hub

#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>

namespace aislewing::test {

/// A loopback port that drops every new connection's first packet, as a host behind a dead link
/// or a firewall does: it listens with no room in its queue, and one connection that is never
/// taken fills that queue. StopDropping makes it a plain listening socket that its owner accepts
/// from.
class DroppingListener {
 public:
  DroppingListener() {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(listener_, 0) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("the dropping listener cannot listen");
    }
    port_ = ntohs(address.sin_port);
    filler_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (filler_ < 0 || connect(filler_, reinterpret_cast<sockaddr*>(&address), length) != 0) {
      throw std::runtime_error("the dropping listener's queue cannot be filled");
    }
  }
  ~DroppingListener() {
    if (filler_ >= 0) close(filler_);
    close(listener_);
  }
  DroppingListener(const DroppingListener&) = delete;
  DroppingListener& operator=(const DroppingListener&) = delete;

  std::uint16_t Port() const { return port_; }
  /// The listening socket, for accepting once it no longer drops.
  int Socket() const { return listener_; }

  /// Lets connections in from now on: the connection filling the queue goes and the queue gets
  /// room for `backlog`.
  void StopDropping(int backlog = 1024) {
    if (filler_ < 0) return;
    close(filler_);
    filler_ = -1;
    listen(listener_, backlog);
  }

 private:
  int listener_ = -1;
  int filler_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace aislewing::test

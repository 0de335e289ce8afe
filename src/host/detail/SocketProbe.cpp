#include "host/detail/SocketProbe.hpp"

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>

namespace aislewing::host::detail {

std::optional<std::size_t> SocketProbe::Received() const {
  int queued = 0;
  if (::ioctl(fd_, SIOCINQ, &queued) != 0) return std::nullopt;
  return static_cast<std::size_t>(std::max(queued, 0));
}

bool SocketProbe::Unsent() const {
  int unsent = 0;
  return ::ioctl(fd_, SIOCOUTQ, &unsent) == 0 && unsent > 0;
}

SocketProbe::Peer SocketProbe::PeerState() const {
  pollfd watched{fd_, POLLRDHUP, 0};
  if (::poll(&watched, 1, 0) != 1) return Peer::There;
  if ((watched.revents & (POLLHUP | POLLERR)) != 0) return Peer::Gone;
  return (watched.revents & POLLRDHUP) != 0 ? Peer::EndedItsSide : Peer::There;
}

std::string SocketProbe::Peek(std::size_t bytes) const {
  std::string peeked(bytes, '\0');
  const auto got = ::recv(fd_, peeked.data(), peeked.size(), MSG_PEEK | MSG_DONTWAIT);
  peeked.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  return peeked;
}

}  // namespace aislewing::host::detail

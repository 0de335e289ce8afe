#include "host/detail/SocketProbe.hpp"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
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

std::optional<std::size_t> SocketProbe::Unacknowledged() const {
  int queued = 0;
  if (::ioctl(fd_, SIOCOUTQ, &queued) != 0) return std::nullopt;
  if (queued <= 0) return 0;
  tcp_info info{};
  socklen_t size = sizeof info;
  if (::getsockopt(fd_, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return std::nullopt;
  return AnswerBytes(static_cast<std::size_t>(queued), info.tcpi_state);
}

std::size_t SocketProbe::AnswerBytes(std::size_t queued, int state) {
  // The system counts the output queue as what was sent or queued past what the peer has
  // acknowledged, the end of stream included once the socket has been shut for sending: the
  // states that wait for the peer to acknowledge that end tell it apart, as it is no byte of the
  // answer (and a peer may hold its acknowledgement of the end back for a while). A connection
  // reset, or closed, keeps that count though nothing will ever be acknowledged again.
  if (state == TCP_CLOSE) return 0;
  const bool endUnacknowledged =
      state == TCP_FIN_WAIT1 || state == TCP_CLOSING || state == TCP_LAST_ACK;
  return endUnacknowledged && queued > 0 ? queued - 1 : queued;
}

std::optional<std::uint32_t> SocketProbe::Resent() const {
  tcp_info info{};
  socklen_t size = sizeof info;
  if (::getsockopt(fd_, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return std::nullopt;
  return info.tcpi_total_retrans;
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

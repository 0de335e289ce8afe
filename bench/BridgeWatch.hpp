#pragma once

// What the system tells of a running bridge process from outside: its processor time, its open
// descriptors and the states of the TCP sockets on its port. Read from /proc, so that a bench can
// watch any build of the bridge without asking it anything.

#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <system_error>

namespace aislewing::bench {

/// The processor time process `pid` has used so far (user and system), in seconds; 0 when gone.
inline double CpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return 0;
  // The command name may hold spaces: the fields counted from 3 begin after its closing ')'.
  const auto close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(line.substr(close + 2));
  std::string field;
  unsigned long long userTicks = 0;
  unsigned long long systemTicks = 0;
  for (int number = 3; number <= 15 && fields >> field; ++number) {
    if (number == 14) userTicks = std::stoull(field);
    if (number == 15) systemTicks = std::stoull(field);
  }
  return static_cast<double>(userTicks + systemTicks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

/// The descriptors process `pid` holds open now; 0 when gone.
inline int OpenDescriptors(pid_t pid) {
  std::error_code error;
  int count = 0;
  for (std::filesystem::directory_iterator entry("/proc/" + std::to_string(pid) + "/fd", error);
       !error && entry != std::filesystem::directory_iterator(); entry.increment(error)) {
    ++count;
  }
  return count;
}

/// The kernel's number for a TCP state, as /proc/net/tcp writes it.
enum class TcpState : int { Established = 0x01, SynReceived = 0x03, CloseWait = 0x08 };

/// Calls `each(state, received)` for every TCP socket of this network namespace (IPv4 and IPv6)
/// whose local port is `port`: its state as the kernel numbers it, and its receive queue (a
/// listener's accept queue, a connection's bytes received and not read).
template <class Each>
void ForEachSocketOnPort(std::uint16_t port, Each each) {
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream lines(table);
    std::string line;
    std::getline(lines, line);  // the column names
    while (std::getline(lines, line)) {
      // "  N: LOCAL:PORT REMOTE:PORT ST TX:RX ...", addresses, port and queues in hexadecimal.
      std::istringstream fields(line);
      std::string slot;
      std::string local;
      std::string remote;
      std::string status;
      std::string queues;
      if (!(fields >> slot >> local >> remote >> status >> queues)) continue;
      const auto colon = local.rfind(':');
      const auto split = queues.find(':');
      if (colon == std::string::npos || split == std::string::npos) continue;
      if (std::stoul(local.substr(colon + 1), nullptr, 16) != port) continue;
      each(std::stoi(status, nullptr, 16), std::stoul(queues.substr(split + 1), nullptr, 16));
    }
  }
}

/// The TCP sockets of this network namespace whose local port is `port` and whose state is one of
/// `states`: the bridge's side of its connections, as `ss` would count them.
inline int TcpSockets(std::uint16_t port, std::initializer_list<TcpState> states) {
  int count = 0;
  ForEachSocketOnPort(port, [&](int number, unsigned long) {
    for (const TcpState state : states) count += number == static_cast<int>(state) ? 1 : 0;
  });
  return count;
}

/// Where the bridge's side of its port's connections stands, from the same tables: what waits on
/// the bridge, and what waits on the system alone.
struct PortSockets {
  int Queued = 0;       ///< waiting in its listeners' accept queues
  int ClientEnded = 0;  ///< closed by the client and not yet by the bridge (CLOSE-WAIT)
  int Unread = 0;       ///< established, with bytes the bridge has not read
  int Quiet = 0;        ///< established, no byte waiting to be read
  int Handshakes = 0;   ///< half-open: a handshake the system keeps (SYN-RECV)
  /// Nothing that reached the bridge waits on it: what is left is the system's, or the clients'.
  bool NothingWaitsOnBridge() const { return Queued == 0 && ClientEnded == 0 && Unread == 0; }
};

/// The sockets of this network namespace whose local port is `port`, sorted as PortSockets says.
inline PortSockets SocketsOnPort(std::uint16_t port) {
  PortSockets sockets;
  ForEachSocketOnPort(port, [&sockets](int state, unsigned long received) {
    switch (state) {
      case 0x0A:  // listening
        sockets.Queued += static_cast<int>(received);
        break;
      case static_cast<int>(TcpState::CloseWait):
        ++sockets.ClientEnded;
        break;
      case static_cast<int>(TcpState::Established):
        ++(received > 0 ? sockets.Unread : sockets.Quiet);
        break;
      case static_cast<int>(TcpState::SynReceived):
        ++sockets.Handshakes;
        break;
      default:
        break;
    }
  });
  return sockets;
}

}  // namespace aislewing::bench

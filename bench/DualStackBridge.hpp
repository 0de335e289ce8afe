#pragma once

// The bridge program as LoopbackBridge.hpp's BridgeProcess starts it, but listening on the IPv6
// wildcard, so that clients may also leave from IPv6 addresses of lo (a LAN host with many
// addresses in one /64). The wildcard takes IPv4 peers too, as ::ffff: addresses, which the bridge
// counts as the IPv4 addresses they are: 127.0.0.1 stays this PC.

#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "LoopbackBridge.hpp"

namespace aislewing::bench {

/// A port free on every address, IPv4 and IPv6: a port free on 127.0.0.1 alone may still be held
/// by a client socket that left from another address of lo, and the wildcard could not take it.
inline std::uint16_t FreeDualStackPort() {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int off = 0;
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_any;
  socklen_t size = sizeof address;
  if (fd < 0 || ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    throw std::runtime_error("no free port");
  }
  ::close(fd);
  return ntohs(address.sin6_port);
}

/// Started as BridgeProcess is (descriptor limit `limit`, on core `cpu` when given, no simulator
/// source, no reachable update server), listening on [::]:`port` (see FreeDualStackPort);
/// stopped with SIGTERM.
class DualStackBridge {
 public:
  DualStackBridge(const std::filesystem::path& program, std::uint16_t port,
                  const std::filesystem::path& dataDir, rlim_t limit, int cpu = -1) {
    const std::vector<std::string> args = {program.string(),
                                           "--Port",
                                           std::to_string(port),
                                           "--urls",
                                           "http://[::]:" + std::to_string(port),
                                           "--DataDir",
                                           dataDir.string(),
                                           "--StartSource",
                                           "none",
                                           "--Updates:Url",
                                           "http://127.0.0.1:9/updates"};
    std::vector<char*> argv;
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    // Forked before the bench starts any thread of the round.
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      const rlimit limits{limit, limit};
      const int quiet = ::open("/dev/null", O_RDWR);
      ::dup2(quiet, STDIN_FILENO);
      ::dup2(quiet, STDOUT_FILENO);
      ::dup2(quiet, STDERR_FILENO);
      if (::setrlimit(RLIMIT_NOFILE, &limits) != 0) ::_exit(126);
      if (cpu >= 0) {
        cpu_set_t cpus;
        CPU_ZERO(&cpus);
        CPU_SET(cpu, &cpus);
        if (::sched_setaffinity(0, sizeof cpus, &cpus) != 0) ::_exit(125);
      }
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
  }
  ~DualStackBridge() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  DualStackBridge(const DualStackBridge&) = delete;
  DualStackBridge& operator=(const DualStackBridge&) = delete;

  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

}  // namespace aislewing::bench

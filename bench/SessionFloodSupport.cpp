#include "SessionFloodSupport.hpp"

#include <cstdarg>

namespace aislewing::bench {

bool Spoke(int fd) {
  pollfd wait{fd, POLLIN, 0};
  return ::poll(&wait, 1, 0) == 1;
}

double IdleResidentMb(const BridgeProcess& bridge, std::uint16_t port) {
  WaitUntilServing(port);
  std::this_thread::sleep_for(2s);
  return bridge.StatusMb("VmRSS:");
}

std::string ReportBody(std::size_t length) {
  std::string body = "{\"fill\":\"";
  body += std::string(length - body.size() - 2, 'r');
  body += "\"}";
  return body;
}

bool StepAll(std::initializer_list<PacedUpload*> uploads) {
  bool on = false;
  for (PacedUpload* upload : uploads) on = upload->Step() || on;
  return on;
}

std::size_t AnswerLength(const std::string& bytes) {
  const auto end = bytes.find("\r\n\r\n");
  if (end == std::string::npos) return 0;
  std::size_t body = 0;
  const auto field = bytes.find("Content-Length:");
  if (field != std::string::npos && field < end) body = std::stoul(bytes.substr(field + 15));
  return bytes.size() >= end + 4 + body ? end + 4 + body : 0;
}

std::string StatusLine(const std::string& answer) {
  const auto end = answer.find("\r\n");
  return end == std::string::npos ? std::string() : answer.substr(0, end);
}

[[gnu::format(printf, 1, 2)]] std::string Printed(const char* format, ...) {
  char text[512];
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(text, sizeof text, format, arguments);
  va_end(arguments);
  return text;
}

void PrintBridge(const Options& options, rlim_t limit) {
  std::printf("bridge: %s, descriptor limit %llu\n", options.Bridge.c_str(),
              static_cast<unsigned long long>(limit));
}

void Goal(const char* goal, bool met, const std::string& measured) {
  std::printf("  %s  %-52s %s\n", met ? "PASS" : "FAIL", goal, measured.c_str());
}

std::string LanAddress(int index) {
  return "127.0." + std::to_string(1 + index / 250) + "." + std::to_string(1 + index % 250);
}

std::vector<std::string> LanAddresses(int count) {
  std::vector<std::string> from;
  for (int i = 0; i < count; ++i) from.push_back(LanAddress(i));
  return from;
}

std::string BodyOpening(const char* target, std::optional<std::size_t> declared, std::size_t sent,
                        const char* type) {
  const std::string framing = declared ? "Content-Length: " + std::to_string(*declared)
                                       : std::string("Transfer-Encoding: chunked");
  // In chunks the body is one chunk, never finished: 1,024 bytes, or 1 MiB for a longer start.
  const char* chunk = declared ? "" : sent <= 1024 ? "400\r\n" : "100000\r\n";
  return std::string("POST ") + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " + type +
         "\r\n" + framing + "\r\n\r\n" + chunk + "{" + std::string(sent - 1, ' ');
}

PacedUpload PlaybackCommand(std::uint16_t port) {
  const std::string command = "{\"paused\": false}";
  return PacedUpload(port, "127.0.0.1", "/api/admin/playback", "application/json", command,
                     command.size(), 0ms, command.size());
}

PacedUpload FastInstall(std::uint16_t port, std::size_t length) {
  return PacedUpload::Install(port, length, 64 * 1024, 0ms, length);
}

void JudgeInstall(const char* goal, const PacedUpload& install, std::size_t length) {
  Goal(goal, install.ReadAndAnswered(),
       install.ReadAndAnswered() ? Printed("read and answered in %.2f s", install.Seconds())
       : install.Answered()
           ? Printed("answered after %zu of %zu bytes", install.Sent(), length)
           : Printed("no answer; %zu of %zu bytes went out (the system buffers some MB unread)",
                     install.Sent(), length));
}

void CheckIpv6Clients(std::uint16_t port, Door door) {
  const int fd = ConnectFrom(port, "fd00::1", door);
  pollfd connected{fd, POLLOUT, 0};
  int error = -1;
  socklen_t size = sizeof error;
  if (fd >= 0 && ::poll(&connected, 1, 2000) == 1) {
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
  }
  if (fd >= 0) ::close(fd);
  if (error != 0) {
    throw std::runtime_error(
        "IPv6 clients cannot reach the bridge: run in a namespace with `ip -6 route add local "
        "fd00::/64 dev lo`");
  }
}

PacedUpload RunUpload(PacedUpload upload, Clock::duration within) {
  const auto giveUp = Clock::now() + within;
  while (upload.Step() && Clock::now() < giveUp) std::this_thread::sleep_for(1ms);
  return upload;
}

}  // namespace aislewing::bench

#include "platform/WakeEvent.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace aislewing::platform {

WakeEvent::WakeEvent() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
}

WakeEvent::~WakeEvent() {
  close(fd_);
}

void WakeEvent::Signal() {
  const std::uint64_t one = 1;
  // A full counter (never in practice) already means "signalled".
  [[maybe_unused]] const auto written = write(fd_, &one, sizeof one);
}

bool WakeEvent::Wait(int timeoutMs) {
  pollfd entry{fd_, POLLIN, 0};
  int ready;
  do {
    ready = poll(&entry, 1, timeoutMs);
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0) return false;
  std::uint64_t count = 0;
  // Reading resets the counter: the event is auto-reset.
  return read(fd_, &count, sizeof count) == static_cast<ssize_t>(sizeof count);
}

}  // namespace aislewing::platform

/*
 * Lifts the process's soft descriptor limit to its hard limit. A failure is logged as a warning
 * and start-up goes on with the old limit.
 */
#include "host/DescriptorLimit.hpp"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace aislewing::host {
namespace {

// RLIM_INFINITY is a marker, not a count, so it is written as a word.
std::string Describe(rlim_t value) {
  return value == RLIM_INFINITY ? std::string("unlimited") : std::to_string(value);
}

}  // namespace

void RaiseDescriptorLimit(const Logger& log) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    log.Warn("The open-descriptor limit couldn't be read: {Error}", std::strerror(errno));
    return;
  }
  const rlim_t before = limit.rlim_cur;
  // Raising the soft limit up to the hard one needs no privilege; when both are equal, only the
  // log line remains.
  if (limit.rlim_cur != limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
      log.Warn("The open-descriptor limit stays at {Soft} (hard limit {Hard}): {Error}",
               Describe(before), Describe(limit.rlim_max), std::strerror(errno));
      return;
    }
  }
  log.Info("Open-descriptor limit: {Soft} (was {Before}, hard limit {Hard})",
           Describe(limit.rlim_cur), Describe(before), Describe(limit.rlim_max));
}

}  // namespace aislewing::host

#pragma once

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace aislewing::registry::test {

/// What the C library says about local time at an instant under the current TZ.
struct GlibcAnswer {
  long OffsetSeconds = 0;
  bool IsDst = false;
  std::string Name;
};

/// Sets TZ for the C library while it lives and restores the previous value afterwards. Tests run
/// one at a time in a process, so changing the environment here is safe.
class ScopedTz {
 public:
  explicit ScopedTz(const std::string& tz) {
    if (const char* old = std::getenv("TZ")) previous_ = old;
    ::setenv("TZ", tz.c_str(), 1);
    ::tzset();
  }
  ~ScopedTz() {
    if (previous_) {
      ::setenv("TZ", previous_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  ScopedTz(const ScopedTz&) = delete;
  ScopedTz& operator=(const ScopedTz&) = delete;

  static GlibcAnswer At(std::int64_t unixSeconds) {
    const std::time_t t = static_cast<std::time_t>(unixSeconds);
    std::tm local{};
    ::localtime_r(&t, &local);
    return {local.tm_gmtoff, local.tm_isdst > 0, local.tm_zone ? local.tm_zone : ""};
  }

 private:
  std::optional<std::string> previous_;
};

}  // namespace aislewing::registry::test

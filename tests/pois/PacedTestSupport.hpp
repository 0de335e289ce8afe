#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "pois/PacedHttp.hpp"
#include "support/CapturedLog.hpp"
#include "support/FakeHttpTransport.hpp"
#include "support/ManualClock.hpp"

namespace aislewing::pois::test {

/// Waits (in real time, at most 10 s as a guard against a hung test) until `condition` holds;
/// for conditions that another thread makes true without a wait of its own to hook into.
inline bool Eventually(const std::function<bool()>& condition) {
  const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > guard) return false;
    std::this_thread::yield();
  }
  return true;
}

/// A fake service behind paced lanes on a manual clock: every request is answered 200 unless the
/// test says otherwise, and the monotonic time at which each request was built is kept.
class PacedFixture : public ::testing::Test {
 protected:
  PacedFixture() {
    transport_->SetFallback([](const HttpRequest&, std::stop_token) {
      return aislewing::test::FakeHttpTransport::Response(200, "ok");
    });
  }

  /// Sends `url` on `lane` from a thread of its own, with the priority flag when asked.
  std::future<PacedResult> Call(PacedHttp& lane, std::string url, std::stop_token stop = {},
                                bool priority = false,
                                std::optional<std::string> accept = std::nullopt) {
    return std::async(std::launch::async, [this, &lane, url, stop, priority, accept] {
      auto send = [&] {
        return lane.Send(
            [this, url] {
              {
                std::lock_guard lock(mutex_);
                sent_.emplace_back(url, clock_.Monotonic() - start_);
              }
              return HttpRequest::Get(url);
            },
            accept, stop);
      };
      if (!priority) return send();
      const auto scope = PacedHttp::PriorityScope();
      return send();
    });
  }

  /// The addresses sent so far with their times since the test began.
  std::vector<std::pair<std::string, Clock::Duration>> Sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }

  /// Waits until the lane's own thread sleeps, then moves time on by `span`.
  void AdvanceWhenAsleep(Clock::Duration span) {
    ASSERT_TRUE(clock_.WaitForSleepers(1));
    clock_.Advance(span);
  }

  /// Runs `work` on a thread of its own, moving the clock on by a second whenever anything waits
  /// on it (lane spacing, retry waits), until the work is done; gives its result.
  template <typename Work>
  auto Advancing(Work work) {
    auto result = std::async(std::launch::async, std::move(work));
    while (result.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      if (clock_.Sleepers() > 0) clock_.Advance(std::chrono::seconds(1));
      std::this_thread::yield();
    }
    return result.get();
  }

  aislewing::test::ManualClock clock_;
  aislewing::test::CapturedLog log_;
  std::shared_ptr<aislewing::test::FakeHttpTransport> transport_ =
      std::make_shared<aislewing::test::FakeHttpTransport>();
  const Clock::Duration start_ = clock_.Monotonic();

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, Clock::Duration>> sent_;
};

}  // namespace aislewing::pois::test

#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/HttpClient.hpp"

namespace aislewing::test {

/// A transport that sends nothing: it records each request and answers from canned results. An
/// answer registered for the request's exact method, URL and body wins, then one registered for
/// its exact URL (both are given every time); otherwise the next queued answer is used once;
/// otherwise the fallback handler; otherwise a Network error naming the URL. A request whose stop
/// token is already stopped is recorded and answered Cancelled, as the real transport does. An
/// answer with a status tells the request's head notice before it is returned.
///
/// While answers are held (HoldAnswers), each request is recorded and then waits, before it is
/// answered, until ReleaseAnswers or its stop token; a test moves its clock meanwhile to make an
/// answer slow.
///
/// Threading: every member may be called from any thread; one mutex guards the answers, the hold
/// and the record. The fallback handler is called without the lock, so it may block (for example
/// until a test lets it go, or until its stop token is stopped).
class FakeHttpTransport final : public IHttpTransport {
 public:
  using Handler = std::function<HttpResult(const HttpRequest&, std::stop_token)>;

  HttpResult Send(const HttpRequest& request, std::stop_token stop) override;

  /// Answers every request for exactly `url` with `result`.
  void AnswerUrl(std::string url, HttpResult result);
  /// Answers every request with exactly this method, URL and body with `result`.
  void AnswerRequest(HttpMethod method, std::string url, std::string body, HttpResult result);

  /// Makes the following requests wait before they are answered.
  void HoldAnswers();
  /// Lets every waiting request be answered and stops holding.
  void ReleaseAnswers();
  /// Waits (in real time, at most `timeout` as a guard against a hung test) until at least
  /// `count` requests wait in the hold; false when the guard ran out.
  bool WaitForHeld(std::size_t count,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  /// Queues `result` for one request that has no URL answer.
  void Enqueue(HttpResult result);
  /// Answers requests that nothing else answers.
  void SetFallback(Handler handler);

  /// Every request asked so far, in order.
  std::vector<HttpRequest> Requests() const;

  /// A canned answer.
  static HttpResult Response(int status, std::string body, HttpHeaders headers = {});
  /// A canned failure.
  static HttpResult Failure(HttpErrorKind kind, std::string message = "canned failure");

 private:
  HttpResult Answer(const HttpRequest& request, std::stop_token stop);

  static std::string RequestKey(HttpMethod method, std::string_view url, std::string_view body);

  mutable std::mutex mutex_;
  mutable std::condition_variable_any changed_;
  bool holding_ = false;
  std::uint64_t holdRound_ = 0;  ///< rises with each release, so waiters of a round all go
  std::size_t held_ = 0;
  std::map<std::string, HttpResult, std::less<>> byRequest_;
  std::map<std::string, HttpResult, std::less<>> byUrl_;
  std::deque<HttpResult> queue_;
  Handler fallback_;
  std::vector<HttpRequest> requests_;
};

}  // namespace aislewing::test

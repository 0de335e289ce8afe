#pragma once

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "common/HttpClient.hpp"

namespace aislewing::test {

/// A transport that sends nothing: it records each request and answers from canned results. An
/// answer registered for the request's exact URL wins and is given every time; otherwise the
/// next queued answer is used once; otherwise the fallback handler; otherwise a Network error
/// naming the URL. A request whose stop token is already stopped is recorded and answered
/// Cancelled, as the real transport does.
///
/// Threading: every member may be called from any thread; one mutex guards the answers and the
/// record. The fallback handler is called without the lock, so it may block (for example until a
/// test lets it go, or until its stop token is stopped).
class FakeHttpTransport final : public IHttpTransport {
 public:
  using Handler = std::function<HttpResult(const HttpRequest&, std::stop_token)>;

  HttpResult Send(const HttpRequest& request, std::stop_token stop) override;

  /// Answers every request for exactly `url` with `result`.
  void AnswerUrl(std::string url, HttpResult result);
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

  mutable std::mutex mutex_;
  std::map<std::string, HttpResult, std::less<>> byUrl_;
  std::deque<HttpResult> queue_;
  Handler fallback_;
  std::vector<HttpRequest> requests_;
};

}  // namespace aislewing::test

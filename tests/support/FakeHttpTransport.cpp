/*
 * Stands in for the network in tests: Send records a request, picks a canned result through
 * Answer, and completes it as a transport would. Answer may first park the caller in the hold,
 * where ReleaseAnswers or the stop token wakes it, and looks for a result only afterwards, so
 * answers registered during the hold still count. One condition variable serves both sides: held
 * requests wait on it for release, and WaitForHeld waits on it for them to arrive.
 */
#include "support/FakeHttpTransport.hpp"

#include <utility>

namespace aislewing::test {

HttpResult FakeHttpTransport::Send(const HttpRequest& request, std::stop_token stop) {
  HttpResult result = Answer(request, std::move(stop));
  if (result.Ok()) {
    // Canned answers come from the address asked, as a real answer without redirects does.
    if (result.Response().Url.empty()) result.Response().Url = request.Url;
    // Answer has let go of the mutex by now, so the notice may call back into this transport.
    request.OnHead(result.Response().Status);
  }
  return result;
}

std::string FakeHttpTransport::RequestKey(HttpMethod method, std::string_view url,
                                          std::string_view body) {
  std::string key(HttpMethodName(method));
  // The zero bytes keep the parts apart: URL "/a" with body "b" would otherwise share a key with
  // URL "/ab" and no body.
  key.append(1, '\0').append(url).append(1, '\0').append(body);
  return key;
}

HttpResult FakeHttpTransport::Answer(const HttpRequest& request, std::stop_token stop) {
  Handler fallback;
  {
    std::unique_lock lock(mutex_);
    requests_.push_back(request);
    if (holding_) {
      // Waiting for the round to change, not for holding_ to fall, frees this request even if
      // HoldAnswers is called again before it wakes.
      const std::uint64_t round = holdRound_;
      ++held_;
      changed_.notify_all();
      changed_.wait(lock, stop, [&] { return holdRound_ != round; });
      --held_;
      changed_.notify_all();
    }
    // Checked after the hold, which a stop also ends, and before the queue, so a cancelled request
    // uses up no queued answer.
    if (stop.stop_requested())
      return Failure(HttpErrorKind::Cancelled, "The request was cancelled");
    if (auto found = byRequest_.find(RequestKey(request.Method, request.Url, request.Body));
        found != byRequest_.end()) {
      return found->second;
    }
    if (auto found = byUrl_.find(request.Url); found != byUrl_.end()) return found->second;
    if (!queue_.empty()) {
      HttpResult next = std::move(queue_.front());
      queue_.pop_front();
      return next;
    }
    // Copied under the lock and called after it, so SetFallback may replace the handler while a
    // call is still running.
    fallback = fallback_;
  }
  if (fallback) return fallback(request, std::move(stop));
  return Failure(HttpErrorKind::Network, "No canned answer for " + request.Url);
}

void FakeHttpTransport::AnswerUrl(std::string url, HttpResult result) {
  std::lock_guard lock(mutex_);
  byUrl_.insert_or_assign(std::move(url), std::move(result));
}

void FakeHttpTransport::AnswerRequest(HttpMethod method, std::string url, std::string body,
                                      HttpResult result) {
  std::lock_guard lock(mutex_);
  byRequest_.insert_or_assign(RequestKey(method, url, body), std::move(result));
}

void FakeHttpTransport::HoldAnswers() {
  std::lock_guard lock(mutex_);
  holding_ = true;
}

void FakeHttpTransport::ReleaseAnswers() {
  {
    std::lock_guard lock(mutex_);
    holding_ = false;
    ++holdRound_;
  }
  changed_.notify_all();
}

bool FakeHttpTransport::WaitForHeld(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return held_ >= count; });
}

void FakeHttpTransport::Enqueue(HttpResult result) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(result));
}

void FakeHttpTransport::SetFallback(Handler handler) {
  std::lock_guard lock(mutex_);
  fallback_ = std::move(handler);
}

std::vector<HttpRequest> FakeHttpTransport::Requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

// Leaves the response's Url unset; Send fills an empty one with the request's.
HttpResult FakeHttpTransport::Response(int status, std::string body, HttpHeaders headers) {
  HttpResponse response;
  response.Status = status;
  response.Headers = std::move(headers);
  response.Body = std::move(body);
  return response;
}

HttpResult FakeHttpTransport::Failure(HttpErrorKind kind, std::string message) {
  return HttpError{kind, std::move(message)};
}

}  // namespace aislewing::test

#include "support/FakeHttpTransport.hpp"

#include <utility>

namespace aislewing::test {

HttpResult FakeHttpTransport::Send(const HttpRequest& request, std::stop_token stop) {
  HttpResult result = Answer(request, std::move(stop));
  // Canned answers come from the address asked, as a real answer without redirects does.
  if (result.Ok() && result.Response().Url.empty()) result.Response().Url = request.Url;
  return result;
}

HttpResult FakeHttpTransport::Answer(const HttpRequest& request, std::stop_token stop) {
  Handler fallback;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
    if (stop.stop_requested())
      return Failure(HttpErrorKind::Cancelled, "The request was cancelled");
    if (auto found = byUrl_.find(request.Url); found != byUrl_.end()) return found->second;
    if (!queue_.empty()) {
      HttpResult next = std::move(queue_.front());
      queue_.pop_front();
      return next;
    }
    fallback = fallback_;
  }
  if (fallback) return fallback(request, std::move(stop));
  return Failure(HttpErrorKind::Network, "No canned answer for " + request.Url);
}

void FakeHttpTransport::AnswerUrl(std::string url, HttpResult result) {
  std::lock_guard lock(mutex_);
  byUrl_.insert_or_assign(std::move(url), std::move(result));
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

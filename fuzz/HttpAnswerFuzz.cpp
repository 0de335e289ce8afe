// Outside services' answers as the libcurl transport reads them: the bytes after the first are
// answers, separated by RS bytes (0x1e), each served on a connection of its own by a server on a
// Unix socket, so every redirect takes the next one. The same answers are asked for whole (Send,
// under a length cap) and streamed (Stream), and the two readings must agree:
// - a whole answer stays within its cap, and its head was noticed once, with its status;
// - a streamed answer's head reached the sink once, with the status the exchange gives;
// - an answer read whole is streamed with the same status and body, and one refused as too
//   large is streamed only with a body or announced length beyond the cap (or after a
//   redirect, whose own body the cap counts too);
// - under a redirect rule, no address is contacted that the rule did not accept.
// The first byte picks the method, the redirect rule and the cap.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/HttpClient.hpp"
#include "common/Text.hpp"
#include "fuzz/FuzzSupport.hpp"

namespace {

using namespace aislewing;

/// A server on a Unix socket that answers each connection with the next answer of the current
/// exchange and then ends its side. The connections stay open until the exchange is over, so
/// the transport's request always finds a reader.
///
/// Threading: one thread of its own accepts and answers; the fuzzing thread begins and ends
/// exchanges. One mutex guards the answers and the connections.
class AnswerServer {
 public:
  AnswerServer() : path_((fuzz::TempFolder() / "answers.sock").string()) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (listener_ < 0 || path_.size() >= sizeof address.sun_path) std::abort();
    path_.copy(address.sun_path, path_.size());
    if (::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 64) != 0) {
      std::abort();
    }
    // Lives as long as the process: libFuzzer ends it with exit().
    std::thread([this] { Serve(); }).detach();
  }

  const std::string& Path() const { return path_; }

  void Begin(std::vector<std::string_view> answers) {
    std::lock_guard lock(mutex_);
    answers_ = std::move(answers);
    served_ = 0;
  }

  /// Closes the exchange's connections; gives how many there were.
  std::size_t End() {
    std::lock_guard lock(mutex_);
    for (const int connection : open_) ::close(connection);
    open_.clear();
    return served_;
  }

 private:
  void Serve() {
    for (;;) {
      const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) continue;
      std::lock_guard lock(mutex_);
      if (served_ < answers_.size()) {
        const std::string_view answer = answers_[served_];
        // Fuzz inputs are far below a socket buffer, so the whole answer is written at once.
        if (!answer.empty() && ::send(connection, answer.data(), answer.size(), MSG_NOSIGNAL) < 0) {
          std::abort();
        }
      }
      ++served_;
      ::shutdown(connection, SHUT_WR);
      open_.push_back(connection);
    }
  }

  std::string path_;
  int listener_ = -1;
  std::mutex mutex_;
  std::vector<std::string_view> answers_;  ///< guarded by mutex_
  std::size_t served_ = 0;                 ///< guarded by mutex_
  std::vector<int> open_;                  ///< guarded by mutex_
};

class RecordingSink final : public IHttpBodySink {
 public:
  bool OnHead(const HttpResponse& head) override {
    Heads.push_back(head);
    return true;
  }
  bool OnChunk(std::string_view bytes) override {
    Body.append(bytes);
    return true;
  }

  std::vector<HttpResponse> Heads;
  std::string Body;
};

struct Outcome {
  HttpResult Result;
  std::size_t Connections = 0;
  std::size_t Accepted = 0;  ///< redirects the rule let through
};

/// Whether a Content-Length of the answer announces more than `cap` (one too long to read
/// counts).
bool AnnouncedOver(const HttpResponse& head, std::size_t cap) {
  for (const auto& [name, text] : head.Headers.Fields()) {
    if (name.size() != 14 || !Text::EqualsOrdinalIgnoreCase(name, "Content-Length")) continue;
    unsigned long long length = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), length);
    if (error == std::errc::result_out_of_range || (error == std::errc() && length > cap)) {
      return true;
    }
  }
  return false;
}

enum class Rule { CurlFollows, AllowList, Check, Both };

HttpRequest MakeRequest(bool post, Rule rule, std::size_t& accepted) {
  HttpRequest request = post ? HttpRequest::PostForm("http://127.0.0.1/w/api.php", {{"a", "1"}})
                             : HttpRequest::Get("http://127.0.0.1/w/api.php");
  // Never reached: a served answer ends at the end of its bytes.
  request.Timeout = std::chrono::seconds(10);
  if (rule == Rule::AllowList || rule == Rule::Both) {
    request.RedirectAllowList =
        std::vector<std::string>{"http://127.0.0.1", "http://*.test", "https://*.test:8443"};
  }
  if (rule == Rule::Check || rule == Rule::Both) {
    request.RedirectCheck = HttpRedirectCheck([&accepted](std::string_view url) {
      const bool accept = UrlHost(url).ends_with(".test") || UrlHost(url) == "127.0.0.1";
      if (accept) ++accepted;
      return accept;
    });
  } else if (rule == Rule::AllowList) {
    request.RedirectCheck = HttpRedirectCheck([&accepted](std::string_view) {
      ++accepted;
      return true;
    });
  }
  return request;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::Text(data, size);
  if (text.empty()) return 0;
  const auto choice = static_cast<unsigned char>(text.front());
  const bool post = (choice & 1) != 0;
  const auto rule = static_cast<Rule>((choice >> 1) & 3);
  const std::size_t cap = std::size_t{choice} / 8 * 64;
  std::vector<std::string_view> answers;
  for (std::string_view rest = text.substr(1);;) {
    const auto separator = rest.find('\x1e');
    answers.push_back(rest.substr(0, separator));
    if (separator == std::string_view::npos) break;
    rest = rest.substr(separator + 1);
  }

  static AnswerServer& server = *new AnswerServer();
  static CurlHttpTransport transport(server.Path());
  auto exchange = [&](auto send) {
    server.Begin(answers);
    std::size_t accepted = 0;
    HttpRequest request = MakeRequest(post, rule, accepted);
    HttpResult result = send(request);
    return Outcome{std::move(result), server.End(), accepted};
  };

  std::vector<int> noticed;
  const Outcome whole = exchange([&](HttpRequest& request) {
    request.MaxResponseBytes = cap;
    request.OnHead = HttpHeadNotice([&noticed](int status) { noticed.push_back(status); });
    return transport.Send(request, {});
  });
  RecordingSink sink;
  const Outcome streamed =
      exchange([&](HttpRequest& request) { return transport.Stream(request, sink, {}); });

  if (noticed.size() > 1 || sink.Heads.size() > 1) std::abort();
  if (whole.Result.Ok()) {
    const auto& response = whole.Result.Response();
    if (response.Body.size() > cap) std::abort();
    if (response.Status >= 200 && noticed != std::vector<int>{response.Status}) std::abort();
    if (!streamed.Result.Ok() || streamed.Result.Response().Status != response.Status ||
        sink.Body != response.Body) {
      std::abort();
    }
  }
  if (streamed.Result.Ok()) {
    const int status = streamed.Result.Response().Status;
    if (status >= 200 && (sink.Heads.size() != 1 || sink.Heads[0].Status != status)) {
      std::abort();
    }
    // The cap holds for the body of every answer read whole, a redirect's too.
    if (!whole.Result.Ok()) {
      if (whole.Result.Error().Kind != HttpErrorKind::TooLarge) std::abort();
      if (streamed.Connections == 1 && sink.Body.size() <= cap &&
          !(!sink.Heads.empty() && AnnouncedOver(sink.Heads[0], cap))) {
        std::abort();
      }
    }
  }
  if (rule != Rule::CurlFollows) {
    for (const Outcome* outcome : {&whole, &streamed}) {
      if (outcome->Connections > outcome->Accepted + 1) std::abort();
    }
  }
  return 0;
}

#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <ostream>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace aislewing {

/// Percent-encodes a query value (or a form field) so that it stays one value: every byte other
/// than the unreserved ASCII letters, digits, "-", ".", "_" and "~" becomes %XX (upper-case hex)
/// of its UTF-8 form. Malformed UTF-8 is replaced by U+FFFD first.
std::string UrlEncodeQueryValue(std::string_view value);

/// Name and value pairs of a query or a form body.
using HttpFormFields = std::vector<std::pair<std::string, std::string>>;

/// "name=value&name=value" with names and values percent-encoded; the body of an
/// application/x-www-form-urlencoded request, or a query string.
std::string FormUrlEncode(const HttpFormFields& fields);

enum class HttpMethod { Get, Post };

/// "GET", "POST".
std::string_view HttpMethodName(HttpMethod method);
std::ostream& operator<<(std::ostream& os, HttpMethod method);

/// Header fields in the order they were added; names are compared ignoring ASCII case. A name
/// may occur more than once.
class HttpHeaders {
 public:
  using Field = std::pair<std::string, std::string>;

  HttpHeaders() = default;
  HttpHeaders(std::initializer_list<Field> fields) : fields_(fields) {}

  void Add(std::string name, std::string value);
  /// Replaces every field of that name with one field.
  void Set(std::string name, std::string value);
  /// The value of the first field of that name.
  std::optional<std::string_view> Find(std::string_view name) const;
  bool Contains(std::string_view name) const { return Find(name).has_value(); }

  const std::vector<Field>& Fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }
  std::size_t size() const { return fields_.size(); }

  friend bool operator==(const HttpHeaders&, const HttpHeaders&) = default;
  friend std::ostream& operator<<(std::ostream& os, const HttpHeaders& headers);

 private:
  std::vector<Field> fields_;
};

/// A call made once, on the sending thread, as soon as the status line and header fields of the
/// final answer have arrived and before its body is read; it gets the status. A redirect that is
/// followed and an interim 1xx answer do not count. Copies share the call, and compare equal only
/// to copies of the same notice.
class HttpHeadNotice {
 public:
  HttpHeadNotice() = default;
  explicit HttpHeadNotice(std::function<void(int status)> call)
      : call_(std::make_shared<const std::function<void(int)>>(std::move(call))) {}

  explicit operator bool() const { return call_ && *call_; }
  void operator()(int status) const {
    if (*this) (*call_)(status);
  }

  friend bool operator==(const HttpHeadNotice&, const HttpHeadNotice&) = default;

 private:
  std::shared_ptr<const std::function<void(int)>> call_;
};

/// A rule each redirect's new address must pass before it is contacted; true lets it be
/// followed. Copies share the rule, and compare equal only to copies of the same rule.
class HttpRedirectCheck {
 public:
  HttpRedirectCheck() = default;
  explicit HttpRedirectCheck(std::function<bool(std::string_view url)> accepts)
      : accepts_(
            std::make_shared<const std::function<bool(std::string_view)>>(std::move(accepts))) {}

  explicit operator bool() const { return accepts_ && *accepts_; }
  bool operator()(std::string_view url) const { return !*this || (*accepts_)(url); }

  friend bool operator==(const HttpRedirectCheck&, const HttpRedirectCheck&) = default;

 private:
  std::shared_ptr<const std::function<bool(std::string_view)>> accepts_;
};

/// True when `url` may be reached by a redirect under `allowList`: its scheme and host equal
/// those of an entry ("https://upload.wikimedia.org"; a host "*.wikipedia.org" stands for every
/// name ending in ".wikipedia.org"), and so does its port, the scheme's default when not given.
/// Scheme and host compare ignoring ASCII case.
bool RedirectAllowed(std::string_view url, const std::vector<std::string>& allowList);

/// The host name of an http or https address, lower-case ("en.wikipedia.org"); empty when the
/// address cannot be read.
std::string UrlHost(std::string_view url);

/// One outgoing request. Only http and https addresses are sent.
struct HttpRequest {
  /// A cap for answers whose caller names none, so that a misbehaving service cannot fill memory.
  static constexpr std::size_t DefaultMaxResponseBytes = 16 * 1024 * 1024;

  HttpMethod Method = HttpMethod::Get;
  std::string Url;
  HttpHeaders Headers;
  /// Sent with POST only.
  std::string Body;
  /// Sent as the Content-Type header when not empty.
  std::string ContentType;
  /// Limit for the whole exchange, from connecting to the last byte of the answer; none means
  /// the client's default (HttpClient) or no limit (a transport used directly).
  std::optional<std::chrono::milliseconds> Timeout;
  /// Limit for finding the host, connecting to it and (https) the TLS handshake, within Timeout;
  /// none means the client's default (HttpClient) or libcurl's own (a transport used directly). A
  /// host that drops packets shows after this time rather than after the whole exchange's.
  std::optional<std::chrono::milliseconds> ConnectTimeout;
  /// Larger answers fail with HttpErrorKind::TooLarge.
  std::size_t MaxResponseBytes = DefaultMaxResponseBytes;
  /// Told when the final answer's head has arrived, so that a caller can go on (release a lane)
  /// while the body is still read.
  HttpHeadNotice OnHead;
  /// None: redirects follow the transport's own rule. Otherwise a redirect is followed only to an
  /// address that RedirectAllowed accepts; any other redirect fails as a Network error
  /// ("redirect refused"), without contacting the new address.
  std::optional<std::vector<std::string>> RedirectAllowList;
  /// Unset: no rule of the caller's own. Otherwise, as with RedirectAllowList (and together with
  /// it when both are set), each redirect is followed only to an address the check accepts.
  HttpRedirectCheck RedirectCheck;
  /// None: no limit. Otherwise the exchange fails with HttpErrorKind::Stalled as soon as no byte
  /// of the answer has arrived for this long (from the start, then from the last byte).
  std::optional<std::chrono::milliseconds> StallLimit;

  static HttpRequest Get(std::string url);
  /// POST of an application/x-www-form-urlencoded body.
  static HttpRequest PostForm(std::string url, const HttpFormFields& fields);
  /// POST of a JSON text.
  static HttpRequest PostJson(std::string url, std::string json);

  friend bool operator==(const HttpRequest&, const HttpRequest&) = default;
  friend std::ostream& operator<<(std::ostream& os, const HttpRequest& request);
};

/// A whole answer, whatever its status.
struct HttpResponse {
  int Status = 0;
  HttpHeaders Headers;
  std::string Body;
  /// The address that answered, after redirects.
  std::string Url;

  bool IsSuccess() const { return Status >= 200 && Status <= 299; }

  friend bool operator==(const HttpResponse&, const HttpResponse&) = default;
  friend std::ostream& operator<<(std::ostream& os, const HttpResponse& response);
};

enum class HttpErrorKind {
  /// The request's time-out struck after connecting, before the whole answer was read, or the
  /// connect time-out struck in the TLS handshake after connecting (the message names the limit
  /// that struck). One that strikes before a connection was made is a Network failure: the host
  /// was not reached.
  Timeout,
  /// The caller's stop token was stopped.
  Cancelled,
  /// The answer was announced or grew beyond the request's MaxResponseBytes.
  TooLarge,
  /// No answer: name lookup, connection (refused, or none within the connect time-out or the
  /// request's time-out), TLS, a broken or garbled answer, a refused redirect.
  Network,
  /// The request itself cannot be sent as given: not an http or https address, or a header with
  /// line breaks. Nothing was sent.
  InvalidRequest,
  /// No byte of the answer arrived within the request's StallLimit.
  Stalled,
};

std::ostream& operator<<(std::ostream& os, HttpErrorKind kind);

/// Why a request has no answer.
struct HttpError {
  HttpErrorKind Kind = HttpErrorKind::Network;
  std::string Message;
  /// Of a Network or Timeout failure: whether the host was reached at all. False when its name did
  /// not resolve or no connection could be made (refused, no route, none in time: a host that
  /// drops packets); true when it failed after connecting (TLS, a broken or garbled answer, a
  /// refused redirect, no whole answer in time).
  bool Connected = false;

  friend bool operator==(const HttpError&, const HttpError&) = default;
  friend std::ostream& operator<<(std::ostream& os, const HttpError& error);
};

/// An answer or the reason there is none. Failures to reach a service are expected outcomes, so
/// they travel as values rather than exceptions.
class HttpResult {
 public:
  HttpResult(HttpResponse response) : value_(std::move(response)) {}
  HttpResult(HttpError error) : value_(std::move(error)) {}

  bool Ok() const { return std::holds_alternative<HttpResponse>(value_); }
  /// The answer; throws std::bad_variant_access when there is none.
  const HttpResponse& Response() const { return std::get<HttpResponse>(value_); }
  HttpResponse& Response() { return std::get<HttpResponse>(value_); }
  /// The failure; throws std::bad_variant_access when there is an answer.
  const HttpError& Error() const { return std::get<HttpError>(value_); }

  friend bool operator==(const HttpResult&, const HttpResult&) = default;
  friend std::ostream& operator<<(std::ostream& os, const HttpResult& result);

 private:
  std::variant<HttpResponse, HttpError> value_;
};

/// Takes a streamed answer piece by piece, so that a large body is never held whole.
///
/// Threading: called on the sending thread only, one call at a time.
class IHttpBodySink {
 public:
  virtual ~IHttpBodySink() = default;
  /// The final answer's status, header fields and address (no body), once, before any body
  /// byte; a followed redirect and an interim 1xx answer do not count. False ends the exchange
  /// (HttpErrorKind::Cancelled); the sink keeps its own reason.
  virtual bool OnHead(const HttpResponse& head) = 0;
  /// The next bytes of the final answer's body. False ends the exchange as OnHead does.
  virtual bool OnChunk(std::string_view bytes) = 0;
};

/// Sends requests to outside services. The bridge uses CurlHttpTransport; tests use a fake or a
/// loopback server.
///
/// Threading: Send may be called from several threads at once; each call blocks its thread until
/// the whole answer has arrived, the time-out strikes or `stop` is stopped.
class IHttpTransport {
 public:
  virtual ~IHttpTransport() = default;
  /// Never throws for failures of the exchange; they come back as HttpError.
  virtual HttpResult Send(const HttpRequest& request, std::stop_token stop) = 0;
  /// Sends the request and hands the answer to `sink` as it arrives; gives the answer's head
  /// (without body) or the failure. MaxResponseBytes does not apply: the sink decides how much
  /// it takes. This default answers through Send and hands the body over in 64 KiB pieces, for
  /// transports that hold answers anyway (fakes).
  virtual HttpResult Stream(const HttpRequest& request, IHttpBodySink& sink, std::stop_token stop);
};

/// The libcurl transport: a fresh handle per request; TLS peers and host names verified; redirects
/// followed up to MaxRedirects times, to http or https only, and never from https down to http;
/// a stop request wakes the transfer at once.
///
/// Threading: Send may be called from any number of threads at once.
class CurlHttpTransport final : public IHttpTransport {
 public:
  static constexpr long MaxRedirects = 10;

  /// Initialises libcurl once per process; throws std::runtime_error when that fails.
  CurlHttpTransport();
  /// Reaches every address through the Unix socket at `unixSocketPath` instead of the network: no
  /// name is looked up and no proxy asked, so one local server stands in for every outside
  /// service (the fuzz target of answers).
  explicit CurlHttpTransport(std::string unixSocketPath);

  /// The HTTP library's product token, such as "libcurl/7.88.1".
  static std::string ProductToken();

  HttpResult Send(const HttpRequest& request, std::stop_token stop) override;
  /// Streams the body to the sink as libcurl receives it, with the same rules as Send.
  HttpResult Stream(const HttpRequest& request, IHttpBodySink& sink, std::stop_token stop) override;

 private:
  HttpResult Exchange(const HttpRequest& request, const std::stop_token& stop, IHttpBodySink* sink);

  std::string unixSocketPath_;
};

/// Defaults that a client adds to each request that does not set its own.
struct HttpClientOptions {
  std::chrono::milliseconds Timeout = std::chrono::seconds(20);
  /// Sent as User-Agent unless empty.
  std::string UserAgent;
  /// For finding and connecting to the host (HttpRequest::ConnectTimeout): short, so that a host
  /// that silently drops packets is known unreachable within seconds, apart from the longer time
  /// a slow answer is given.
  std::chrono::milliseconds ConnectTimeout = std::chrono::seconds(10);

  friend bool operator==(const HttpClientOptions&, const HttpClientOptions&) = default;
  friend std::ostream& operator<<(std::ostream& os, const HttpClientOptions& options);
};

/// A transport with defaults: the request and connect time-outs and User-Agent of its options,
/// unless the request sets its own.
///
/// Threading: Send may be called from any thread; the client holds no mutable state.
class HttpClient {
 public:
  static constexpr std::chrono::milliseconds SharedTimeout = std::chrono::seconds(20);

  /// "Aislewing/" followed by the bridge's version text.
  static std::string UserAgentFor(std::string_view bridgeVersion);

  /// The bridge's shared client: SharedTimeout and the User-Agent of `bridgeVersion`.
  HttpClient(std::shared_ptr<IHttpTransport> transport, std::string_view bridgeVersion);
  HttpClient(std::shared_ptr<IHttpTransport> transport, HttpClientOptions options);

  HttpResult Send(HttpRequest request, std::stop_token stop) const;
  HttpResult Get(std::string url, std::stop_token stop) const;
  /// Streams the answer to `sink` (IHttpTransport::Stream) with the client's User-Agent and
  /// connect time-out. The client's time-out is not added: a download's length is open-ended, so it
  /// is guarded by the request's StallLimit (and its own Timeout when it sets one).
  HttpResult Stream(HttpRequest request, IHttpBodySink& sink, std::stop_token stop) const;

  const HttpClientOptions& Options() const { return options_; }

 private:
  std::shared_ptr<IHttpTransport> transport_;
  HttpClientOptions options_;
};

}  // namespace aislewing

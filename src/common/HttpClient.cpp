#include "common/HttpClient.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "common/Text.hpp"

namespace aislewing {

namespace {

bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

char AsciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool EqualsAsciiIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return AsciiLower(x) == AsciiLower(y);
         });
}

bool StartsWithAsciiIgnoreCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         EqualsAsciiIgnoreCase(text.substr(0, prefix.size()), prefix);
}

// RFC 9110 token characters: what a header name may consist of.
bool IsTokenChar(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool IsHeaderName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return IsTokenChar(static_cast<unsigned char>(c));
  });
}

// A value with a line break would smuggle further header lines into the request.
bool IsHeaderValue(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::string_view TrimSpaces(std::string_view text) {
  const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  return text;
}

HttpError Failure(HttpErrorKind kind, std::string message) {
  return HttpError{kind, std::move(message)};
}

std::optional<HttpError> CheckRequest(const HttpRequest& request) {
  if (!StartsWithAsciiIgnoreCase(request.Url, "http://") &&
      !StartsWithAsciiIgnoreCase(request.Url, "https://")) {
    return Failure(HttpErrorKind::InvalidRequest, "Only http and https addresses can be requested");
  }
  const bool urlHasBlanks = std::any_of(request.Url.begin(), request.Url.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7f;
  });
  if (urlHasBlanks) {
    return Failure(HttpErrorKind::InvalidRequest,
                   "The address contains white space or control characters");
  }
  for (const auto& [name, value] : request.Headers.Fields()) {
    if (!IsHeaderName(name) || !IsHeaderValue(value)) {
      return Failure(HttpErrorKind::InvalidRequest, "A request header is malformed");
    }
  }
  if (!IsHeaderValue(request.ContentType)) {
    return Failure(HttpErrorKind::InvalidRequest, "The content type is malformed");
  }
  return std::nullopt;
}

bool IsRedirectStatus(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// What one transfer collects while libcurl runs it.
struct Transfer {
  using SteadyClock = std::chrono::steady_clock;

  std::size_t MaxBytes = 0;
  HttpResponse Response;
  int HeadStatus = 0;      // status of the answer whose header lines are arriving
  bool HeadBegun = false;  // a status line has arrived
  bool HeadEnded = false;  // that answer's header block has ended
  long HeadRedirects = 0;  // redirects libcurl had followed when that answer began
  // The head's last field, kept back until the next line shows whether a folded line goes on
  // with it.
  std::optional<HttpHeaders::Field> LastField;
  // libcurl follows redirects itself; it does so for any 3xx answer with a Location line it reads.
  bool CurlFollows = false;
  bool CurlLocation = false;  // that answer has such a Location line
  bool TooLarge = false;
  const HttpHeadNotice* Notice = nullptr;
  bool Noticed = false;
  CURL* Easy = nullptr;
  // A streamed exchange hands the final answer to the sink instead of keeping its body.
  IHttpBodySink* Sink = nullptr;
  bool HeadDelivered = false;
  bool SinkRefused = false;
  // When the last byte of any answer arrived; the stall limit counts from it.
  SteadyClock::time_point LastData = SteadyClock::now();
  // The connection the request waits on: the latest one opened, or the one a hop after a redirect
  // reuses. libcurl's connection times and addresses add up or carry over across the hops of a
  // redirect it follows, so they cannot tell where the present hop stalled; its callbacks can.
  // Ready: the connection was made (or reused) and its TLS handshake, if any, done, as libcurl
  // tells just before it sends a request on it. ConnectsBefore: the connections made when the
  // latest one was opened, so one more means it was made.
  bool Ready = false;
  long ConnectsBefore = 0;

  static std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user) {
    auto& self = *static_cast<Transfer*>(user);
    const std::size_t bytes = size * count;
    self.LastData = SteadyClock::now();
    if (self.Sink != nullptr) {
      // The body of a redirect or interim answer is not the sink's.
      if (!self.HeadDelivered) return bytes;
      try {
        if (self.Sink->OnChunk(std::string_view(data, bytes))) return bytes;
      } catch (...) {
        // No exception may cross libcurl's C callback; a throwing sink refuses.
      }
      self.SinkRefused = true;
      return 0;
    }
    if (bytes > self.MaxBytes - self.Response.Body.size()) {
      self.TooLarge = true;
      return 0;  // anything short of `bytes` makes libcurl give up
    }
    self.Response.Body.append(data, bytes);
    return bytes;
  }

  long ConnectionsMade() const {
    long made = 0;
    curl_easy_getinfo(Easy, CURLINFO_NUM_CONNECTS, &made);
    return made;
  }

  // A socket for a new connection, before it connects; a reused connection opens none.
  static int OnSocket(void* user, curl_socket_t, curlsocktype) {
    auto& self = *static_cast<Transfer*>(user);
    self.Ready = false;
    self.ConnectsBefore = self.ConnectionsMade();
    return CURL_SOCKOPT_OK;
  }

  // The connection is ready and a request is about to go on it.
  static int OnRequestReady(void* user, char*, char*, int, int) {
    static_cast<Transfer*>(user)->Ready = true;
    return CURL_PREREQFUNC_OK;
  }

  // Whether the request got as far as a connection to the host.
  bool MadeConnection() const { return Ready || ConnectionsMade() > ConnectsBefore; }

  // Whether that connection is ready for the request: a plain http one is once made; an https
  // one once its TLS handshake is done.
  bool ConnectionReady() const {
    char* scheme = nullptr;
    if (curl_easy_getinfo(Easy, CURLINFO_SCHEME, &scheme) != CURLE_OK || scheme == nullptr ||
        !EqualsAsciiIgnoreCase(scheme, "https")) {
      return true;
    }
    return Ready;
  }

  long RedirectsFollowed() const {
    long redirects = 0;
    curl_easy_getinfo(Easy, CURLINFO_REDIRECT_COUNT, &redirects);
    return redirects;
  }

  // Whether the line is the status line of a new answer. libcurl reads one only as the first line,
  // after an interim answer's head (a 101 it did not ask for is followed by a body instead) and
  // as the first line after it followed a redirect; anywhere else a line beginning "HTTP/" is a
  // field or a trailer that looks like one.
  bool BeginsHead(std::string_view line) const {
    if (!StartsWithAsciiIgnoreCase(line, "HTTP/")) return false;
    if (!HeadBegun) return true;
    if (HeadEnded && HeadStatus >= 100 && HeadStatus < 200 && HeadStatus != 101) return true;
    return RedirectsFollowed() > HeadRedirects;
  }

  void KeepLastField() {
    if (!LastField) return;
    Response.Headers.Add(std::move(LastField->first), std::move(LastField->second));
    LastField.reset();
  }

  static std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* user) {
    auto& self = *static_cast<Transfer*>(user);
    const std::size_t bytes = size * count;
    self.LastData = SteadyClock::now();
    std::string_view line(data, bytes);
    if (self.BeginsHead(line)) {
      // A new answer begins (after a redirect or an interim 1xx): forget the previous one's fields.
      // libcurl has read this status line by now, and reads more of them than a strict reading
      // would ("http/1.1", two spaces): its status is the one to go by, so the notice and the
      // sink get every answer libcurl hands on.
      self.Response.Headers = HttpHeaders();
      self.LastField.reset();
      long status = 0;
      curl_easy_getinfo(self.Easy, CURLINFO_RESPONSE_CODE, &status);
      self.HeadStatus = static_cast<int>(status);
      self.HeadBegun = true;
      self.HeadEnded = false;
      self.HeadRedirects = self.RedirectsFollowed();
      self.CurlLocation = false;
      return bytes;
    }
    // Fields after the head are a chunked body's trailers: not the head's, and no length of the
    // answer.
    if (self.HeadEnded) return bytes;
    if (line.empty() || line.front() == '\r' || line.front() == '\n') {
      // The blank line ending the header block: the final answer's head is complete unless it is
      // interim or a redirect that is going to be followed (or refused).
      self.KeepLastField();
      self.HeadEnded = true;
      const bool redirected =
          self.CurlFollows
              ? self.HeadStatus >= 300 && self.HeadStatus < 400 && self.CurlLocation
              : IsRedirectStatus(self.HeadStatus) && self.Response.Headers.Contains("Location");
      const bool final = self.HeadStatus >= 200 && !redirected;
      if (final && !self.Noticed && self.Notice != nullptr && *self.Notice) {
        self.Noticed = true;
        try {
          (*self.Notice)(self.HeadStatus);
        } catch (...) {
          // The notice runs inside libcurl's C callback, which no exception may cross.
        }
      }
      if (final && self.Sink != nullptr && !self.HeadDelivered) {
        self.HeadDelivered = true;
        HttpResponse head;
        head.Status = self.HeadStatus;
        head.Headers = self.Response.Headers;
        char* effectiveUrl = nullptr;
        curl_easy_getinfo(self.Easy, CURLINFO_EFFECTIVE_URL, &effectiveUrl);
        if (effectiveUrl != nullptr) head.Url = effectiveUrl;
        bool taken = false;
        try {
          taken = self.Sink->OnHead(head);
        } catch (...) {
          taken = false;
        }
        if (!taken) {
          self.SinkRefused = true;
          return 0;
        }
      }
      return bytes;
    }
    if (line.front() == ' ' || line.front() == '\t') {
      // A folded line goes on with the field before it, as one space and its text; libcurl reads
      // none of its own fields (length, location) from it, so nor does the check below.
      if (self.LastField) {
        const std::string_view more = TrimSpaces(line);
        std::string& value = self.LastField->second;
        if (!value.empty() && !more.empty()) value.push_back(' ');
        value.append(more);
      }
      return bytes;
    }
    const auto colon = line.find(':');
    // libcurl refuses a field line without a colon before it gets here.
    if (colon == std::string_view::npos) return bytes;
    self.KeepLastField();
    std::string_view name = TrimSpaces(line.substr(0, colon));
    std::string_view value = TrimSpaces(line.substr(colon + 1));
    // libcurl's own reading of a field: the line begins with the name and its colon, and an empty
    // location is none.
    if (StartsWithAsciiIgnoreCase(line, "Location:") && !value.empty()) self.CurlLocation = true;
    const bool finalAnswer =
        self.HeadStatus >= 200 && (self.HeadStatus < 300 || self.HeadStatus >= 400);
    if (finalAnswer && StartsWithAsciiIgnoreCase(line, "Content-Length:")) {
      unsigned long long announced = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), announced);
      if (ec == std::errc::result_out_of_range ||
          (ec == std::errc() && announced > self.MaxBytes)) {
        self.TooLarge = true;
        return 0;
      }
    }
    self.LastField.emplace(std::string(name), std::string(value));
    return bytes;
  }
};

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// A multi handle driving one easy handle; the handle is detached before either is freed.
class MultiTransfer {
 public:
  explicit MultiTransfer(CURL* easy) : easy_(easy), multi_(curl_multi_init()) {
    if (multi_ != nullptr && curl_multi_add_handle(multi_, easy_) != CURLM_OK) {
      curl_multi_cleanup(multi_);
      multi_ = nullptr;
    }
  }
  ~MultiTransfer() {
    if (multi_ == nullptr) return;
    curl_multi_remove_handle(multi_, easy_);
    curl_multi_cleanup(multi_);
  }
  MultiTransfer(const MultiTransfer&) = delete;
  MultiTransfer& operator=(const MultiTransfer&) = delete;

  CURLM* Handle() const { return multi_; }

 private:
  CURL* easy_;
  CURLM* multi_;
};

// One exchange with one address.
struct Hop {
  std::optional<HttpError> Error;
  HttpResponse Response;
  /// The absolute address of the answer's Location, when it has one.
  std::string RedirectUrl;
};

Hop PerformHop(const HttpRequest& request, const std::string& url, HttpMethod method,
               bool curlFollows, std::optional<std::chrono::milliseconds> timeout,
               const std::stop_token& stop, IHttpBodySink* sink,
               const std::string& unixSocketPath) {
  Hop hop;
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) {
    hop.Error = Failure(HttpErrorKind::Network, "libcurl could not create a request");
    return hop;
  }
  CURL* handle = easy.get();

  std::unique_ptr<curl_slist, SlistDeleter> headerList;
  auto addHeader = [&headerList](const std::string& line) {
    curl_slist* grown = curl_slist_append(headerList.get(), line.c_str());
    if (grown != nullptr) {
      headerList.release();
      headerList.reset(grown);
    }
  };
  for (const auto& [name, value] : request.Headers.Fields()) {
    // "Name:" alone would remove the header; "Name;" is libcurl's way to send it empty.
    addHeader(value.empty() ? name + ";" : name + ": " + value);
  }
  const bool post = method == HttpMethod::Post;
  if (post && !request.ContentType.empty()) addHeader("Content-Type: " + request.ContentType);
  // No "Expect: 100-continue" round trip before larger bodies.
  addHeader("Expect:");

  Transfer transfer;
  transfer.MaxBytes = request.MaxResponseBytes;
  transfer.Notice = &request.OnHead;
  transfer.Easy = handle;
  transfer.CurlFollows = curlFollows;
  if (sink != nullptr) {
    transfer.Sink = sink;
    transfer.MaxBytes = std::numeric_limits<std::size_t>::max();
  }
  char errorText[CURL_ERROR_SIZE] = {};
  const bool https = StartsWithAsciiIgnoreCase(url, "https://");

  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, curlFollows ? 1L : 0L);
  curl_easy_setopt(handle, CURLOPT_MAXREDIRS, CurlHttpTransport::MaxRedirects);
  // Once on TLS, a redirect may not fall back to plain text.
  curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, https ? "https" : "http,https");
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headerList.get());
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &Transfer::OnBody);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(handle, CURLOPT_SOCKOPTFUNCTION, &Transfer::OnSocket);
  curl_easy_setopt(handle, CURLOPT_SOCKOPTDATA, &transfer);
  curl_easy_setopt(handle, CURLOPT_PREREQFUNCTION, &Transfer::OnRequestReady);
  curl_easy_setopt(handle, CURLOPT_PREREQDATA, &transfer);
  if (!unixSocketPath.empty()) {
    curl_easy_setopt(handle, CURLOPT_UNIX_SOCKET_PATH, unixSocketPath.c_str());
    curl_easy_setopt(handle, CURLOPT_PROXY, "");
  }
  if (timeout) {
    // libcurl reads 0 as "no limit"; a zero or negative time-out means "none left".
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, std::max<long>(1, timeout->count()));
  }
  if (request.ConnectTimeout) {
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS,
                     std::max<long>(1, request.ConnectTimeout->count()));
  }
  if (post) {
    curl_easy_setopt(handle, CURLOPT_POST, 1L);
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.Body.size()));
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.Body.data());
  } else {
    curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
  }

  // The multi interface lets a stop request wake the transfer's wait at once instead of at the
  // next progress tick.
  MultiTransfer multi(handle);
  if (multi.Handle() == nullptr) {
    hop.Error = Failure(HttpErrorKind::Network, "libcurl could not start the transfer");
    return hop;
  }
  std::optional<CURLcode> outcome;
  bool cancelled = false;
  bool stalled = false;
  transfer.LastData = Transfer::SteadyClock::now();
  {
    std::stop_callback wake(stop, [&multi] { curl_multi_wakeup(multi.Handle()); });
    while (!outcome) {
      int running = 0;
      CURLMcode code = curl_multi_perform(multi.Handle(), &running);
      if (code != CURLM_OK) {
        hop.Error = Failure(HttpErrorKind::Network, curl_multi_strerror(code));
        return hop;
      }
      int left = 0;
      while (CURLMsg* message = curl_multi_info_read(multi.Handle(), &left)) {
        if (message->msg == CURLMSG_DONE) outcome = message->data.result;
      }
      if (outcome) break;
      if (stop.stop_requested()) {
        cancelled = true;
        break;
      }
      // The wait ends at the stall deadline to the millisecond, so a silent peer is caught on
      // time rather than at libcurl's next tick.
      int waitMs = 1000;
      if (request.StallLimit) {
        const auto silent = std::chrono::duration_cast<std::chrono::milliseconds>(
            Transfer::SteadyClock::now() - transfer.LastData);
        if (silent >= *request.StallLimit) {
          stalled = true;
          break;
        }
        waitMs = static_cast<int>(std::min<std::chrono::milliseconds::rep>(
            waitMs, (*request.StallLimit - silent).count()));
      }
      code = curl_multi_poll(multi.Handle(), nullptr, 0, waitMs, nullptr);
      if (code != CURLM_OK) {
        hop.Error = Failure(HttpErrorKind::Network, curl_multi_strerror(code));
        return hop;
      }
    }
  }

  if (cancelled) {
    hop.Error = Failure(HttpErrorKind::Cancelled, "The request was cancelled");
  } else if (stalled) {
    hop.Error = Failure(HttpErrorKind::Stalled,
                        fmt::format("No data arrived for {} ms", request.StallLimit->count()));
  } else if (transfer.SinkRefused) {
    hop.Error = Failure(HttpErrorKind::Cancelled, "The receiver stopped the transfer");
  } else if (transfer.TooLarge) {
    hop.Error = Failure(HttpErrorKind::TooLarge, fmt::format("The answer is larger than {} bytes",
                                                             request.MaxResponseBytes));
  } else if (*outcome == CURLE_OPERATION_TIMEDOUT && transfer.MadeConnection()) {
    // libcurl's connect time-out also covers the TLS handshake: one that stalls after the
    // connection was made strikes at that limit, when it is the shorter one.
    const bool connectLimit = !transfer.ConnectionReady() && request.ConnectTimeout &&
                              (!timeout || *request.ConnectTimeout <= *timeout);
    hop.Error = Failure(
        HttpErrorKind::Timeout,
        connectLimit ? fmt::format("No TLS handshake within {} ms", request.ConnectTimeout->count())
                     : fmt::format("No answer within {} ms",
                                   request.Timeout ? request.Timeout->count() : 0));
    hop.Error->Connected = true;
  } else if (*outcome == CURLE_OPERATION_TIMEDOUT) {
    // Nothing took the connection in time: a host that drops packets, or a name that did not
    // resolve in time. The host was not reached, as with a refusal, whatever time-out struck.
    std::optional<std::chrono::milliseconds> limit = request.ConnectTimeout;
    if (timeout && (!limit || *timeout < *limit)) limit = timeout;
    hop.Error = Failure(HttpErrorKind::Network,
                        fmt::format("No connection within {} ms", limit ? limit->count() : 0));
  } else if (*outcome != CURLE_OK) {
    hop.Error =
        Failure(HttpErrorKind::Network,
                errorText[0] != '\0' ? std::string(errorText) : curl_easy_strerror(*outcome));
    hop.Error->Connected = *outcome != CURLE_COULDNT_RESOLVE_PROXY &&
                           *outcome != CURLE_COULDNT_RESOLVE_HOST &&
                           *outcome != CURLE_COULDNT_CONNECT;
  } else if (!transfer.HeadEnded || transfer.HeadStatus < 200) {
    // libcurl takes an answer cut off inside its head, or one whose last status is not a final
    // one ("HTTP/2 0", an interim 1xx), for a whole answer, though neither the notice nor a sink
    // ever saw a final head.
    hop.Error = Failure(HttpErrorKind::Network, "The answer has no complete final head");
    hop.Error->Connected = true;
  }
  if (hop.Error) return hop;

  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  transfer.Response.Status = static_cast<int>(status);
  char* effectiveUrl = nullptr;
  curl_easy_getinfo(handle, CURLINFO_EFFECTIVE_URL, &effectiveUrl);
  transfer.Response.Url = effectiveUrl != nullptr ? effectiveUrl : url;
  char* redirectUrl = nullptr;
  curl_easy_getinfo(handle, CURLINFO_REDIRECT_URL, &redirectUrl);
  if (redirectUrl != nullptr) hop.RedirectUrl = redirectUrl;
  hop.Response = std::move(transfer.Response);
  return hop;
}

struct UrlHandleDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

std::string LowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

// Scheme, host and port (the scheme's default when not given) of an address, lower-case.
struct UrlParts {
  std::optional<std::string> Scheme;
  std::optional<std::string> Host;
  std::optional<std::string> Port;

  static UrlParts Read(std::string_view url) {
    UrlParts parts;
    std::unique_ptr<CURLU, UrlHandleDeleter> parsed(curl_url());
    const std::string text(url);
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) {
      return parts;
    }
    auto part = [&](CURLUPart which, unsigned int flags) -> std::optional<std::string> {
      char* value = nullptr;
      if (curl_url_get(parsed.get(), which, &value, flags) != CURLUE_OK || value == nullptr) {
        return std::nullopt;
      }
      std::string out = LowerAscii(value);
      curl_free(value);
      return out;
    };
    parts.Scheme = part(CURLUPART_SCHEME, 0);
    parts.Host = part(CURLUPART_HOST, 0);
    parts.Port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
    return parts;
  }
};

std::string DefaultPort(std::string_view scheme) {
  return scheme == "https" ? "443" : scheme == "http" ? "80" : "";
}

bool HostMatches(std::string_view host, std::string_view pattern) {
  if (pattern.starts_with("*.")) {
    const std::string_view suffix = pattern.substr(1);
    return host.size() > suffix.size() && host.ends_with(suffix);
  }
  return host == pattern;
}

void InitCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (code != CURLE_OK) {
      throw std::runtime_error(
          fmt::format("libcurl failed to start: {}", curl_easy_strerror(code)));
    }
  });
}

}  // namespace

std::string UrlEncodeQueryValue(std::string_view value) {
  static constexpr char Hex[] = "0123456789ABCDEF";
  const std::string clean = Text::SanitizeUtf8(value);
  std::string out;
  out.reserve(clean.size());
  for (char c : clean) {
    auto byte = static_cast<unsigned char>(c);
    if (IsUnreserved(byte)) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(Hex[byte >> 4]);
      out.push_back(Hex[byte & 0x0f]);
    }
  }
  return out;
}

std::string FormUrlEncode(const HttpFormFields& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    if (!out.empty()) out.push_back('&');
    out += UrlEncodeQueryValue(name);
    out.push_back('=');
    out += UrlEncodeQueryValue(value);
  }
  return out;
}

std::string_view HttpMethodName(HttpMethod method) {
  switch (method) {
    case HttpMethod::Get:
      return "GET";
    case HttpMethod::Post:
      return "POST";
  }
  return "GET";
}

std::ostream& operator<<(std::ostream& os, HttpMethod method) {
  return os << HttpMethodName(method);
}

void HttpHeaders::Add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

void HttpHeaders::Set(std::string name, std::string value) {
  std::erase_if(fields_,
                [&](const Field& field) { return EqualsAsciiIgnoreCase(field.first, name); });
  Add(std::move(name), std::move(value));
}

std::optional<std::string_view> HttpHeaders::Find(std::string_view name) const {
  for (const auto& [fieldName, value] : fields_) {
    if (EqualsAsciiIgnoreCase(fieldName, name)) return std::string_view(value);
  }
  return std::nullopt;
}

std::ostream& operator<<(std::ostream& os, const HttpHeaders& headers) {
  os << '[';
  const char* separator = "";
  for (const auto& [name, value] : headers.fields_) {
    os << separator << name << ": " << value;
    separator = ", ";
  }
  return os << ']';
}

HttpRequest HttpRequest::Get(std::string url) {
  HttpRequest request;
  request.Url = std::move(url);
  return request;
}

HttpRequest HttpRequest::PostForm(std::string url, const HttpFormFields& fields) {
  HttpRequest request;
  request.Method = HttpMethod::Post;
  request.Url = std::move(url);
  request.Body = FormUrlEncode(fields);
  request.ContentType = "application/x-www-form-urlencoded";
  return request;
}

HttpRequest HttpRequest::PostJson(std::string url, std::string json) {
  HttpRequest request;
  request.Method = HttpMethod::Post;
  request.Url = std::move(url);
  request.Body = std::move(json);
  request.ContentType = "application/json; charset=utf-8";
  return request;
}

std::ostream& operator<<(std::ostream& os, const HttpRequest& request) {
  os << "HttpRequest { Method = " << request.Method << ", Url = " << request.Url
     << ", Headers = " << request.Headers << ", Body = " << request.Body
     << ", ContentType = " << request.ContentType << ", Timeout = ";
  if (request.Timeout) {
    os << request.Timeout->count() << " ms";
  } else {
    os << "null";
  }
  os << ", ConnectTimeout = ";
  if (request.ConnectTimeout) {
    os << request.ConnectTimeout->count() << " ms";
  } else {
    os << "null";
  }
  return os << ", MaxResponseBytes = " << request.MaxResponseBytes << " }";
}

std::ostream& operator<<(std::ostream& os, const HttpResponse& response) {
  return os << "HttpResponse { Status = " << response.Status << ", Headers = " << response.Headers
            << ", Body = " << response.Body << ", Url = " << response.Url << " }";
}

std::ostream& operator<<(std::ostream& os, HttpErrorKind kind) {
  switch (kind) {
    case HttpErrorKind::Timeout:
      return os << "Timeout";
    case HttpErrorKind::Cancelled:
      return os << "Cancelled";
    case HttpErrorKind::TooLarge:
      return os << "TooLarge";
    case HttpErrorKind::Network:
      return os << "Network";
    case HttpErrorKind::InvalidRequest:
      return os << "InvalidRequest";
    case HttpErrorKind::Stalled:
      return os << "Stalled";
  }
  return os << "Network";
}

std::ostream& operator<<(std::ostream& os, const HttpError& error) {
  return os << "HttpError { Kind = " << error.Kind << ", Message = " << error.Message
            << ", Connected = " << (error.Connected ? "true" : "false") << " }";
}

std::ostream& operator<<(std::ostream& os, const HttpResult& result) {
  if (result.Ok()) return os << result.Response();
  return os << result.Error();
}

std::string UrlHost(std::string_view url) {
  return UrlParts::Read(url).Host.value_or("");
}

bool RedirectAllowed(std::string_view url, const std::vector<std::string>& allowList) {
  const UrlParts parts = UrlParts::Read(url);
  const auto& [scheme, host, port] = parts;
  if (!scheme || !host || !port) return false;
  for (const std::string& entry : allowList) {
    const auto separator = entry.find("://");
    if (separator == std::string::npos) continue;
    const std::string entryScheme = LowerAscii(std::string_view(entry).substr(0, separator));
    std::string_view authority = std::string_view(entry).substr(separator + 3);
    authority = authority.substr(0, authority.find('/'));
    std::string entryPort = DefaultPort(entryScheme);
    const auto colon = authority.rfind(':');
    if (colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos) {
      entryPort = std::string(authority.substr(colon + 1));
      authority = authority.substr(0, colon);
    }
    if (entryScheme == *scheme && entryPort == *port && HostMatches(*host, LowerAscii(authority))) {
      return true;
    }
  }
  return false;
}

CurlHttpTransport::CurlHttpTransport() {
  InitCurlOnce();
}

CurlHttpTransport::CurlHttpTransport(std::string unixSocketPath)
    : unixSocketPath_(std::move(unixSocketPath)) {
  InitCurlOnce();
}

std::string CurlHttpTransport::ProductToken() {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  return std::string("libcurl/") +
         (info != nullptr && info->version != nullptr ? info->version : "0");
}

HttpResult CurlHttpTransport::Send(const HttpRequest& request, std::stop_token stop) {
  return Exchange(request, stop, nullptr);
}

HttpResult CurlHttpTransport::Stream(const HttpRequest& request, IHttpBodySink& sink,
                                     std::stop_token stop) {
  return Exchange(request, stop, &sink);
}

HttpResult CurlHttpTransport::Exchange(const HttpRequest& request, const std::stop_token& stop,
                                       IHttpBodySink* sink) {
  if (auto invalid = CheckRequest(request)) return *invalid;
  if (stop.stop_requested()) return Failure(HttpErrorKind::Cancelled, "The request was cancelled");
  if (!request.RedirectAllowList && !request.RedirectCheck) {
    Hop hop = PerformHop(request, request.Url, request.Method, true, request.Timeout, stop, sink,
                         unixSocketPath_);
    if (hop.Error) return std::move(*hop.Error);
    return std::move(hop.Response);
  }

  // Redirects are followed here, one hop at a time, so that each new address is checked against
  // the allow-list and the caller's rule before it is contacted.
  using SteadyClock = std::chrono::steady_clock;
  const std::optional<SteadyClock::time_point> deadline =
      request.Timeout ? std::optional(SteadyClock::now() + *request.Timeout) : std::nullopt;
  std::string url = request.Url;
  HttpMethod method = request.Method;
  for (long hops = 0;; ++hops) {
    std::optional<std::chrono::milliseconds> left;
    if (deadline) {
      left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - SteadyClock::now());
    }
    Hop hop = PerformHop(request, url, method, false, left, stop, sink, unixSocketPath_);
    if (hop.Error) return std::move(*hop.Error);
    if (!IsRedirectStatus(hop.Response.Status) || !hop.Response.Headers.Contains("Location")) {
      return std::move(hop.Response);
    }
    // A refused redirect is still an answer of the host.
    if (hops == MaxRedirects) {
      return HttpError{HttpErrorKind::Network, "redirect refused: too many redirects", true};
    }
    if (hop.RedirectUrl.empty() ||
        (request.RedirectAllowList &&
         !RedirectAllowed(hop.RedirectUrl, *request.RedirectAllowList)) ||
        !request.RedirectCheck(hop.RedirectUrl)) {
      return HttpError{HttpErrorKind::Network,
                       "redirect refused: " + Text::SanitizeUtf8(hop.RedirectUrl), true};
    }
    // As browsers do: 303 always, and 301 and 302 after a POST, go on with a GET.
    if (hop.Response.Status == 303 ||
        (method == HttpMethod::Post &&
         (hop.Response.Status == 301 || hop.Response.Status == 302))) {
      method = HttpMethod::Get;
    }
    url = std::move(hop.RedirectUrl);
  }
}

std::ostream& operator<<(std::ostream& os, const HttpClientOptions& options) {
  return os << "HttpClientOptions { Timeout = " << options.Timeout.count()
            << " ms, UserAgent = " << options.UserAgent
            << ", ConnectTimeout = " << options.ConnectTimeout.count() << " ms }";
}

std::string HttpClient::UserAgentFor(std::string_view bridgeVersion) {
  return "Aislewing/" + std::string(bridgeVersion);
}

HttpClient::HttpClient(std::shared_ptr<IHttpTransport> transport, std::string_view bridgeVersion)
    : HttpClient(std::move(transport),
                 HttpClientOptions{SharedTimeout, UserAgentFor(bridgeVersion)}) {}

HttpClient::HttpClient(std::shared_ptr<IHttpTransport> transport, HttpClientOptions options)
    : transport_(std::move(transport)), options_(std::move(options)) {
  if (!transport_) throw std::invalid_argument("HttpClient needs a transport");
}

HttpResult HttpClient::Send(HttpRequest request, std::stop_token stop) const {
  if (!request.Timeout) request.Timeout = options_.Timeout;
  if (!request.ConnectTimeout) request.ConnectTimeout = options_.ConnectTimeout;
  if (!options_.UserAgent.empty() && !request.Headers.Contains("User-Agent")) {
    request.Headers.Add("User-Agent", options_.UserAgent);
  }
  return transport_->Send(request, std::move(stop));
}

HttpResult HttpClient::Get(std::string url, std::stop_token stop) const {
  return Send(HttpRequest::Get(std::move(url)), std::move(stop));
}

HttpResult HttpClient::Stream(HttpRequest request, IHttpBodySink& sink,
                              std::stop_token stop) const {
  if (!request.ConnectTimeout) request.ConnectTimeout = options_.ConnectTimeout;
  if (!options_.UserAgent.empty() && !request.Headers.Contains("User-Agent")) {
    request.Headers.Add("User-Agent", options_.UserAgent);
  }
  return transport_->Stream(request, sink, std::move(stop));
}

HttpResult IHttpTransport::Stream(const HttpRequest& request, IHttpBodySink& sink,
                                  std::stop_token stop) {
  HttpRequest whole = request;
  whole.MaxResponseBytes = std::numeric_limits<std::size_t>::max();
  HttpResult result = Send(whole, std::move(stop));
  if (!result.Ok()) return result;
  HttpResponse head = std::move(result.Response());
  const std::string body = std::move(head.Body);
  head.Body.clear();
  constexpr std::size_t Piece = 64 * 1024;
  const auto refused = [] {
    return HttpResult(HttpError{HttpErrorKind::Cancelled, "The receiver stopped the transfer"});
  };
  if (!sink.OnHead(head)) return refused();
  for (std::size_t at = 0; at < body.size(); at += Piece) {
    if (!sink.OnChunk(std::string_view(body).substr(at, Piece))) return refused();
  }
  return head;
}

}  // namespace aislewing

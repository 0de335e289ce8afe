// Raw requests as a client on the local network sends them: the bytes are read by the server's
// own HTTP parser, the head is admitted by the pipeline as the server does, the body is read
// within the limit admitted, and the request is answered; once from a loopback address and
// twice from a local-network one (plain, and as an IPv6 wildcard listener sees it). The steps
// between the parser and the pipeline follow HttpSession::OnHeader, whose building of the
// request it shares.
// - A head whose body the parser would not read as chunked, though it names a transfer coding,
//   is refused (400 or 501), and so is one with more than one Host field (400); nothing else is
//   refused but by the guard (403), exactly when the answer to the whole request is its refusal.
// - Only a loopback request to the install route may send more than the default body, and a
//   request from elsewhere sends it nothing at all.
// - A head whose answer the pipeline says needs no body gets the very answer without it.
// - An absolute-form target ("http://host/path") is served as its path with its authority for
//   every Host field, as the URL grammar reads them; any other scheme, or user information, leaves
//   the request without a host, so that no admin route admits it.
#include <algorithm>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/url/parse.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/RequestPath.hpp"
#include "api/RouteTable.hpp"
#include "common/Text.hpp"
#include "fuzz/FuzzSupport.hpp"
#include "fuzz/RouteShapes.hpp"
#include "host/HttpServer.hpp"
#include "host/RequestPipeline.hpp"
#include "host/detail/RequestHead.hpp"

namespace {

using namespace aislewing;
namespace http = boost::beast::http;

const host::RequestPipeline& Pipeline() {
  static const host::RequestPipeline pipeline(fuzz::RouteShapes(), host::AdminNetworkGuard("pc"),
                                              std::nullopt, std::nullopt);
  return pipeline;
}

using Parser = host::detail::RequestParser;

/// Reads a head as the server does: none when it is incomplete or malformed, which the server
/// waits for or answers without the pipeline. Gives the bytes the head took.
std::optional<std::size_t> ReadHead(std::string_view text, Parser& parser) {
  parser.header_limit(static_cast<std::uint32_t>(host::HttpServerOptions{}.MaxHeaderBytes));
  parser.body_limit(boost::none);
  parser.eager(false);
  boost::beast::error_code error;
  const std::size_t used = parser.put(boost::asio::buffer(text.data(), text.size()), error);
  if (error || !parser.is_header_done()) return std::nullopt;
  return used;
}

/// Reads the body the way the server does after admitting the head: a declared length over the
/// limit, or any body where the limit is none, is refused unread, and a body growing past it is
/// refused; none while the body is incomplete or malformed.
std::optional<api::Request> WithBody(api::Request request, std::string_view text,
                                     std::size_t limit) {
  Parser parser;
  const auto used = ReadHead(text, parser);
  if (parser.is_done()) return request;
  const auto declared = parser.content_length();
  if (declared ? *declared > limit : limit == 0) {
    request.BodyRefusedStatus = 413;
    return request;
  }
  parser.body_limit(limit);
  parser.eager(true);
  boost::beast::error_code error;
  for (auto rest = text.substr(*used); !parser.is_done() && !error && !rest.empty();) {
    const std::size_t taken = parser.put(boost::asio::buffer(rest.data(), rest.size()), error);
    if (taken == 0) break;
    rest.remove_prefix(taken);
  }
  if (error == http::error::body_limit) {
    request.BodyRefusedStatus = 413;
    return request;
  }
  if (!parser.is_done()) return std::nullopt;
  request.Body = std::move(parser.get().body().Text);
  return request;
}

/// Checks the request built from an absolute-form target against the URL grammar: the Host fields
/// (one added when there was none) all name its authority when it is plain http without user
/// information, and none when it is not; the path and query are its own.
void CheckAbsoluteForm(std::string_view target, const api::Request& request,
                       std::size_t hostFields) {
  std::vector<std::string_view> hosts;
  for (const auto& [name, value] : request.Headers.Fields()) {
    if (Text::EqualsOrdinalIgnoreCase(name, "Host")) hosts.push_back(value);
  }
  if (hosts.size() != std::max<std::size_t>(hostFields, 1)) std::abort();
  if (std::adjacent_find(hosts.begin(), hosts.end(), std::not_equal_to<>()) != hosts.end()) {
    std::abort();
  }
  if (!request.Target.starts_with('/')) std::abort();
  const std::string_view scheme = target.substr(0, target.find(':'));
  const auto uri = boost::urls::parse_absolute_uri(target);
  if (!Text::EqualsOrdinalIgnoreCase(scheme, "http") || (uri && uri->has_userinfo())) {
    if (!hosts.front().empty()) std::abort();
    return;
  }
  if (!uri || !uri->has_authority()) return;  // the grammar is stricter than the server
  // After an authority only an empty path or one from the root can follow; the grammar's reader
  // lets a port's digits end early and calls the rest a path.
  const std::string_view path = uri->encoded_path();
  if (!path.empty() && !path.starts_with('/')) return;
  if (hosts.front() != uri->encoded_authority()) std::abort();
  if (request.Path != api::RequestPath::Normalize(path.empty() ? "/" : path)) std::abort();
  if (request.Query != (uri->has_query() ? uri->encoded_query() : "")) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::Text(data, size);
  Parser parser;
  if (!ReadHead(text, parser)) return 0;

  // The request as the server builds it from the head; the server refuses the heads it can't
  // serve itself (a target that is no path, codings in HTTP/1.0).
  auto built = host::detail::RequestOfHead(parser);
  if (!built) return 0;
  api::Request request = std::move(*built);
  const auto& head = parser.get();
  const bool codings = head.count(http::field::transfer_encoding) != 0;
  const bool isUpgrade = boost::beast::websocket::is_upgrade(head);
  const std::string_view target = head.target();
  const bool absolute = !target.starts_with('/');
  if (absolute) CheckAbsoluteForm(target, request, head.count(http::field::host));
  // A request whose Host fields are empty (absolute form with no usable authority) has no host
  // that the guard takes.
  const auto host = request.Header("Host");
  const bool noHost = absolute && host && host->empty();

  const auto match =
      fuzz::RouteShapes().Match(request.Method, request.Path, request.Header("Content-Type"));
  const bool install = match.Route != nullptr && match.Route->Pattern == fuzz::InstallPath;
  const bool twoHosts = head.count(http::field::host) > 1;
  for (const auto& remote :
       {*api::IpAddress::Parse("127.0.0.1"), *api::IpAddress::Parse("192.168.1.20"),
        *api::IpAddress::Parse("::ffff:192.168.1.20")}) {
    request.Remote = remote;
    const bool loopback = api::IsLoopbackAddress(remote);
    const auto admission = Pipeline().Admit(request);
    std::optional<api::Request> whole;
    if (admission.Refusal) {
      const int status = admission.Refusal->Status;
      if (status == 400 || status == 501) {
        if (!(twoHosts && status == 400) && !codings) std::abort();
        return 0;  // the same for every address
      }
      if (status != 403 || !match.Admin || twoHosts) std::abort();
      // The server answers without the body; the pipeline must decide the same on the head.
      whole = request;
    } else {
      // A head naming codings passes only when the parser reads its body as chunked, so the
      // body ends where every reader of it sees it end.
      if (twoHosts || (codings && !parser.chunked())) std::abort();
      const std::size_t limit = admission.MaxBodyBytes;
      if (limit > api::RouteTable::DefaultMaxBodyBytes && !(install && loopback)) std::abort();
      if ((limit == 0) != (install && !loopback)) std::abort();
      if (noHost && match.Admin) std::abort();
      whole = WithBody(request, text, limit);
      if (!whole) continue;
      if (admission.AnswerWithoutBody && !parser.is_done() && !whole->BodyRefusedStatus) {
        // Answered at once to a client that waits to be asked for its body.
        auto early = request;
        const auto answer = Pipeline().Handle(early, isUpgrade);
        auto later = *whole;
        const auto after = Pipeline().Handle(later, isUpgrade);
        if (!answer.Answer || !after.Answer || answer.Answer->Status != after.Answer->Status ||
            answer.Answer->Headers != after.Answer->Headers ||
            answer.Answer->Body != after.Answer->Body) {
          std::abort();
        }
      }
    }

    // The whole request, answered: the guard refuses it exactly when it refused the head.
    const auto outcome = Pipeline().Handle(*whole, isUpgrade);
    const bool guardRefused =
        outcome.Answer && outcome.Answer->Status == 403 && outcome.Answer->Body.empty();
    if (guardRefused != (admission.Refusal && admission.Refusal->Status == 403)) std::abort();
  }
  return 0;
}

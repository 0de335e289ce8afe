#include "host/detail/RequestHead.hpp"

#include <algorithm>
#include <string>
#include <string_view>

#include "api/RequestPath.hpp"
#include "common/Text.hpp"

namespace aislewing::host::detail {

namespace http = boost::beast::http;

namespace {

/// An absolute-form target taken apart: the origin form it stands for ("/path?query") and the
/// host the request then has (empty when it has none the bridge can use).
struct AbsoluteTarget {
  std::string Target;
  std::string_view Host;
};

bool IsSchemeStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool IsSchemeCharacter(char c) {
  return IsSchemeStart(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

/// "scheme://authority[/path][?query]"; none for any other target. The authority ends at the
/// first "/" or "?", as a path is read in origin form ("#" is no delimiter there either): a "#"
/// stays in the authority, which no rule about the host then takes, rather than cutting it short
/// to a name one does. An empty path is "/".
std::optional<AbsoluteTarget> SplitAbsoluteForm(std::string_view target) {
  const auto colon = target.find(':');
  if (colon == 0 || colon == std::string_view::npos) return std::nullopt;
  const std::string_view scheme = target.substr(0, colon);
  if (!IsSchemeStart(scheme.front()) ||
      !std::all_of(scheme.begin(), scheme.end(), IsSchemeCharacter)) {
    return std::nullopt;
  }
  std::string_view rest = target.substr(colon + 1);
  if (!rest.starts_with("//")) return std::nullopt;
  rest.remove_prefix(2);
  const auto end = rest.find_first_of("/?");
  const std::string_view authority = rest.substr(0, end);
  const std::string_view origin =
      end == std::string_view::npos ? std::string_view() : rest.substr(end);
  AbsoluteTarget split;
  // An absolute target without a path ("http://host" or "http://host?q") asks for the root.
  if (!origin.starts_with('/')) split.Target = "/";
  split.Target += origin;
  // Only plain http names this server; user information in an http URI is an error (RFC 9110
  // §4.2.4) and would put a name before the host that a reader could take for it.
  if (Text::EqualsOrdinalIgnoreCase(scheme, "http") &&
      authority.find('@') == std::string_view::npos) {
    split.Host = authority;
  }
  return split;
}

}  // namespace

std::optional<api::Request> RequestOfHead(const RequestParser& parser) {
  const auto& head = parser.get();
  if (head.version() < 11 && head.count(http::field::transfer_encoding) != 0) return std::nullopt;
  api::Request request;
  request.Method = std::string(head.method_string());
  const std::string_view sent = head.target();
  const auto absolute = sent.starts_with('/') ? std::nullopt : SplitAbsoluteForm(sent);
  request.Target = absolute ? absolute->Target : std::string(sent);
  bool hasHost = false;
  for (const auto& field : head) {
    const std::string_view name = field.name_string();
    if (absolute && Text::EqualsOrdinalIgnoreCase(name, "Host")) {
      hasHost = true;
      request.Headers.Add(std::string(name), std::string(absolute->Host));
      continue;
    }
    request.Headers.Add(std::string(name), std::string(field.value()));
  }
  if (absolute && !hasHost) request.Headers.Add("Host", std::string(absolute->Host));
  const std::string_view target(request.Target);
  const auto question = target.find('?');
  if (question != std::string_view::npos) request.Query = std::string(target.substr(question + 1));
  auto path = api::RequestPath::Normalize(target.substr(0, question));
  if (!path) return std::nullopt;
  request.Path = std::move(*path);
  const auto declared = parser.content_length();
  request.HasBody = parser.chunked() || (declared && *declared > 0);
  return request;
}

std::vector<std::string_view> ListElements(const HttpHeaders& headers, std::string_view name) {
  std::vector<std::string_view> elements;
  for (const auto& [fieldName, value] : headers.Fields()) {
    if (!Text::EqualsOrdinalIgnoreCase(fieldName, name)) continue;
    std::string_view rest = value;
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      std::string_view element = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      // Only spaces and tabs surround a list element.
      while (!element.empty() && (element.front() == ' ' || element.front() == '\t')) {
        element.remove_prefix(1);
      }
      while (!element.empty() && (element.back() == ' ' || element.back() == '\t')) {
        element.remove_suffix(1);
      }
      if (!element.empty()) elements.push_back(element);
    }
  }
  return elements;
}

bool ExpectsContinue(const api::Request& head) {
  const auto expectations = ListElements(head.Headers, "Expect");
  return std::any_of(expectations.begin(), expectations.end(), [](std::string_view element) {
    return Text::EqualsOrdinalIgnoreCase(element, "100-continue");
  });
}

}  // namespace aislewing::host::detail

/*
 * Looks up query and route values by name and classifies the peer of a request. The query is kept
 * encoded and is scanned again on each lookup, so a caller that needs a value often should keep
 * it. The peer helpers treat a missing address as neither local nor loopback.
 */
#include "api/Request.hpp"

#include "api/RequestPath.hpp"
#include "common/Text.hpp"

namespace aislewing::api {

// Splits on "&" and "=" before decoding, so an encoded "%26" stays inside its value. "a=1&A=2"
// asked for "a" gives "1,2"; a bare "a" gives an empty string, not none.
std::optional<std::string> Request::QueryValue(std::string_view name) const {
  std::optional<std::string> joined;
  std::string_view rest(Query);
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (pair.empty()) continue;
    const auto equals = pair.find('=');
    const std::string key = RequestPath::PercentDecode(pair.substr(0, equals), true);
    if (!Text::EqualsOrdinalIgnoreCase(key, name)) continue;
    const std::string value =
        equals == std::string_view::npos
            ? std::string()
            : Text::SanitizeUtf8(RequestPath::PercentDecode(pair.substr(equals + 1), true));
    if (joined) {
      joined->push_back(',');
      joined->append(value);
    } else {
      joined = value;
    }
  }
  return joined;
}

std::optional<std::string> Request::RouteValue(std::string_view name) const {
  for (const auto& [key, value] : RouteValues) {
    if (Text::EqualsOrdinalIgnoreCase(key, name)) return value;
  }
  return std::nullopt;
}

bool IsLocalNetworkRequest(const Request& request) {
  return request.Remote && IsPrivateNetworkAddress(*request.Remote);
}

std::string ClientKeyOf(const Request& request) {
  return request.Remote ? ClientKey(*request.Remote) : std::string();
}

bool IsLoopbackRequest(const Request& request) {
  return request.Remote && IsLoopbackAddress(*request.Remote);
}

}  // namespace aislewing::api

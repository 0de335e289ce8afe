#include "host/detail/RequestHead.hpp"

#include <string>
#include <string_view>

#include "api/RequestPath.hpp"

namespace aislewing::host::detail {

namespace http = boost::beast::http;

std::optional<api::Request> RequestOfHead(const RequestParser& parser) {
  const auto& head = parser.get();
  if (head.version() < 11 && head.count(http::field::transfer_encoding) != 0) return std::nullopt;
  api::Request request;
  request.Method = std::string(head.method_string());
  request.Target = std::string(head.target());
  for (const auto& field : head) {
    request.Headers.Add(std::string(field.name_string()), std::string(field.value()));
  }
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

}  // namespace aislewing::host::detail

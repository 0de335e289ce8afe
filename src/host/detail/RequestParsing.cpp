#include "host/detail/RequestParsing.hpp"

#include <boost/beast/http/error.hpp>
#include <cstdint>

namespace aislewing::host::detail {

namespace http = boost::beast::http;

void ParseNextRequest(std::optional<RequestParser>& parser, std::size_t maxHeaderBytes) {
  parser.emplace();
  parser->header_limit(static_cast<std::uint32_t>(maxHeaderBytes));
  // The body limit depends on the route, known only once the head is read; until then the
  // parser must not refuse a declared length by itself.
  parser->body_limit(boost::none);
  parser->eager(false);
}

void ParseAdmittedBody(RequestParser& parser, std::size_t limit, bool drop) {
  parser.body_limit(limit);
  parser.get().clear();
  parser.get().body().Drop = drop;
}

boost::beast::error_code EndOfStream(RequestParser& parser) {
  if (!parser.got_some()) return http::error::end_of_stream;
  boost::beast::error_code ec;
  parser.put_eof(ec);
  return ec;
}

int RefusalStatus(boost::beast::error_code ec) {
  if (ec == http::error::header_limit) return 431;
  if (ec == http::error::bad_line_ending || ec == http::error::bad_method ||
      ec == http::error::bad_target || ec == http::error::bad_version ||
      ec == http::error::bad_field || ec == http::error::bad_value ||
      ec == http::error::bad_content_length || ec == http::error::bad_transfer_encoding ||
      ec == http::error::bad_chunk || ec == http::error::bad_chunk_extension ||
      ec == http::error::bad_obs_fold || ec == http::error::multiple_content_length) {
    return 400;
  }
  return 0;
}

}  // namespace aislewing::host::detail

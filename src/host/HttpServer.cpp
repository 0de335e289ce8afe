/*
 * Turns the configured listen addresses into endpoints and passes the server's lifecycle calls to
 * the core it owns. ParseUrls works on its arguments alone, so it can run before a server exists.
 * The other members go straight to core_, which is created with the object and can't be moved
 * away, so they need no null check.
 */
#include "host/HttpServer.hpp"

#include <boost/url/parse.hpp>
#include <stdexcept>

#include "common/Text.hpp"
#include "host/detail/ServerCore.hpp"

namespace aislewing::host {

std::ostream& operator<<(std::ostream& os, const ListenEndpoint& endpoint) {
  return os << "ListenEndpoint { Address = " << endpoint.Address << ", Port = " << endpoint.Port
            << " }";
}

HttpServer::HttpServer(std::shared_ptr<const RequestPipeline> pipeline, HttpServerOptions options,
                       Logger log)
    : core_(std::make_unique<detail::ServerCore>(std::move(pipeline), std::move(options),
                                                 std::move(log))) {}

HttpServer::~HttpServer() {
  // Runs while core_ still exists, with Stop's default budget, so destruction may wait that long.
  Stop();
}

std::vector<ListenEndpoint> HttpServer::ParseUrls(std::string_view urls, std::uint16_t port) {
  std::vector<ListenEndpoint> endpoints;
  if (Text::IsNullOrWhiteSpace(urls)) {
    endpoints.push_back({api::IpAddress::V4(0, 0, 0, 0), port});
    return endpoints;
  }
  while (!urls.empty()) {
    const auto semicolon = urls.find(';');
    const std::string_view entry = Text::Trim(urls.substr(0, semicolon));
    // Without a further semicolon the rest becomes empty, which ends the loop after this entry.
    urls = semicolon == std::string_view::npos ? std::string_view() : urls.substr(semicolon + 1);
    if (entry.empty()) continue;
    const auto parsed = boost::urls::parse_uri(entry);
    if (!parsed || !Text::EqualsOrdinalIgnoreCase(parsed->scheme(), "http") ||
        !parsed->has_authority()) {
      throw std::invalid_argument("The bridge serves plain http only; can't listen on '" +
                                  std::string(entry) + "'.");
    }
    std::uint16_t entryPort = 80;
    if (parsed->has_port()) {
      const auto number = parsed->port_number();
      // port_number gives 0 for a port that doesn't fit 16 bits, so the text tells a real 0 from a
      // bad one: ":0" passes, ":70000" throws.
      if (number == 0 && parsed->port() != "0") {
        throw std::invalid_argument("Bad port in '" + std::string(entry) + "'.");
      }
      entryPort = number;
    }
    std::string host(parsed->encoded_host());
    // The URL keeps an IPv6 literal's brackets, but the address is parsed without them: "[::1]"
    // becomes "::1".
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
      host = host.substr(1, host.size() - 2);
    }
    if (Text::EqualsOrdinalIgnoreCase(host, "localhost")) {
      endpoints.push_back({api::IpAddress::V4(127, 0, 0, 1), entryPort});
      endpoints.push_back({*api::IpAddress::Parse("::1"), entryPort});
    } else if (const auto address = api::IpAddress::Parse(host)) {
      endpoints.push_back({*address, entryPort});
    } else {
      // "*", "+" and host names listen on every interface.
      endpoints.push_back({*api::IpAddress::Parse("::"), entryPort});
    }
  }
  // Reached with no endpoints when the text holds only separators, such as ";", which the blank
  // check above lets through.
  if (endpoints.empty()) endpoints.push_back({api::IpAddress::V4(0, 0, 0, 0), port});
  return endpoints;
}

void HttpServer::Start() {
  core_->Start();
}

std::vector<ListenEndpoint> HttpServer::BoundEndpoints() const {
  return core_->Bound();
}

std::stop_token HttpServer::Stopping() const {
  return core_->Stopping();
}

void HttpServer::Stop(std::chrono::milliseconds budget) {
  core_->Stop(budget);
}

}  // namespace aislewing::host

/*
 * Builds the User-Agent text, checks it against the header's grammar, and sets up four paced lanes
 * on one HTTP client. The readers share a cursor: each starts at `at`, moves it past what it
 * accepts and returns false at the first byte that does not fit. The check runs while the client
 * is being made, so a bad contact throws before any lane exists.
 */
#include "pois/WikimediaHttp.hpp"

#include <stdexcept>
#include <vector>

#include "common/BuildVersion.hpp"

namespace aislewing::pois {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr milliseconds ApiInterval{350};
constexpr milliseconds SlowThreshold{1000};
constexpr seconds SlowPause{5};
constexpr seconds FileInterval{1};
// Deeper nesting than any contact needs; it bounds the reader's work on hostile text.
constexpr int MaxCommentDepth = 16;

bool IsTokenChar(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Leaves out both brackets and the backslash, which ReadComment handles itself, and the control
// characters except tab. Bytes from 0x80 up pass, so UTF-8 text is accepted.
bool IsCommentText(unsigned char c) {
  return c == '\t' || c == ' ' || (c >= 0x21 && c <= 0x27) || (c >= 0x2A && c <= 0x5B) ||
         (c >= 0x5D && c <= 0x7E) || c >= 0x80;
}

bool ReadToken(std::string_view text, std::size_t& at) {
  const std::size_t start = at;
  while (at < text.size() && IsTokenChar(static_cast<unsigned char>(text[at]))) ++at;
  return at > start;
}

// product = token ["/" token]
bool ReadProduct(std::string_view text, std::size_t& at) {
  if (!ReadToken(text, at)) return false;
  // The slash is optional, but a token must follow it: "a" and "a/1" pass, "a/" fails.
  if (at < text.size() && text[at] == '/') {
    ++at;
    return ReadToken(text, at);
  }
  return true;
}

// comment = "(" *( ctext / quoted-pair / comment ) ")"
bool ReadComment(std::string_view text, std::size_t& at) {
  // The caller has seen the opening bracket, so the first round raises depth to 1. "(a(b))" goes
  // 1, 2, 1, 0 and ends at the last bracket; text that runs out earlier is unbalanced and fails.
  int depth = 0;
  while (at < text.size()) {
    const auto c = static_cast<unsigned char>(text[at++]);
    if (c == '(') {
      if (++depth > MaxCommentDepth) return false;
    } else if (c == ')') {
      if (--depth == 0) return true;
    } else if (c == '\\') {
      if (at >= text.size()) return false;
      // An escaped character is taken whole, so "\(" does not change the depth.
      const auto quoted = static_cast<unsigned char>(text[at++]);
      if (!(quoted == '\t' || (quoted >= 0x20 && quoted != 0x7F))) return false;
    } else if (!IsCommentText(c)) {
      return false;
    }
  }
  return false;
}

std::vector<std::string> Hosts(std::initializer_list<const char*> hosts) {
  return std::vector<std::string>(hosts.begin(), hosts.end());
}

}  // namespace

bool WikimediaHttp::IsUserAgentValue(std::string_view text) {
  std::size_t at = 0;
  if (!ReadProduct(text, at)) return false;
  while (at < text.size()) {
    const std::size_t spaceStart = at;
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
    // White space must stand between two parts and may not end the text, so "a/1(b)" and "a/1 "
    // both fail.
    if (at == spaceStart || at == text.size()) return false;
    const bool ok = text[at] == '(' ? ReadComment(text, at) : ReadProduct(text, at);
    if (!ok) return false;
  }
  return true;
}

std::string WikimediaHttp::UserAgent(const std::optional<std::string>& contact) {
  std::string text = HttpClient::UserAgentFor(BuildVersion());
  if (contact && !contact->empty()) {
    text += " (" + *contact + "; bot) " + CurlHttpTransport::ProductToken();
  }
  // The whole text is checked rather than the contact alone, because a stray bracket only shows
  // against the pair added around it.
  if (!IsUserAgentValue(text)) {
    throw std::invalid_argument(
        "The configuration key " + std::string(ContactKey) +
        " does not fit in a User-Agent header: brackets must balance and control characters are "
        "not allowed");
  }
  return text;
}

WikimediaHttp::WikimediaHttp(std::shared_ptr<IHttpTransport> transport, Clock& clock,
                             const std::optional<std::string>& contact, Logger logger)
    : client_(std::make_shared<const HttpClient>(
          std::move(transport), HttpClientOptions{std::chrono::duration_cast<milliseconds>(Timeout),
                                                  UserAgent(contact)})),
      budget_(std::make_shared<RateBudget>(clock, ApiInterval)) {
  // Only the API lanes get budget_, so a request on one of them delays the other two as well.
  const auto api = [&](std::vector<std::string> hosts) {
    return PacedHttp::Options{ApiInterval, SlowThreshold,    SlowPause,
                              budget_,     std::move(hosts), watch_};
  };
  const auto lane = [&](PacedHttp::Options options) {
    return std::make_unique<PacedHttp>(client_, clock, std::move(options), logger);
  };
  commons_ = lane(api(Hosts({"https://commons.wikimedia.org"})));
  wikipedia_ = lane(api(Hosts({"https://*.wikipedia.org"})));
  guide_ = lane(api(Hosts({"https://*.wikivoyage.org", "https://www.wikidata.org"})));
  // The null budget keeps file downloads from using up API slots, and the two nullopt values leave
  // out the slow rule.
  files_ = lane(PacedHttp::Options{FileInterval, std::nullopt, std::nullopt, nullptr,
                                   Hosts({"https://upload.wikimedia.org"}), watch_});
}

}  // namespace aislewing::pois

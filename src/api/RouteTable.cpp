/*
 * Stores routes as parsed patterns and finds the one that answers a request. Mapping calls, direct
 * or through a Group that adds its prefix and admin mark, all end in Add, which returns the stored
 * Route so that the caller can set limits on it. Match narrows the entries by path, then method,
 * then content type, and the stage that leaves none decides the outcome. Patterns and paths are
 * cut by the same RequestPath::Segments, so a trailing slash makes no difference to either.
 */
#include "api/RouteTable.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "api/RequestPath.hpp"
#include "common/Text.hpp"

namespace aislewing::api {
namespace {

std::string_view MethodName(RouteMethod method) {
  switch (method) {
    case RouteMethod::Get:
      return "GET";
    case RouteMethod::Post:
      return "POST";
    case RouteMethod::Any:
      return "*";
  }
  return "";
}

// The comparison is exact and case-sensitive: a GET route accepts neither "get" nor "HEAD".
bool MethodAccepts(RouteMethod routeMethod, std::string_view method) {
  return routeMethod == RouteMethod::Any || MethodName(routeMethod) == method;
}

}  // namespace

bool Route::AcceptsJsonBody() const {
  return std::any_of(Parameters.begin(), Parameters.end(),
                     [](const Parameter& p) { return p.Kind == Parameter::Kinds::Body; });
}

// Decides from the head alone how many body bytes may be read. Without a limit of its own, the
// route gets the JSON default or the general one, depending on whether it declares a body
// parameter.
std::size_t Route::BodyLimit(const Request& head) const {
  constexpr std::size_t fallback = RouteTable::DefaultMaxBodyBytes;
  if (!MaxBodyBytes) return AcceptsJsonBody() ? RouteTable::DefaultMaxJsonBodyBytes : fallback;
  if (!BodyLimitCheck || BodyLimitCheck(head)) return *MaxBodyBytes;
  // A route that answers a refused body itself refuses the caller before looking at the body, so
  // none of it is read.
  if (AnswersRefusedBody) return 0;
  // A caller who fails the check does not get a raised limit, only the general default; a route
  // limit below that default still holds.
  return std::min(*MaxBodyBytes, fallback);
}

// False means the answer does not depend on the body's bytes. A JSON route sent "text/plain", for
// instance, is refused on its header alone.
bool Route::AnswerNeedsBody(const Request& head) const {
  if (MaxBodyBytes) return true;
  const auto contentType = head.Header("Content-Type");
  return AcceptsJsonBody() && contentType && IsJsonContentType(*contentType);
}

// Runs after the route is stored and writes through the reference, so the table's own copy carries
// the mark.
Route& RouteTable::Group::Mark(Route& route) const {
  route.Admin = admin_;
  return route;
}

Route& RouteTable::Group::MapGet(std::string_view pattern, std::vector<Parameter> parameters,
                                 RouteHandler handler) {
  return Mark(
      table_.MapGet(prefix_ + std::string(pattern), std::move(parameters), std::move(handler)));
}

Route& RouteTable::Group::MapPost(std::string_view pattern, std::vector<Parameter> parameters,
                                  RouteHandler handler) {
  return Mark(
      table_.MapPost(prefix_ + std::string(pattern), std::move(parameters), std::move(handler)));
}

Route& RouteTable::Group::MapWebSocket(std::string_view pattern, WebSocketHandler handler) {
  return Mark(table_.MapWebSocket(prefix_ + std::string(pattern), std::move(handler)));
}

Route& RouteTable::MapGet(std::string_view pattern, std::vector<Parameter> parameters,
                          RouteHandler handler) {
  return Add(RouteMethod::Get, pattern, std::move(parameters), std::move(handler), {});
}

Route& RouteTable::MapPost(std::string_view pattern, std::vector<Parameter> parameters,
                           RouteHandler handler) {
  return Add(RouteMethod::Post, pattern, std::move(parameters), std::move(handler), {});
}

Route& RouteTable::MapWebSocket(std::string_view pattern, WebSocketHandler handler) {
  return Add(RouteMethod::Any, pattern, {}, {}, std::move(handler));
}

// Parses the pattern once, so that Match only compares segments. "/a/{id:int}" becomes the literal
// "a" and an integer parameter named "id". A bad pattern throws before anything is stored, leaving
// the table as it was. Duplicate patterns are not refused.
Route& RouteTable::Add(RouteMethod method, std::string_view pattern,
                       std::vector<Parameter> parameters, RouteHandler handler,
                       WebSocketHandler webSocket) {
  if (pattern.empty() || pattern.front() != '/') {
    throw std::invalid_argument("a route pattern starts with /: " + std::string(pattern));
  }
  Entry entry;
  for (const auto text : RequestPath::Segments(pattern)) {
    Segment segment;
    if (text.size() >= 2 && text.front() == '{' && text.back() == '}') {
      std::string_view inner = text.substr(1, text.size() - 2);
      segment.IsParameter = true;
      if (const auto colon = inner.find(':'); colon != std::string_view::npos) {
        // "int" is the one constraint known here; "{id:long}" throws at mapping time instead of
        // silently matching any text.
        if (inner.substr(colon + 1) != "int") {
          throw std::invalid_argument("unknown route constraint in " + std::string(pattern));
        }
        segment.IsInt = true;
        inner = inner.substr(0, colon);
      }
      segment.Text = std::string(inner);
    } else {
      segment.Text = std::string(text);
    }
    entry.Segments.push_back(std::move(segment));
  }
  // Each Route has its own allocation, so references handed out earlier stay valid when `entries_`
  // grows and moves its elements.
  entry.Value = std::make_unique<Route>();
  entry.Value->Method = method;
  entry.Value->Pattern = std::string(pattern);
  entry.Value->Parameters = std::move(parameters);
  entry.Value->Handler = std::move(handler);
  entry.Value->WebSocket = std::move(webSocket);
  entries_.push_back(std::move(entry));
  return *entries_.back().Value;
}

// Expects a normalised path. Each entry with the right number of segments is tried and ranked; the
// rest of the method filters those candidates and picks the most specific.
RouteMatch RouteTable::Match(std::string_view method, std::string_view path,
                             std::optional<std::string_view> contentType) const {
  const auto segments = RequestPath::Segments(path);
  struct Candidate {
    const RouteTable::Entry* Route;
    std::vector<int> Rank;  ///< per segment: 0 literal, 1 constrained, 2 parameter
  };
  std::vector<Candidate> candidates;
  for (const auto& entry : entries_) {
    if (entry.Segments.size() != segments.size()) continue;
    Candidate candidate{&entry, {}};
    bool matches = true;
    for (std::size_t i = 0; i < segments.size() && matches; ++i) {
      const auto& segment = entry.Segments[i];
      if (!segment.IsParameter) {
        // Literals ignore case, so "/API/Network" finds "/api/network".
        matches = Text::EqualsOrdinalIgnoreCase(segment.Text, segments[i]);
        candidate.Rank.push_back(0);
      } else if (segment.IsInt) {
        // The constraint is part of matching: "abc" or a number beyond 32 bits rules this entry
        // out, and another pattern may still take the path.
        matches = ParseInvariantInteger(segments[i], std::numeric_limits<std::int32_t>::min(),
                                        std::numeric_limits<std::int32_t>::max())
                      .has_value();
        candidate.Rank.push_back(1);
      } else {
        // Segments keeps inner empty segments, so "/a//b" reaches this test and does not match
        // "/a/{x}/b".
        matches = !segments[i].empty();
        candidate.Rank.push_back(2);
      }
    }
    if (matches) candidates.push_back(std::move(candidate));
  }
  RouteMatch match;
  if (candidates.empty()) return match;
  // Taken from all path matches, before the method is looked at, so the flag is set even when the
  // outcome is a refusal or the chosen route is not an admin one.
  match.Admin = std::any_of(candidates.begin(), candidates.end(),
                            [](const Candidate& c) { return c.Route->Value->Admin; });

  // Points into `candidates`, which must not grow from here on.
  std::vector<const Candidate*> allowed;
  for (const auto& candidate : candidates) {
    if (MethodAccepts(candidate.Route->Value->Method, method)) allowed.push_back(&candidate);
  }
  if (allowed.empty()) {
    match.Outcome = RouteMatch::Outcomes::MethodNotAllowed;
    std::vector<std::string_view> names;
    for (const auto& candidate : candidates) {
      // A route open to any method would have been allowed, so "*" cannot show up in Allow. Two
      // GET routes and a POST route on one path give "GET, POST".
      const auto name = MethodName(candidate.Route->Value->Method);
      if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    }
    for (const auto name : names) {
      if (!match.Allow.empty()) match.Allow += ", ";
      match.Allow += name;
    }
    return match;
  }
  // A route that reads a JSON body stays a candidate only for a request that names no content
  // type or a JSON one.
  const bool jsonOrNone = !contentType || IsJsonContentType(*contentType);
  // A missing content type passes here and is left to the binder. With "text/plain", a route
  // without a body parameter can still win; UnsupportedMediaType results only if none remains.
  std::erase_if(allowed, [&](const Candidate* candidate) {
    return !jsonOrNone && candidate->Route->Value->AcceptsJsonBody();
  });
  if (allowed.empty()) {
    match.Outcome = RouteMatch::Outcomes::UnsupportedMediaType;
    return match;
  }
  // Ranks compare left to right, so the first differing segment decides: for "/api/pois/corridor"
  // the literal route ranks 0,0,0 and beats "/api/pois/{id}" with 0,0,2. On a tie, min_element
  // returns the first, which is the route mapped earlier.
  const Candidate* best =
      *std::min_element(allowed.begin(), allowed.end(),
                        [](const Candidate* a, const Candidate* b) { return a->Rank < b->Rank; });
  match.Outcome = RouteMatch::Outcomes::Matched;
  match.Route = best->Route->Value.get();
  // Values are copied as text, since the segments are views into the caller's path; an integer
  // parameter is parsed again when it is bound.
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const auto& segment = best->Route->Segments[i];
    if (segment.IsParameter) match.Values.emplace_back(segment.Text, std::string(segments[i]));
  }
  return match;
}

}  // namespace aislewing::api

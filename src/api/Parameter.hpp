#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "common/JsonBind.hpp"

namespace aislewing::api {

/// One value a handler takes from the request, declared when the route is mapped. Services, the
/// request itself and its abort signal need no declaration: handlers close over the services and
/// find the other two in BoundRequest.
struct Parameter {
  enum class Kinds : std::uint8_t {
    /// Route-or-query text; absent or empty refuses the request (400).
    RequiredText,
    /// Route-or-query text; absent gives none, present but empty the empty text.
    OptionalText,
    /// Route-or-query 32-bit integer; absent, empty or not an integer refuses the request.
    RequiredInt32,
    /// Absent or empty gives none; not an integer refuses the request without a report.
    OptionalInt32,
    OptionalInt64,
    /// The JSON request body read as a record; required.
    Body,
  };
  /// Reads a body text as the record; an empty value for the JSON literal null. Throws JsonError
  /// when the text is not JSON or does not fit the record.
  using BodyReader = std::function<std::any(std::string_view text)>;

  Kinds Kind = Kinds::OptionalText;
  /// The handler's name of the parameter, also the route or query name it is read from.
  std::string Name;
  /// The type name in binding reports: "string", "int", "long" or the record's name.
  std::string TypeName;
  BodyReader ReadBody;

  static Parameter RequiredText(std::string name) {
    return {Kinds::RequiredText, std::move(name), "string", {}};
  }
  static Parameter OptionalText(std::string name) {
    return {Kinds::OptionalText, std::move(name), "string", {}};
  }
  static Parameter RequiredInt32(std::string name) {
    return {Kinds::RequiredInt32, std::move(name), "int", {}};
  }
  static Parameter OptionalInt32(std::string name) {
    return {Kinds::OptionalInt32, std::move(name), "int?", {}};
  }
  static Parameter OptionalInt64(std::string name) {
    return {Kinds::OptionalInt64, std::move(name), "long?", {}};
  }
  /// The body read as `T` with the wire contract's reading rules; `typeName` is the record's
  /// name as reports give it ("SourceRequest").
  template <typename T>
  static Parameter Body(std::string name, std::string typeName) {
    return {Kinds::Body, std::move(name), std::move(typeName), [](std::string_view text) {
              auto value = FromJson<std::optional<T>>(text);
              return value ? std::any(std::move(*value)) : std::any();
            }};
  }

  friend std::ostream& operator<<(std::ostream& os, const Parameter& parameter);
};

/// Integer text as route constraints and binding read it: optional white space around, an
/// optional sign, decimal digits, within [min, max]; nothing else.
std::optional<std::int64_t> ParseInvariantInteger(std::string_view text, std::int64_t min,
                                                  std::int64_t max);

/// "application/json" or any "application/…+json" media type, parameters allowed.
bool IsJsonContentType(std::string_view contentType);

}  // namespace aislewing::api
